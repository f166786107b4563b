// Resource estimation over hardware models: execution time, error budget,
// decoherence error, compatibility and abstract cost of one circuit, from the
// complexity analyser's counts and the fields of a HardwareModel. Every
// intermediate value is formed in one fixed order (the order of the reference
// formulas), so results agree to the last bit.
#include <lumora/ml/pyhelpers.hpp>
#include <lumora/runtime/runtime.hpp>

#include <cmath>
#include <string>

namespace rt = lumora::rt;
namespace ml = lumora::ml;
namespace nb = nanobind;
using rt::Arg;
using rt::Args;
using rt::Kind;

namespace {

// Module-level functions read the module's classes when they run, as Python
// code does, so a class rebound on the module is the one they build.
rt::Immortal own_globals;
nb::object own_class(const char *name) { return rt::module_global(own_globals.get(), name); }

constexpr const char *kModule = "lumora.analysis.costsight";

struct State {
    rt::Immortal module, complexity_cls, complexity_name, exp, float64, models_name;
    rt::Immortal a_circuit, a_hardware, a_complexity, a_n_qubits;
    rt::Immortal f_name, f_sq_time, f_tq_time, f_meas_time, f_sq_err, f_tq_err, f_ro_err, f_t1, f_t2, f_max_qubits;
    rt::Immortal c_single, c_two, c_total, c_depth, c_summary;
    rt::Immortal m_time, m_error, m_decoherence, m_compat, m_cost, m_summary;
};
State St;

double num(nb::handle o) { return rt::to_double(o); }
double field(nb::handle hw, const rt::Immortal &name) { return num(rt::getattr(hw, name)); }
nb::object ask(nb::handle self, const rt::Immortal &method) {
    return rt::call_method(rt::getattr(self, St.a_complexity), method);
}
nb::object hardware(nb::handle self) { return rt::getattr(self, St.a_hardware); }
nb::object n_qubits(nb::handle self) { return rt::getattr(rt::getattr(self, St.a_circuit), St.a_n_qubits); }
double call_double(nb::handle self, const rt::Immortal &method) { return num(rt::call_method(self, method)); }

// Python's `a / b` on floats, with its ZeroDivisionError.
double fdiv(double a, double b) {
    if (b == 0.0) {
        PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
        throw nb::python_error();
    }
    return a / b;
}

nb::object generic_row() {
    nb::object table = rt::getattr(St.module.get(), St.models_name);
    return rt::steal_or_throw(PyObject_GetItem(table.ptr(), nb::str("generic").ptr()));
}

nb::object est_init(Args &a) {
    nb::handle self = a.self();
    rt::setattr(self, St.a_circuit, a[1]);
    nb::object hw = rt::truthy(a[2]) ? nb::borrow(a[2]) : generic_row();
    rt::setattr(self, St.a_hardware, hw);
    nb::object cls = rt::getattr(St.module.get(), St.complexity_name);
    nb::object cx = rt::steal_or_throw(PyObject_CallOneArg(cls.ptr(), a[1].ptr()));
    rt::setattr(self, St.a_complexity, cx);
    return nb::none();
}

nb::object est_time(Args &a) {
    nb::handle self = a.self();
    double k1 = num(ask(self, St.c_single));
    double k2 = num(ask(self, St.c_two));
    double D = num(ask(self, St.c_depth));
    nb::object hw = hardware(self);
    double total_gate_time = k1 * field(hw, St.f_sq_time) + k2 * field(hw, St.f_tq_time);
    nb::object G = ask(self, St.c_total);
    nb::object one = nb::int_(1);
    int gt = PyObject_RichCompareBool(one.ptr(), G.ptr(), Py_GT);
    rt::check(gt >= 0);
    double divisor = gt ? 1.0 : num(G);
    double avg = fdiv(total_gate_time, divisor);
    return rt::py_float(D * avg + field(hw, St.f_meas_time));
}

nb::object est_error(Args &a) {
    nb::handle self = a.self();
    double k1 = num(ask(self, St.c_single));
    double k2 = num(ask(self, St.c_two));
    nb::object hw = hardware(self);
    double gate_error = k1 * field(hw, St.f_sq_err) + k2 * field(hw, St.f_tq_err);
    double readout = num(n_qubits(self)) * field(hw, St.f_ro_err);
    double total = gate_error + readout;
    return rt::py_float(1.0 < total ? 1.0 : total);
}

double np_exp(double x) {
    nb::object r = rt::steal_or_throw(PyObject_CallOneArg(St.exp.ptr(), rt::py_float(x).ptr()));
    return num(r);
}

nb::object est_decoherence(Args &a) {
    nb::handle self = a.self();
    double T = call_double(self, St.m_time);
    nb::object hw = hardware(self);
    double t1 = field(hw, St.f_t1), t2 = field(hw, St.f_t2);
    double e1 = 1.0 - np_exp(-fdiv(T, t1));
    double e2 = 1.0 - np_exp(-fdiv(T, t2));
    double r = 1.0 - (1.0 - e1) * (1.0 - e2);
    return rt::steal_or_throw(PyObject_CallOneArg(St.float64.ptr(), rt::py_float(r).ptr()));
}

nb::object est_compat(Args &a) {
    nb::handle self = a.self();
    nb::list issues;
    bool compatible = true;
    nb::object N = n_qubits(self);
    nb::object hw = hardware(self);
    nb::object maxq = rt::getattr(hw, St.f_max_qubits);
    int gt = PyObject_RichCompareBool(N.ptr(), maxq.ptr(), Py_GT);
    rt::check(gt >= 0);
    if (gt) {
        issues.append(nb::str(("Circuit requires " + rt::str(N) + " qubits, hardware supports " + rt::str(maxq)).c_str()));
        compatible = false;
    }
    nb::object E = rt::call_method(self, St.m_error);
    double e = num(E);
    if (e > 0.5) issues.append(nb::str(("High estimated error rate: " + rt::fixed(e * 100.0, 2) + "%").c_str()));
    nb::dict d;
    d["compatible"] = nb::bool_(compatible);
    d["issues"] = issues;
    d["hardware"] = rt::getattr(hw, St.f_name);
    d["qubits_required"] = N;
    d["estimated_error_rate"] = E;
    return d;
}

nb::object est_cost(Args &a) {
    nb::handle self = a.self();
    nb::object shots = nb::borrow(a[1]);
    double S = num(shots);
    double per_shot = call_double(self, St.m_time);
    double seconds = per_shot * S / 1000000.0;
    double qubit_cost = num(n_qubits(self)) * 0.1;
    double gate_cost = num(ask(self, St.c_total)) * 0.01;
    double depth_cost = num(ask(self, St.c_depth)) * 0.05;
    double base = (qubit_cost + gate_cost) + depth_cost;
    nb::dict d;
    d["base_cost_per_shot"] = rt::py_float(base);
    d["total_cost"] = rt::py_float(base * S);
    d["execution_time_seconds"] = rt::py_float(seconds);
    d["shots"] = shots;
    return d;
}

nb::object est_summary(Args &a) {
    nb::handle self = a.self();
    nb::dict d;
    d["complexity"] = ask(self, St.c_summary);
    d["execution_time_us"] = rt::call_method(self, St.m_time);
    d["error_rate"] = rt::call_method(self, St.m_error);
    d["decoherence_error"] = rt::call_method(self, St.m_decoherence);
    d["hardware_compatibility"] = rt::call_method(self, St.m_compat);
    d["cost_estimate"] = rt::call_method(self, St.m_cost, {a[1].ptr()});
    return d;
}

// The table is read at every call, so rows a caller changes take effect at once.
nb::object estimator_for(nb::handle circuit, nb::handle key) {
    nb::object table = rt::getattr(St.module.get(), St.models_name);
    nb::object generic = rt::steal_or_throw(PyObject_GetItem(table.ptr(), nb::str("generic").ptr()));
    nb::object row = rt::steal_or_throw(PyObject_CallMethod(table.ptr(), "get", "OO", key.ptr(), generic.ptr()));
    nb::object cls = own_class("ResourceEstimator");
    return rt::steal_or_throw(PyObject_CallFunctionObjArgs(cls.ptr(), circuit.ptr(), row.ptr(), nullptr));
}

nb::object hardware_model(nb::handle cls, const char *name, double sqt, double tqt, double mt, double sqe, double tqe,
                          double roe, double t1, double t2, long long maxq, const char *conn) {
    nb::object args = rt::steal_or_throw(Py_BuildValue("(sddddddddLs)", name, sqt, tqt, mt, sqe, tqe, roe, t1, t2, maxq, conn));
    return rt::steal_or_throw(PyObject_Call(cls.ptr(), args.ptr(), nullptr));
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
    table["generic"] = rt::steal_or_throw(PyObject_CallNoArgs(hw_cls.ptr()));
    table["ibm_quantum"] =
        hardware_model(hw_cls, "IBM Quantum", 0.05, 0.3, 1.0, 0.0005, 0.01, 0.015, 100.0, 80.0, 127, "grid");
    table["ionq"] = hardware_model(hw_cls, "IonQ", 10.0, 200.0, 100.0, 0.0001, 0.005, 0.001, 1000000.0, 500000.0, 32,
                                   "all-to-all");
    table["rigetti"] = hardware_model(hw_cls, "Rigetti", 0.05, 0.2, 2.0, 0.001, 0.02, 0.03, 50.0, 30.0, 80, "linear");
    m.attr("HARDWARE_MODELS") = table;

    rt::ClassBuilder cb(m, "ResourceEstimator", {}, "Resource estimates of one circuit on one hardware model.");
    cb.method("__init__", {Arg("circuit"), Arg("hardware_model").none()}, est_init)
        .method("estimate_execution_time", {}, est_time, "Duration of one shot in microseconds.")
        .method("estimate_error_rate", {}, est_error, "Gate plus readout error probability, at most 1.0.")
        .method("estimate_decoherence_error", {}, est_decoherence, "Error from T1/T2 during one shot.")
        .method("check_hardware_compatibility", {}, est_compat, "Whether the hardware fits the circuit.")
        .method("estimate_cost", {Arg("shots", Kind::Int).def(1024)}, est_cost, "Abstract cost of the run.")
        .method("summary", {Arg("shots", Kind::Int).def(1024)}, est_summary, "All estimates in one dictionary.");
    cb.build();

    rt::def(m, "estimate_resources",
            {Arg("circuit"), Arg("hardware", Kind::Str).def("generic"), Arg("shots", Kind::Int).def(1024)},
            [](Args &a) -> nb::object {
                nb::object e = estimator_for(a[0], a[1]);
                return rt::call_method(e, St.m_summary, {a[2].ptr()});
            });
    rt::def(m, "estimate_execution_time", {Arg("circuit"), Arg("hardware", Kind::Str).def("generic")},
            [](Args &a) -> nb::object { return rt::call_method(estimator_for(a[0], a[1]), St.m_time); });
    rt::def(m, "estimate_hardware_cost",
            {Arg("circuit"), Arg("hardware", Kind::Str).def("generic"), Arg("shots", Kind::Int).def(1024)},
            [](Args &a) -> nb::object {
                nb::object e = estimator_for(a[0], a[1]);
                return rt::call_method(e, St.m_cost, {a[2].ptr()});
            });
}

} // namespace

LUMORA_MODULE(costsight, m) {
    own_globals.set(m.attr("__dict__"));
    auto I = [](rt::Immortal &slot, const char *s) { rt::intern(slot, s); };
    I(St.models_name, "HARDWARE_MODELS");
    I(St.complexity_name, "CircuitComplexity");
    I(St.a_circuit, "circuit");
    I(St.a_hardware, "hardware");
    I(St.a_complexity, "complexity");
    I(St.a_n_qubits, "n_qubits");
    I(St.f_name, "name");
    I(St.f_sq_time, "single_qubit_gate_time");
    I(St.f_tq_time, "two_qubit_gate_time");
    I(St.f_meas_time, "measurement_time");
    I(St.f_sq_err, "single_qubit_error_rate");
    I(St.f_tq_err, "two_qubit_error_rate");
    I(St.f_ro_err, "readout_error_rate");
    I(St.f_t1, "t1");
    I(St.f_t2, "t2");
    I(St.f_max_qubits, "max_qubits");
    I(St.c_single, "single_qubit_gate_count");
    I(St.c_two, "two_qubit_gate_count");
    I(St.c_total, "total_gates");
    I(St.c_depth, "depth");
    I(St.c_summary, "summary");
    I(St.m_time, "estimate_execution_time");
    I(St.m_error, "estimate_error_rate");
    I(St.m_decoherence, "estimate_decoherence_error");
    I(St.m_compat, "check_hardware_compatibility");
    I(St.m_cost, "estimate_cost");
    I(St.m_summary, "summary");
    m.attr("UnifiedCircuit") = rt::import("lumora.core").attr("UnifiedCircuit");
    nb::object cc = rt::import("lumora.analysis.complexity").attr("CircuitComplexity");
    m.attr("CircuitComplexity") = cc;
    St.complexity_cls.set(cc);
    m.attr("dataclass") = rt::import("dataclasses").attr("dataclass");
    nb::handle np = rt::numpy();
    m.attr("np") = np;
    St.exp.set(np.attr("exp"));
    St.float64.set(np.attr("float64"));
    St.module.set(m);
    m.attr("__doc__") = "Resource estimation over hardware models.";
    build(m);
}
