// Resource estimation over hardware models: execution time, error budget,
// decoherence error, compatibility and abstract cost of one circuit, from the
// complexity analyser's counts and the fields of a HardwareModel. Every
// intermediate value is formed in one fixed order (the order of the reference
// formulas), so results agree to the last bit.
#include <lumora/runtime/runtime.hpp>

#include <cmath>
#include <string>

namespace rt = lumora::rt;
namespace nb = nanobind;
using rt::Arg;
using rt::Args;
using rt::Kind;

namespace {

// Turns gate counts and hardware figures into estimates by plain arithmetic. A ResourceEstimator
// holds the circuit, one hardware row and a complexity analyser; the time estimate feeds the
// decoherence and cost methods, the error estimate feeds the compatibility report, and summary
// gathers them all. The module functions build a fresh estimator for a named row and call one
// method on it. Estimates that depend on one another go through Python method calls on self, so an
// overridden method is respected.
LUMORA_NAMES(HARDWARE_MODELS, CircuitComplexity, circuit, hardware, complexity, n_qubits, name, single_qubit_gate_time,
             two_qubit_gate_time, measurement_time, single_qubit_error_rate, two_qubit_error_rate, readout_error_rate,
             t1, t2, max_qubits, single_qubit_gate_count, two_qubit_gate_count, total_gates, depth, summary,
             estimate_execution_time, estimate_error_rate, estimate_decoherence_error, check_hardware_compatibility,
             estimate_cost);

// Filled when the module is initialised. module is kept so that HARDWARE_MODELS and
// CircuitComplexity can be looked up on it at call time instead of being fixed at import.
struct State {
    rt::Immortal module, exp, float64;
    // Module-level functions read the module's classes when they run, as Python
    // code does, so a class rebound on the module is the one they build.
    rt::Globals globals;
};
State S;

double num(nb::handle o) { return rt::to_double(o); }
double field(nb::handle hw, const rt::Immortal &name) { return num(rt::getattr(hw, name)); }
nb::object ask(nb::handle self, const rt::Immortal &method) {
    return rt::call_method(rt::getattr(self, N.complexity), method);
}
nb::object hardware(nb::handle self) { return rt::getattr(self, N.hardware); }
nb::object n_qubits(nb::handle self) { return rt::getattr(rt::getattr(self, N.circuit), N.n_qubits); }
double call_double(nb::handle self, const rt::Immortal &method) { return num(rt::call_method(self, method)); }

// Python's `a / b` on floats, with its ZeroDivisionError.
double fdiv(double a, double b) {
    // C++ would yield infinity or NaN here. The comparison also catches negative zero.
    if (b == 0.0) rt::raise(PyExc_ZeroDivisionError, "float division by zero");
    return a / b;
}

nb::object models() { return rt::getattr(S.module.get(), N.HARDWARE_MODELS); }

LUMORA_ARGS(InitArgs, self, circuit, hardware_model);
// hardware_model is tested for truth, so None and any false value select the generic row; the
// table is looked up only then. The analyser gets its own hold on the circuit, so replacing
// self.circuit later changes the qubit count used here but not the gate counts.
nb::object est_init(Args &a) {
    nb::handle self = a.self(), circuit = a[InitArgs::circuit], model = a[InitArgs::hardware_model];
    rt::setattr(self, N.circuit, circuit);
    nb::object hw = rt::truthy(model) ? nb::borrow(model) : rt::item(models(), "generic");
    rt::setattr(self, N.hardware, hw);
    nb::object cls = rt::getattr(S.module.get(), N.CircuitComplexity);
    rt::setattr(self, N.complexity, rt::call1(cls, circuit));
    return nb::none();
}

// Depth times the mean gate time, plus one measurement. On the generic row, two single-qubit gates
// and one two-qubit gate at depth 2 take 2 * 0.05 + 0.3 = 0.4 in total, 0.4 / 3 = 0.133 on
// average, and 2 * 0.133 + 1.0 = 1.267 microseconds.
nb::object est_time(Args &a) {
    nb::handle self = a.self();
    double k1 = num(ask(self, N.single_qubit_gate_count));
    double k2 = num(ask(self, N.two_qubit_gate_count));
    double D = num(ask(self, N.depth));
    nb::object hw = hardware(self);
    double total_gate_time = k1 * field(hw, N.single_qubit_gate_time) + k2 * field(hw, N.two_qubit_gate_time);
    nb::object G = ask(self, N.total_gates);
    // The divisor is at least 1, so an empty circuit has a mean of 0 and takes just the
    // measurement time.
    double divisor = rt::compare(nb::int_(1), G, Py_GT) ? 1.0 : num(G);
    double avg = fdiv(total_gate_time, divisor);
    return rt::py_float(D * avg + field(hw, N.measurement_time));
}

// Adds the error rates instead of multiplying survival probabilities, so the sum can pass 1 and
// needs the cap. Two single-qubit gates, one two-qubit gate and 2 qubits on the generic row give
// 0.002 + 0.01 + 2 * 0.01 = 0.032.
nb::object est_error(Args &a) {
    nb::handle self = a.self();
    double k1 = num(ask(self, N.single_qubit_gate_count));
    double k2 = num(ask(self, N.two_qubit_gate_count));
    nb::object hw = hardware(self);
    double gate_error = k1 * field(hw, N.single_qubit_error_rate) + k2 * field(hw, N.two_qubit_error_rate);
    double readout = num(n_qubits(self)) * field(hw, N.readout_error_rate);
    double total = gate_error + readout;
    // In this form a NaN total is returned as NaN and not turned into 1.
    return rt::py_float(1.0 < total ? 1.0 : total);
}

// NumPy's exp may differ from std::exp in the last bit, so the call goes through NumPy to match
// formulas written with it.
double np_exp(double x) { return num(rt::call1(S.exp.get(), rt::py_float(x))); }

// T, t1 and t2 must share one unit, since only their ratios matter. Each channel contributes 1 -
// exp(-T/t), and the two survival factors multiply. T = 1.267 with t1 = 100 and t2 = 50 gives
// about 0.0126 and 0.0250, combined 0.0373. A zero t1 or t2 raises ZeroDivisionError.
nb::object est_decoherence(Args &a) {
    nb::handle self = a.self();
    double T = call_double(self, N.estimate_execution_time);
    nb::object hw = hardware(self);
    double t1 = field(hw, N.t1), t2 = field(hw, N.t2);
    double e1 = 1.0 - np_exp(-fdiv(T, t1));
    double e2 = 1.0 - np_exp(-fdiv(T, t2));
    // Equal on paper to 1 - exp(-T/t1 - T/t2), but that shorter form can round differently.
    double r = 1.0 - (1.0 - e1) * (1.0 - e2);
    return rt::call1(S.float64.get(), rt::py_float(r));
}

// Only the qubit count decides compatible; a high error rate adds an issue and leaves the flag
// alone. Both limits are strict: exactly max_qubits fits, and a rate of exactly 0.5 is not
// reported, while 0.625 reads as 62.50%.
nb::object est_compat(Args &a) {
    nb::handle self = a.self();
    nb::list issues;
    bool compatible = true;
    nb::object n = n_qubits(self);
    nb::object hw = hardware(self);
    nb::object maxq = rt::getattr(hw, N.max_qubits);
    if (rt::compare(n, maxq, Py_GT)) {
        issues.append(
            nb::str(("Circuit requires " + rt::str(n) + " qubits, hardware supports " + rt::str(maxq)).c_str()));
        compatible = false;
    }
    nb::object E = rt::call_method(self, N.estimate_error_rate);
    double e = num(E);
    if (e > 0.5) issues.append(nb::str(("High estimated error rate: " + rt::fixed(e * 100.0, 2) + "%").c_str()));
    nb::dict d;
    d["compatible"] = nb::bool_(compatible);
    d["issues"] = issues;
    d["hardware"] = rt::getattr(hw, N.name);
    d["qubits_required"] = n;
    d["estimated_error_rate"] = E;
    return d;
}

LUMORA_ARGS(ShotsArgs, self, shots);
// The cost depends on circuit size and shots alone; the hardware enters just through the execution
// time. For 2 qubits, 3 gates and depth 2 the base is 0.2 + 0.03 + 0.1 = 0.33, and 1024 shots make
// it 337.92.
nb::object est_cost(Args &a) {
    nb::handle self = a.self();
    nb::object shots = nb::borrow(a[ShotsArgs::shots]);
    double count = num(shots);
    double per_shot = call_double(self, N.estimate_execution_time);
    double seconds = per_shot * count / 1000000.0;
    double qubit_cost = num(n_qubits(self)) * 0.1;
    double gate_cost = num(ask(self, N.total_gates)) * 0.01;
    double depth_cost = num(ask(self, N.depth)) * 0.05;
    double base = (qubit_cost + gate_cost) + depth_cost;
    nb::dict d;
    d["base_cost_per_shot"] = rt::py_float(base);
    d["total_cost"] = rt::py_float(base * count);
    d["execution_time_seconds"] = rt::py_float(seconds);
    d["shots"] = shots;
    return d;
}

// Each entry is a separate call on self, so the execution time is computed again inside the
// decoherence and cost methods. shots is passed to the cost estimate alone.
nb::object est_summary(Args &a) {
    nb::handle self = a.self();
    nb::dict d;
    d["complexity"] = ask(self, N.summary);
    d["execution_time_us"] = rt::call_method(self, N.estimate_execution_time);
    d["error_rate"] = rt::call_method(self, N.estimate_error_rate);
    d["decoherence_error"] = rt::call_method(self, N.estimate_decoherence_error);
    d["hardware_compatibility"] = rt::call_method(self, N.check_hardware_compatibility);
    d["cost_estimate"] = rt::call_method(self, N.estimate_cost, {a[ShotsArgs::shots].ptr()});
    return d;
}

// The table is read at every call, so rows a caller changes take effect at once.
nb::object estimator_for(nb::handle circuit, nb::handle key) {
    nb::object table = models();
    // Fetched first to serve as the default of get, so the table must hold a generic row even when
    // key names another one.
    nb::object generic = rt::item(table, "generic");
    nb::object row = rt::steal_or_throw(PyObject_CallMethod(table.ptr(), "get", "OO", key.ptr(), generic.ptr()));
    nb::object cls = S.globals("ResourceEstimator");
    return rt::steal_or_throw(PyObject_CallFunctionObjArgs(cls.ptr(), circuit.ptr(), row.ptr(), nullptr));
}

nb::object hardware_model(nb::handle cls, const char *name, double sqt, double tqt, double mt, double sqe, double tqe,
                          double roe, double t1, double t2, long long maxq, const char *conn) {
    // The format letters must match the argument types one for one: a string, eight doubles, a
    // long long and a string. They follow the field order of HardwareModel, because the class is
    // called by position.
    nb::object args =
        rt::steal_or_throw(Py_BuildValue("(sddddddddLs)", name, sqt, tqt, mt, sqe, tqe, roe, t1, t2, maxq, conn));
    return rt::steal_or_throw(PyObject_Call(cls.ptr(), args.ptr(), nullptr));
}

// The shots argument, when the function has one, is passed on to the method.
LUMORA_ARGS(EstimateArgs, circuit, hardware, shots);
LUMORA_ARGS(TimeArgs, circuit, hardware); // EstimateArgs without shots
// One body serves functions with and without shots. The number of argument slots tells them apart,
// which works because circuit and hardware have the same positions in TimeArgs and EstimateArgs.
// Only a pointer to the name is captured, so it must point to something long-lived, such as a
// member of N.
rt::Body ask_estimator(const rt::Immortal *method) {
    return [method](Args &a) -> nb::object {
        nb::object e = estimator_for(a[EstimateArgs::circuit], a[EstimateArgs::hardware]);
        if (a.size() > EstimateArgs::shots) return rt::call_method(e, *method, {a[EstimateArgs::shots].ptr()});
        return rt::call_method(e, *method);
    };
}

void build(nb::module_ m) {
    nb::object hw_cls;
    {
        rt::ClassBuilder cb(m, "HardwareModel", {}, "Timing, error and size figures of one kind of quantum hardware.");
        cb.field("name", "str", nb::str("Generic"))
            .field("single_qubit_gate_time", "float", nb::float_(0.05))
            .field("two_qubit_gate_time", "float", nb::float_(0.3))
            .field("measurement_time", "float", nb::float_(1.0))
            .field("single_qubit_error_rate", "float", nb::float_(0.001))
            .field("two_qubit_error_rate", "float", nb::float_(0.01))
            .field("readout_error_rate", "float", nb::float_(0.01))
            .field("t1", "float", nb::float_(100.0))
            .field("t2", "float", nb::float_(50.0))
            .field("max_qubits", "int", nb::int_(127))
            .field("connectivity", "str", nb::str("all-to-all"));
        hw_cls = cb.build_dataclass();
    }
    nb::dict table;
    // Called without arguments, so this row consists of the field defaults above.
    table["generic"] = rt::steal_or_throw(PyObject_CallNoArgs(hw_cls.ptr()));
    table["ibm_quantum"] =
        hardware_model(hw_cls, "IBM Quantum", 0.05, 0.3, 1.0, 0.0005, 0.01, 0.015, 100.0, 80.0, 127, "grid");
    table["ionq"] =
        hardware_model(hw_cls, "IonQ", 10.0, 200.0, 100.0, 0.0001, 0.005, 0.001, 1000000.0, 500000.0, 32, "all-to-all");
    table["rigetti"] = hardware_model(hw_cls, "Rigetti", 0.05, 0.2, 2.0, 0.001, 0.02, 0.03, 50.0, 30.0, 80, "linear");
    m.attr("HARDWARE_MODELS") = table;

    rt::ClassBuilder cb(m, "ResourceEstimator", {}, "Resource estimates of one circuit on one hardware model.");
    cb.method("__init__", rt::sig<InitArgs>({Arg("circuit"), Arg("hardware_model").none()}), est_init,
              "Estimator of `circuit` on `hardware_model` (a HardwareModel; None or false: the \"generic\"\n"
              "row of HARDWARE_MODELS).")
        .method("estimate_execution_time", {}, est_time, "Duration of one shot in microseconds.")
        .method("estimate_error_rate", {}, est_error, "Gate plus readout error probability, at most 1.0.")
        .method("estimate_decoherence_error", {}, est_decoherence, "Error from T1/T2 during one shot.")
        .method("check_hardware_compatibility", {}, est_compat,
                "Compatibility report: a dict with compatible (enough qubits), issues (too many qubits,\n"
                "an error rate above 50%), hardware, qubits_required and estimated_error_rate.")
        .method("estimate_cost", rt::sig<ShotsArgs>({Arg("shots", Kind::Int).def(1024)}), est_cost,
                "Abstract cost of `shots` runs: a dict with base_cost_per_shot, total_cost,\n"
                "execution_time_seconds and shots.")
        .method("summary", rt::sig<ShotsArgs>({Arg("shots", Kind::Int).def(1024)}), est_summary,
                "All estimates in one dictionary.");
    cb.build();

    // Each module function builds an estimator for the named row and asks it one thing.
    auto shots_table = [] {
        return rt::sig<EstimateArgs>(
            {Arg("circuit"), Arg("hardware", Kind::Str).def("generic"), Arg("shots", Kind::Int).def(1024)});
    };
    rt::def(m, "estimate_resources", shots_table(), ask_estimator(&N.summary),
            "Estimate every resource of a circuit on a hardware model of HARDWARE_MODELS.\n\n"
            "`hardware` is a key of HARDWARE_MODELS (an unknown key uses \"generic\"). Returns the\n"
            "ResourceEstimator's summary for `shots`: complexity, execution time (us), error rate,\n"
            "decoherence error, compatibility report and cost estimate.");
    rt::def(m, "estimate_execution_time",
            rt::sig<TimeArgs>({Arg("circuit"), Arg("hardware", Kind::Str).def("generic")}),
            ask_estimator(&N.estimate_execution_time),
            "Duration of one shot of a circuit in microseconds on a hardware model of HARDWARE_MODELS\n"
            "(an unknown key uses \"generic\").");
    rt::def(m, "estimate_hardware_cost", shots_table(), ask_estimator(&N.estimate_cost),
            "Estimate the abstract cost of `shots` runs of a circuit on a hardware model of HARDWARE_MODELS.\n\n"
            "An unknown key uses \"generic\". Returns a dict with base_cost_per_shot, total_cost,\n"
            "execution_time_seconds and shots.");
}

} // namespace

LUMORA_MODULE(costsight, m) {
    S.globals.bind(m);
    N.intern_all();
    m.attr("UnifiedCircuit") = rt::import("lumora.core").attr("UnifiedCircuit");
    // Placed on the module because est_init looks the class up there by name.
    m.attr("CircuitComplexity") = rt::import("lumora.analysis.complexity").attr("CircuitComplexity");
    m.attr("dataclass") = rt::import("dataclasses").attr("dataclass");
    nb::handle np = rt::numpy();
    m.attr("np") = np;
    S.exp.set(np.attr("exp"));
    S.float64.set(np.attr("float64"));
    S.module.set(m);
    m.attr("__doc__") = "Resource estimation over hardware models.";
    build(m);
}
