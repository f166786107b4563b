// Noise channels as Kraus-operator sets: a shared parameter record, five single
// channels, a composite that chains them and device presets. Models only hand
// operators out and annotate circuit copies; nothing is simulated here.
#include <lumora/circuit/gates.hpp>
#include <lumora/noise/kraus.hpp>
#include <lumora/runtime/runtime.hpp>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

namespace rt = lumora::rt;
namespace nb = nanobind;
namespace kr = lumora::noise;
using kr::cplx;
using kr::Mat;
using lumora::circuit::GateKind;
using lumora::circuit::kind_index;
using lumora::circuit::Model;
using rt::Arg;
using rt::Args;
using rt::getattr;
using rt::Kind;
using rt::setattr;

namespace {

// Module-level functions read the module's classes when they run, as Python
// code does, so a class rebound on the module is the one they build.
rt::Globals globals;

// The same string names the logger and is the module given to the abstract functions made in
// abstract(), so the two agree.
constexpr const char *kModule = "lumora.noise.hisspack";
rt::Logger logger(kModule);

LUMORA_NAMES(error_rate, t1_time, t2_time, gate_time, temperature, readout_error, parameters, hisspack, n_qubits, gates,
             _metadata, to_dict, get_kraus_operators, apply_to_circuit, copy, single_qubit_error_rate,
             two_qubit_error_rate, gamma, lambda_param, p_excited, gamma_t1, gamma_t2, gamma_phi, p0, p1,
             get_confusion_matrix);

// The order matters: model_to_dict pairs entry i with slot i of its own array. The same six names
// also make up the noise_parameters protocol further down.
const char *const kFieldNames[] = {"error_rate", "t1_time", "t2_time", "gate_time", "temperature", "readout_error"};

// Physical constants of the thermal channel.
constexpr double kHBar = 1.054571817e-34;
// In joules per kelvin, so the record's temperature is taken in kelvin.
constexpr double kBoltzmann = 1.380649e-23;
// In hertz. thermal_init uses it as the transition frequency for every device; the record has no
// field to override it.
constexpr double kTypicalFreq = 5e9;

// Returns the live record held by the model, not a copy. Models built on one record see each
// other's writes to it.
nb::object record(nb::handle self) { return getattr(self, N.parameters); }
nb::object field(nb::handle rec, const rt::Immortal &name) { return getattr(rec, name); }
double num(nb::handle v) { return rt::to_double(v); }
nb::object fl(double v) { return rt::py_float(v); }

// ------------------------------------------------------------------ base

nb::object model_to_dict(nb::handle self) {
    // The fields are read from the record at call time, while rates such as gamma were derived at
    // construction. Editing the record later changes this dictionary but not the operators a
    // damping or thermal channel hands out.
    nb::object rec = record(self);
    nb::dict params;
    // Must stay in the order of kFieldNames, since the loop below pairs the two by index. A new
    // field needs an entry in both arrays and a higher loop bound.
    const rt::Immortal *slots[] = {&N.error_rate, &N.t1_time,     &N.t2_time,
                                   &N.gate_time,  &N.temperature, &N.readout_error};
    for (int i = 0; i < 6; ++i) params[kFieldNames[i]] = field(rec, *slots[i]);
    nb::dict d;
    // The name comes from the object's runtime class, so a Python subclass is recorded under its
    // own name.
    d["type"] = nb::handle(self).type().attr("__name__");
    d["parameters"] = params;
    return d;
}

// A new circuit with the input's qubit count, a shallow copy of its gate list
// and copies of its parameter registry and metadata, so the result can still
// be bound and keeps what the caller recorded.
nb::object annotated_copy(nb::handle circuit) {
    // Static, so the tuple of keyword names is built once and reused by later calls.
    static PyObject *kw = rt::kwnames({"n_qubits"});
    nb::object n = getattr(circuit, N.n_qubits);
    PyObject *argv[] = {n.ptr()};
    // The positional count is 0 and kw holds one name, so argv[0] is passed as n_qubits=n.
    nb::object out = rt::steal_or_throw(PyObject_Vectorcall(Model::get().circuit.ptr(), argv, 0, kw));
    // The list is new but the gate objects in it are shared: appending to the copy leaves the
    // input alone, while changing a gate in place would show in both.
    setattr(out, N.gates, rt::steal_or_throw(PySequence_List(getattr(circuit, N.gates).ptr())));
    // A circuit with no registry, or with None there, is accepted, and the new circuit then keeps
    // whatever its constructor gave it.
    nb::object reg = rt::optional_attr(circuit, "parameters");
    if (reg.is_valid() && !reg.is_none()) setattr(out, N.parameters, rt::call_method(reg, N.copy));
    // The copy is needed because set_meta writes into this mapping next; sharing it would put the
    // noise annotation on the caller's circuit as well.
    nb::object meta = rt::optional_attr(circuit, "_metadata");
    if (meta.is_valid() && !meta.is_none()) setattr(out, N._metadata, rt::call_method(meta, N.copy));
    return out;
}

// Writes in place and replaces an existing entry under the same key, so callers pass a circuit
// made by annotated_copy or by a component, not the user's input.
void set_meta(nb::handle circuit, const char *key, nb::handle value) {
    nb::object meta = getattr(circuit, N._metadata);
    rt::check(PyObject_SetItem(meta.ptr(), nb::str(key).ptr(), value.ptr()) == 0);
}

// The channels' __init__, get_kraus_operators and apply_to_circuit.
LUMORA_ARGS(ParamsArgs, self, parameters);
LUMORA_ARGS(GateTypeArgs, self, gate_type);
LUMORA_ARGS(CircuitArgs, self, circuit);

// to_dict is called as a Python method rather than through model_to_dict, so a subclass that
// overrides it has its own description recorded. readout_apply also builds on this function.
nb::object channel_apply(Args &a) {
    nb::object out = annotated_copy(a[CircuitArgs::circuit]);
    set_meta(out, "noise_model", rt::call_method(a.self(), N.to_dict));
    return out;
}

// Converts each matrix to a NumPy array and keeps the order of ops.
nb::object kraus_list(const std::vector<Mat> &ops) {
    nb::list out;
    for (const Mat &m : ops) out.append(kr::to_numpy(m));
    return out;
}

// ------------------------------------------------------------------ channels

const cplx I{0.0, 1.0};

// Entries are listed row by row. Index 0 falls to the default and gives the identity, which lets
// the two-qubit loop run i and j over 0 to 3 and get I, X, Y and Z.
Mat pauli(int which) {
    switch (which) {
        case 1: return Mat(2, {0, 1, 1, 0});
        case 2: return Mat(2, {0, -I, I, 0});
        case 3: return Mat(2, {1, 0, 0, -1});
        default: return Mat::identity(2);
    }
}

// A type outside these four takes the single-qubit path in depolarizing_kraus.
bool two_qubit_kind(nb::handle gate_type) {
    int k = kind_index(gate_type);
    return k == (int) GateKind::CNOT || k == (int) GateKind::CZ || k == (int) GateKind::SWAP || k == (int) GateKind::MS;
}

// The rates are copied out of the record here, so later edits to error_rate do not reach them. No
// range check is made at this point: error_rate 0.2 is accepted and stores a two-qubit rate of 2,
// which depolarizing_kraus rejects when a two-qubit gate asks for it, while single-qubit gates
// still work.
nb::object depolarizing_init(Args &a) {
    nb::handle self = a.self();
    nb::handle rec = a[ParamsArgs::parameters];
    setattr(self, N.parameters, rec);
    nb::object rate = field(rec, N.error_rate);
    setattr(self, N.single_qubit_error_rate, rate);
    setattr(self, N.two_qubit_error_rate, rt::mul(rate, nb::int_(10)));
    return nb::none();
}

nb::object depolarizing_kraus(Args &a) {
    nb::handle self = a.self();
    bool two = two_qubit_kind(a[GateTypeArgs::gate_type]);
    double p = num(getattr(self, two ? N.two_qubit_error_rate : N.single_qubit_error_rate));
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // rejected too. Without the check the square roots below would be taken of negative numbers.
    if (!(p >= 0.0 && p <= 1.0))
        rt::raise_value_error("Depolarizing error probability must be in [0, 1], got " + rt::repr_float(p) +
                              (two ? " (two-qubit rate)" : " (single-qubit rate)"));
    std::vector<Mat> ops;
    if (two) {
        // Uniform over the 15 non-identity Pauli products, so the set is trace preserving.
        ops.push_back(Mat::identity(4) * std::sqrt(1.0 - p));
        // Each product gets probability p/15. With p = 0.015 that is 0.001 each, and 15 * 0.001
        // plus 0.985 for the identity gives 1.
        double f = std::sqrt(p / 15.0);
        // The pair i = j = 0 is skipped because it is the identity, already added with its own
        // weight.
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                if (i || j) ops.push_back(kr::kron(pauli(i), pauli(j)) * f);
    } else {
        ops.push_back(Mat::identity(2) * std::sqrt(1.0 - p));
        // The same split over three Paulis: p = 0.003 gives 0.001 each, and 3 * 0.001 + 0.997 = 1.
        double f = std::sqrt(p / 3.0);
        for (int i = 1; i < 4; ++i) ops.push_back(pauli(i) * f);
    }
    return kraus_list(ops);
}

// Amplitude and phase damping share everything but the time field.
struct Damping {
    // One instance describes one damping channel. time selects the record field to read and out
    // the attribute that receives the derived probability; the strings supply its error and log
    // texts.
    const char *requires_msg, *zero_msg, *log_head, *log_time;
    rt::Immortal *time, *out;
};

// The checks run in a needed order: None is refused before the values are converted to numbers,
// and zero before the division. The record is attached to self before either check.
nb::object damping_init(Args &a, const Damping &d) {
    nb::handle self = a.self();
    nb::handle rec = a[ParamsArgs::parameters];
    setattr(self, N.parameters, rec);
    nb::object t = field(rec, *d.time), gt = field(rec, N.gate_time);
    if (t.is_none() || gt.is_none()) rt::raise_value_error(d.requires_msg);
    double tv = num(t);
    if (tv == 0.0) rt::raise_value_error(d.zero_msg);
    // Probability of a decay event during one gate. Only the ratio counts, so both times must
    // share a unit, which the log message gives as microseconds. gate_time 0.05 with a time of 100
    // gives 1 - exp(-0.0005), about 0.0005.
    double v = 1.0 - std::exp(-num(gt) / tv);
    setattr(self, *d.out, fl(v));
    // Tested first so that the message is not formatted when debug logging is off.
    if (logger.enabled(rt::Logger::DEBUG))
        logger.debug(std::string(d.log_head) + rt::fixed(v, 6) + " (" + d.log_time + "=" + rt::str(t) + "\u00b5s)");
    return nb::none();
}

const Damping kAmplitude{"AmplitudeDamping requires t1_time and gate_time",
                         "t1_time cannot be zero",
                         "Amplitude damping: \u03b3 = ",
                         "T1",
                         &N.t1_time,
                         &N.gamma};
const Damping kPhase{"PhaseDamping requires t2_time and gate_time",
                     "t2_time cannot be zero",
                     "Phase damping: \u03bb = ",
                     "T2",
                     &N.t2_time,
                     &N.lambda_param};

// Both channels share the first operator and differ in the second. For amplitude damping it moves
// state 1 to state 0 and so changes populations; for phase damping it stays on the diagonal and
// only coherences shrink. In both cases the K†K sum is diag(1, 1-g) + diag(0, g), the identity.
nb::object damping_kraus(nb::handle self, const rt::Immortal &attr, bool amplitude) {
    double g = num(getattr(self, attr));
    std::vector<Mat> ops;
    ops.push_back(Mat(2, {1, 0, 0, std::sqrt(1.0 - g)}));
    ops.push_back(amplitude ? Mat(2, {0, std::sqrt(g), 0, 0}) : Mat(2, {0, 0, 0, std::sqrt(g)}));
    return kraus_list(ops);
}

// Turns the three times and the temperature into dimensionless rates and a population stored on
// self, which thermal_kraus later reads instead of the record. The checks for None and zero come
// first because the values are converted and then used as divisors.
nb::object thermal_init(Args &a) {
    nb::handle self = a.self();
    nb::handle rec = a[ParamsArgs::parameters];
    setattr(self, N.parameters, rec);
    nb::object t1 = field(rec, N.t1_time), t2 = field(rec, N.t2_time), gt = field(rec, N.gate_time);
    if (t1.is_none() || t2.is_none() || gt.is_none())
        rt::raise_value_error("ThermalRelaxation requires t1_time, t2_time, and gate_time");
    double t1v = num(t1), t2v = num(t2), gtv = num(gt);
    if (t1v == 0.0 || t2v == 0.0) rt::raise_value_error("t1_time and t2_time cannot be zero");
    nb::object temp = field(rec, N.temperature);
    // A missing temperature counts as absolute zero, which leaves no excited population.
    double tempv = temp.is_none() ? 0.0 : num(temp);
    // Relaxation alone already limits coherence to T2 = 2*T1, so a larger value would need a
    // negative pure dephasing rate. T1 = 10 with T2 = 30 is clamped to T2 = 20.
    if (t2v > 2.0 * t1v) {
        // Multiplied as a Python object, so an integer t1_time gives an integer here, both in the
        // log text and in the record.
        nb::object twice = rt::steal_or_throw(PyNumber_Multiply(nb::int_(2).ptr(), t1.ptr()));
        logger.warning("T2 (" + rt::str(t2) + "\u00b5s) > 2*T1 (" + rt::str(twice) +
                       "\u00b5s) violates physical constraint, clamping T2");
        // This changes the caller's record, so other models on the same record, and their to_dict
        // output, show the clamped T2 from now on. A phase damping channel built earlier keeps the
        // lambda_param it derived from the old value.
        setattr(rec, N.t2_time, twice);
        t2 = twice;
        t2v = num(twice);
    }
    // The photon energy h*f, with h written as 2*pi*hbar; about 3.3e-24 J at 5e9 Hz.
    double energy = (2.0 * kHBar) * M_PI * kTypicalFreq;
    // Two-level Boltzmann population of the excited state. At 0.015 K the exponent is about 16,
    // giving roughly 1.1e-7. Zero temperature is handled apart because the formula would divide by
    // zero.
    double p_excited = tempv == 0.0 ? 0.0 : 1.0 / (1.0 + std::exp(energy / (kBoltzmann * tempv)));
    double g1 = gtv / t1v, g2 = gtv / t2v;
    // Pure dephasing is what remains of the T2 rate after the T1 contribution: times 50 and 40
    // with a gate of 0.1 give g1 = 0.002, g2 = 0.0025 and gphi = 0.0015. After a clamp the two
    // terms cancel, and the floor at zero keeps rounding from leaving a tiny negative rate.
    double gphi = std::max(0.0, g2 - g1 / 2.0);
    setattr(self, N.p_excited, fl(p_excited));
    setattr(self, N.gamma_t1, fl(g1));
    setattr(self, N.gamma_t2, fl(g2));
    setattr(self, N.gamma_phi, fl(gphi));
    if (logger.enabled(rt::Logger::DEBUG))
        logger.debug("Thermal relaxation: T1=" + rt::str(t1) + "\u00b5s, T2=" + rt::str(t2) +
                     "\u00b5s, p_excited=" + rt::fixed(p_excited, 6));
    return nb::none();
}

// Generalised amplitude damping (decay toward the thermal state) followed by
// pure dephasing: eight operators whose K†K sum to the identity.
nb::object thermal_kraus(Args &a) {
    nb::handle self = a.self();
    // The stored rates already include gate_time, so they go into the exponent directly.
    double p_reset = 1.0 - std::exp(-num(getattr(self, N.gamma_t1)));
    double p_dephase = 1.0 - std::exp(-num(getattr(self, N.gamma_phi)));
    double pe = num(getattr(self, N.p_excited));
    double g = std::sqrt(1.0 - pe), e = std::sqrt(pe);
    // At zero temperature e is 0 and the last two operators are zero matrices. They stay in the
    // list, so the channel still hands out eight operators.
    std::vector<Mat> gad = {Mat(2, {g, 0, 0, g * std::sqrt(1.0 - p_reset)}), Mat(2, {0, g * std::sqrt(p_reset), 0, 0}),
                            Mat(2, {e * std::sqrt(1.0 - p_reset), 0, 0, e}), Mat(2, {0, 0, e * std::sqrt(p_reset), 0})};
    std::vector<Mat> deph = {Mat(2, {1, 0, 0, std::sqrt(1.0 - p_dephase)}), Mat(2, {0, 0, 0, std::sqrt(p_dephase)})};
    std::vector<Mat> ops;
    // In d * k the right factor acts first, so damping comes before dephasing. The result is
    // ordered with the four damping operators grouped under each dephasing one.
    for (const Mat &d : deph)
        for (const Mat &k : gad) ops.push_back(d * k);
    return kraus_list(ops);
}

nb::object readout_init(Args &a) {
    nb::handle self = a.self();
    nb::handle rec = a[ParamsArgs::parameters];
    setattr(self, N.parameters, rec);
    nb::object r = field(rec, N.readout_error);
    // Only None triggers the default; an explicit 0.0 is kept as a perfect readout. Writing 0.01
    // back makes to_dict report the value in use, and it also shows in every other model sharing
    // the record.
    if (r.is_none()) {
        r = fl(0.01);
        setattr(rec, N.readout_error, r);
    }
    // Both flip probabilities start from the single readout_error, but they are separate
    // attributes and can be set apart afterwards.
    setattr(self, N.p0, r);
    setattr(self, N.p1, r);
    return nb::none();
}

// Each row sums to 1, with the flip probability off the diagonal: 0.02 for both gives [[0.98,
// 0.02], [0.02, 0.98]]. p0 and p1 are read on each call, so changes to them take effect.
nb::object confusion(nb::handle self) {
    double p0 = num(getattr(self, N.p0)), p1 = num(getattr(self, N.p1));
    std::vector<double> m = {1.0 - p0, p0, p1, 1.0 - p1};
    return rt::to_numpy(std::move(m), {2, 2});
}

nb::object readout_apply(Args &a) {
    // The copy must come first, since the confusion matrix is then added to its metadata beside
    // the noise_model entry.
    nb::object out = channel_apply(a);
    nb::object m = rt::call_method(a.self(), N.get_confusion_matrix);
    // tolist turns the array into nested Python lists, so the metadata holds plain numbers rather
    // than a NumPy object.
    set_meta(out, "readout_confusion", m.attr("tolist")());
    return out;
}

// ------------------------------------------------------------------ composite

nb::object components(nb::handle self) { return rt::steal_or_throw(PySequence_List(getattr(self, N.hisspack).ptr())); }

LUMORA_ARGS(CompositeInitArgs, self, hisspack);
// The PyList macros used here do no type check and depend on the Kind::List declared for this
// argument where the class is built.
nb::object composite_init(Args &a) {
    nb::handle self = a.self();
    nb::handle list = a[CompositeInitArgs::hisspack];
    if (PyList_GET_SIZE(list.ptr()) == 0)
        rt::raise_value_error("CompositeNoiseModel requires at least one noise model");
    nb::object first = nb::borrow(PyList_GET_ITEM(list.ptr(), 0));
    // The composite exposes the first model's record even when the others use different ones. Its
    // own to_dict therefore describes the components instead of this record.
    setattr(self, N.parameters, getattr(first, N.parameters));
    // The caller's list itself is stored, so later changes to it change the composite. The other
    // methods take a fresh copy of the list at each call.
    setattr(self, N.hisspack, list);
    return nb::none();
}

// Asks the component through its Python method, so nested composites and user-written models work
// like the built-in channels. The result is copied to a list before conversion, which lets it be
// any iterable and keeps its length fixed during the loop.
std::vector<Mat> read_set(nb::handle component, nb::handle gate_type) {
    nb::object ops = rt::call_method(component, N.get_kraus_operators, {gate_type.ptr()});
    nb::object snapshot = rt::steal_or_throw(PySequence_List(ops.ptr()));
    std::vector<Mat> out;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(snapshot.ptr()); ++i)
        out.push_back(kr::from_python(nb::borrow(PyList_GET_ITEM(snapshot.ptr(), i))));
    return out;
}

nb::object composite_kraus(Args &a) {
    // A composite can contain other composites, or even itself, because the list stays editable.
    // The guard is there to end such a descent with a Python error instead of exhausting the C
    // stack.
    rt::RecursionGuard guard(" in CompositeNoiseModel.get_kraus_operators");
    nb::object comps = components(a.self());
    Py_ssize_t n = PyList_GET_SIZE(comps.ptr());
    // The constructor refuses an empty list, but the shared list can be emptied afterwards.
    if (n == 0) rt::raise(PyExc_IndexError, "list index out of range");
    nb::handle gate_type = a[GateTypeArgs::gate_type];
    std::vector<Mat> ops = read_set(PyList_GET_ITEM(comps.ptr(), 0), gate_type);
    // ops holds the product of the components so far. Each round puts the next set to the left of
    // it, and set sizes multiply: 8 thermal operators and 4 single-qubit depolarizing ones make up
    // to 32.
    for (Py_ssize_t c = 1; c < n; ++c) {
        std::vector<Mat> next = read_set(PyList_GET_ITEM(comps.ptr(), c), gate_type);
        std::vector<Mat> combined = kr::compose(ops, next);
        // An empty combination is ignored and the product built so far is kept.
        if (!combined.empty()) ops = std::move(combined);
    }
    return kraus_list(ops);
}

nb::object composite_apply(Args &a) {
    rt::RecursionGuard guard(" in CompositeNoiseModel.apply_to_circuit");
    nb::object comps = components(a.self());
    nb::handle circuit = a[CircuitArgs::circuit];
    nb::object current = nb::borrow(circuit);
    // Each component gets the previous one's result. As the built-in channels copy metadata along,
    // an entry such as readout_confusion survives later steps, while noise_model is overwritten at
    // each one.
    for (Py_ssize_t c = 0; c < PyList_GET_SIZE(comps.ptr()); ++c)
        current = rt::call_method(PyList_GET_ITEM(comps.ptr(), c), N.apply_to_circuit, {current.ptr()});
    // The record names the whole model, not only the channel applied last.
    if (current.ptr() != circuit.ptr()) set_meta(current, "noise_model", rt::call_method(a.self(), N.to_dict));
    // If the component list has been emptied, current is still the caller's circuit; it is
    // returned as it came and is not annotated, because the test above skips the write.
    return current;
}

// Unlike the single channels' dictionary this one has no parameters entry; each component reports
// its own, in application order. The type is a fixed string, so a subclass is recorded under this
// name too.
nb::object composite_to_dict(Args &a) {
    rt::RecursionGuard guard(" in CompositeNoiseModel.to_dict");
    nb::object comps = components(a.self());
    nb::list dicts;
    for (Py_ssize_t c = 0; c < PyList_GET_SIZE(comps.ptr()); ++c)
        dicts.append(rt::call_method(PyList_GET_ITEM(comps.ptr(), c), N.to_dict));
    nb::dict d;
    d["type"] = "CompositeNoiseModel";
    d["hisspack"] = dicts;
    return d;
}

// ------------------------------------------------------------------ presets

nb::object make_params(double rate, long long t1, long long t2, nb::object gate_time, double temp, double readout) {
    // The arguments are positional and must follow the field order in which NoiseParameters is
    // declared. The times are passed as Python integers, so they remain integers in the record.
    return globals("NoiseParameters")(fl(rate), nb::int_(t1), nb::int_(t2), gate_time, fl(temp), fl(readout));
}

LUMORA_ARGS(DeviceArgs, device_name, custom_params);
nb::object create_device(Args &a, nb::handle module) {
    std::string name = a.to_string(DeviceArgs::device_name);
    nb::object params;
    // A given record wins over the name, which then appears only in the log. It is used directly,
    // not copied, so the channels below may write to it.
    if (!a.is_none(DeviceArgs::custom_params)) {
        params = nb::borrow(a[DeviceArgs::custom_params]);
    } else if (name == "ibm_generic") {
        // In order: error rate, T1, T2, gate time, temperature in kelvin, readout error, with
        // times in microseconds. The two-qubit error rate follows as ten times the first, here
        // 0.01.
        params = make_params(0.001, 100, 75, fl(0.05), 0.015, 0.02);
    } else if (name == "ionq") {
        params = make_params(0.0001, 10000, 1000, nb::int_(10), 0.0, 0.005);
    } else if (name == "rigetti") {
        params = make_params(0.002, 30, 20, fl(0.04), 0.015, 0.03);
    } else if (name == "google") {
        params = make_params(0.0015, 80, 60, fl(0.025), 0.020, 0.015);
    } else {
        // Reached by the default name "generic" and by any name not matched exactly, including one
        // in different letter case; no error is raised.
        params = make_params(0.005, 50, 40, fl(0.1), 0.015, 0.05);
    }
    // The three channels share one record, so a T2 clamp made here is already visible to the two
    // built next. A custom record without t1_time, t2_time or gate_time fails at this line with
    // ValueError.
    nb::object thermal = module.attr("ThermalRelaxationNoise")(params);
    nb::object depol = module.attr("DepolarizingNoise")(params);
    nb::object readout = module.attr("ReadoutErrorNoise")(params);
    // Logged after the channels exist, so the text shows the record with any clamped T2 or
    // filled-in readout error.
    logger.info("Created " + name + " noise model: " + rt::repr(params));
    nb::list comps;
    // List order is application order: relaxation, then depolarizing, then readout, whose identity
    // operator leaves the combined set's action unchanged.
    comps.append(thermal);
    comps.append(depol);
    comps.append(readout);
    return globals("CompositeNoiseModel")(comps);
}

// Builds a function that returns None and marks it with abc.abstractmethod. In a class derived
// from ABC this blocks instantiation until a subclass overrides it, while a super() call from an
// override simply gets None.
nb::object abstract(nb::handle abc, const char *name, const char *qual, const char *doc, const char *arg) {
    rt::FunctionSpec s;
    s.name = name;
    s.qualname = qual;
    s.module = kModule;
    s.doc = doc;
    s.args = {Arg("self"), Arg(arg)};
    nb::object f = rt::make_function(std::move(s), [](Args &) -> nb::object { return nb::none(); });
    return abc.attr("abstractmethod")(f);
}

// No simulator of the library applies these channels, so the annotation says so.
#define APPLY_DOC                                                                                                      \
    "Apply noise model to a circuit.\n\n"                                                                              \
    "Returns a copy with the same qubits and gates whose metadata (to_dict()[\"metadata\"] of the\n"                   \
    "copy) holds this model's to_dict() under \"noise_model\"; no noise is simulated and the input\n"                  \
    "is unchanged."

// A channel reads its rates from the record and to_dict copies all six fields.
const rt::Protocol noise_parameters{"NoiseParameters", {std::begin(kFieldNames), std::end(kFieldNames)}};

// Shared assembly for channels that differ only in how they derive rates and build operators.
// apply_to_circuit is the common channel_apply, and to_dict is inherited from base, which must
// therefore be built first.
nb::object build_channel(nb::module_ m, nb::handle base, const char *name, const char *doc, rt::Body init,
                         const char *init_doc, rt::Body kraus, const char *kraus_doc) {
    rt::ClassBuilder cb(m, name, {base}, doc);
    cb.method("__init__", rt::sig<ParamsArgs>({Arg("parameters").like(noise_parameters)}), std::move(init), init_doc)
        .method("get_kraus_operators", rt::sig<GateTypeArgs>({Arg("gate_type")}), std::move(kraus), kraus_doc)
        .method("apply_to_circuit", rt::sig<CircuitArgs>({Arg("circuit")}), channel_apply, APPLY_DOC);
    return cb.build();
}

} // namespace

LUMORA_MODULE(hisspack, m) {
    m.attr("__doc__") = "Noise channels as Kraus-operator sets, a composite channel and device presets.";
    // make_params and create_device look classes up through globals when they run, so it has to be
    // bound to this module before they can be called.
    globals.bind(m);
    N.intern_all();

    nb::object abc = rt::import("abc");
    nb::object typing = rt::import("typing");
    for (const char *n : {"Any", "Dict", "List", "Optional"}) m.attr(n) = typing.attr(n);
    m.attr("np") = rt::import("numpy");
    m.attr("logging") = rt::import("logging");
    m.attr("logger") = logger.logger();
    nb::object core = rt::import("lumora.core");
    m.attr("UnifiedCircuit") = core.attr("UnifiedCircuit");
    m.attr("GateType") = core.attr("GateType");
    Model::get();

    {
        rt::ClassBuilder cb(m, "NoiseParameters", {}, "Parameters for noise models.");
        // The declaration order is the positional order make_params relies on. The three times
        // default to None, so a default record suits the depolarizing and readout channels but is
        // refused by the damping and thermal ones. The record must stay writable because
        // thermal_init and readout_init store values back into it.
        cb.field("error_rate", "float", fl(0.001))
            .field("t1_time", "Optional[float]", nb::none())
            .field("t2_time", "Optional[float]", nb::none())
            .field("gate_time", "Optional[float]", nb::none())
            .field("temperature", "float", fl(0.015))
            .field("readout_error", "Optional[float]", nb::none());
        cb.build_dataclass();
    }

    // Declared outside the block because the channel classes below derive from it.
    nb::object base;
    {
        rt::ClassBuilder cb(m, "NoiseModel", {abc.attr("ABC")},
                            "Abstract base class for quantum noise models.\n\n"
                            "Noise models transform ideal quantum operations into noisy ones\n"
                            "by adding error channels that represent physical imperfections.\n\n"
                            "A model only describes its channel: it hands out Kraus operators and\n"
                            "records itself in a circuit copy's metadata. No simulator of the library\n"
                            "applies these channels (MockQuantumBackend has its own noise_level).");
        // The channel classes define their own __init__ and set parameters themselves, so this one
        // serves Python subclasses that do not define theirs.
        cb.method(
              "__init__", rt::sig<ParamsArgs>({Arg("parameters")}),
              [](Args &a) -> nb::object {
                  setattr(a.self(), N.parameters, a[ParamsArgs::parameters]);
                  return nb::none();
              },
              "Keep parameters, the NoiseParameters record, shared and not copied.")
            .attr("apply_to_circuit", abstract(abc, "apply_to_circuit", "NoiseModel.apply_to_circuit",
                                               "Apply noise model to a circuit.", "circuit"))
            .attr("get_kraus_operators", abstract(abc, "get_kraus_operators", "NoiseModel.get_kraus_operators",
                                                  "Get Kraus operators for this noise channel.", "gate_type"))
            .method(
                "to_dict", {}, [](Args &a) { return model_to_dict(a.self()); }, "Serialize noise model to dictionary.");
        base = cb.build();
    }

    build_channel(m, base, "DepolarizingNoise", "Depolarizing noise channel.", depolarizing_init,
                  "Take the rates from parameters: error_rate for single-qubit gates and ten times\n"
                  "error_rate for two-qubit gates (CNOT, CZ, SWAP, MS).",
                  depolarizing_kraus,
                  "Get Kraus operators for this noise channel.\n\n"
                  "Two-qubit gate types (CNOT, CZ, SWAP, MS) use ten times error_rate: sqrt(1-p) I\n"
                  "and sqrt(p/15) times each of the 15 non-identity two-qubit Paulis (4x4). Other\n"
                  "types use error_rate: sqrt(1-p) I and sqrt(p/3) X, Y, Z. ValueError when the\n"
                  "rate in use is outside [0, 1], e.g. error_rate above 0.1 on a two-qubit gate.");
    build_channel(
        m, base, "AmplitudeDampingNoise", "Amplitude damping noise (T1 relaxation).",
        [](Args &a) { return damping_init(a, kAmplitude); },
        "Derive gamma = 1 - exp(-gate_time / t1_time) from parameters; ValueError when\n"
        "t1_time or gate_time is missing or t1_time is zero.",
        [](Args &a) { return damping_kraus(a.self(), N.gamma, true); },
        "Get Kraus operators for this noise channel.\n\n"
        "[[1, 0], [0, sqrt(1-gamma)]] and [[0, sqrt(gamma)], [0, 0]], whatever the gate type.");
    build_channel(
        m, base, "PhaseDampingNoise", "Phase damping noise (T2* dephasing).",
        [](Args &a) { return damping_init(a, kPhase); },
        "Derive lambda_param = 1 - exp(-gate_time / t2_time) from parameters; ValueError\n"
        "when t2_time or gate_time is missing or t2_time is zero.",
        [](Args &a) { return damping_kraus(a.self(), N.lambda_param, false); },
        "Get Kraus operators for this noise channel.\n\n"
        "[[1, 0], [0, sqrt(1-lambda)]] and [[0, 0], [0, sqrt(lambda)]], whatever the gate type.");
    build_channel(m, base, "ThermalRelaxationNoise", "Thermal relaxation noise (combined T1 and T2 effects).",
                  thermal_init,
                  "Derive the T1 and dephasing rates and the thermal excited population from parameters.\n\n"
                  "ValueError when t1_time, t2_time or gate_time is missing or a time is zero. A t2_time\n"
                  "above 2 * t1_time is clamped to 2 * t1_time in the shared parameters (with a warning).",
                  thermal_kraus,
                  "Get Kraus operators for this noise channel.\n\n"
                  "Eight 2x2 operators, whatever the gate type: generalised amplitude damping toward the\n"
                  "thermal state followed by pure dephasing.");
    {
        // Assembled by hand rather than with build_channel because it replaces apply_to_circuit
        // and adds get_confusion_matrix.
        rt::ClassBuilder cb(m, "ReadoutErrorNoise", {base}, "Readout error noise (measurement bit-flip errors).");
        // get_kraus_operators returns a single identity, so this channel adds nothing to a
        // composite's product; its effect is described by the confusion matrix alone.
        cb.method("__init__", rt::sig<ParamsArgs>({Arg("parameters").like(noise_parameters)}), readout_init,
                  "Take the flip probability from parameters.readout_error; when it is None, 0.01 is\n"
                  "used and written back to the shared parameters.")
            .method(
                "get_kraus_operators", rt::sig<GateTypeArgs>({Arg("gate_type")}),
                [](Args &) { return kraus_list({Mat::identity(2)}); },
                "Readout errors are not represented as Kraus operators.")
            .method(
                "get_confusion_matrix", {}, [](Args &a) { return confusion(a.self()); },
                "Get readout confusion matrix.")
            .method("apply_to_circuit", rt::sig<CircuitArgs>({Arg("circuit")}), readout_apply,
                    APPLY_DOC "\nThe confusion matrix is also stored, as rows, under \"readout_confusion\".");
        cb.build();
    }
    {
        rt::ClassBuilder cb(m, "CompositeNoiseModel", {base},
                            "Composite noise model combining multiple noise channels.\n\n"
                            "Applies multiple noise models in sequence to simulate\n"
                            "realistic NISQ device behavior.");
        // Kind::List is a precondition of composite_init, which reads the argument with unchecked
        // list macros. to_dict is overridden here so that nested models are listed.
        cb.method("__init__", rt::sig<CompositeInitArgs>({Arg("hisspack", Kind::List)}), composite_init,
                  "Chain the models of the list hisspack, kept as given, in application order;\n"
                  "parameters is the first model's. ValueError for an empty list.")
            .method("get_kraus_operators", rt::sig<GateTypeArgs>({Arg("gate_type")}), composite_kraus,
                    "Get combined Kraus operators.\n\n"
                    "Products K_later K_earlier of the components' operators for gate_type, in list\n"
                    "order; a one-qubit set meeting a two-qubit one acts on both qubits of the pair.")
            .method("apply_to_circuit", rt::sig<CircuitArgs>({Arg("circuit")}), composite_apply,
                    "Apply all noise models in sequence.\n\n"
                    "Each component annotates the previous one's copy; the result's \"noise_model\" entry\n"
                    "is this composite's to_dict(). No noise is simulated and the input is unchanged.")
            .method("to_dict", {}, composite_to_dict, "Serialize composite model.");
        cb.build();
    }

    // The lambda below captures this owning reference, through which create_device finds the
    // channel classes at call time.
    nb::object mod = nb::borrow(m);
    rt::def(
        m, "create_device_noise_model",
        rt::sig<DeviceArgs>({Arg("device_name", Kind::Str).def("generic"), Arg("custom_params").none()}),
        [mod](Args &a) { return create_device(a, mod); },
        "Create realistic noise model for common quantum devices.\n\n"
        "A CompositeNoiseModel of thermal relaxation, depolarizing and readout channels on one\n"
        "parameter record: custom_params when given, else the preset of device_name\n"
        "(\"ibm_generic\", \"ionq\", \"rigetti\", \"google\"; any other name gets a generic one).\n"
        "The channels only describe the noise: no simulator of the library applies them.");
}
