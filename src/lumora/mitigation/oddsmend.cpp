// Probabilistic error cancellation: each gate is written as a quasi-probability
// mixture that inverts a depolarising channel, random circuit variants are
// drawn from the canceller's own RandomState, and the signed, weighted values
// of the caller's executor are averaged.
#include <lumora/circuit/gates.hpp>
#include <lumora/runtime/runtime.hpp>
#include <lumora/runtime/ndarray.hpp>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace rt = lumora::rt;
namespace nb = nanobind;
using lumora::circuit::GateKind;
using lumora::circuit::Model;
using rt::Arg;
using rt::Args;
using rt::call_method;
using rt::getattr;
using rt::Kind;
using rt::setattr;

namespace {

// Module-level functions read the module's classes when they run, as Python
// code does, so a class rebound on the module is the one they build.
rt::Globals globals;

constexpr const char *kModule = "lumora.mitigation.oddsmend";
rt::Logger logger(kModule);
// 4**k operations per decomposition: beyond this many qubits the mixture is refused.
constexpr long long kMaxDecompositionQubits = 5;

LUMORA_NAMES(noise_model, max_overhead, n_samples, rng, _default_noise_model, decompose_noisy_gate,
             sample_from_decomposition, mitigate_circuit, operations, coefficients, sampling_overhead, gates, n_qubits,
             gate_type, targets, controls, parameters, name, add_gate, metadata, max_samples, target_precision,
             mitigated_value, n_samples_used, variance, random_sample, choice);

// Python objects the functions below need again after loading. The module initialiser fills them
// once, so nothing that uses them may run before it has finished. random_state serves both as the
// constructor of new generators and as the exact type the fast sampling path tests for.
struct State {
    rt::Immortal qpd_cls, result_cls, random_state;
    // The class's own sample_from_decomposition, to tell overrides apart.
    rt::Immortal own_sample;
};
State S;

// An integer setting read back from an attribute: any number, truncated as
// the argument rules truncate it (rt::as_int refuses floats); beyond 64 bits
// an OverflowError naming it.
long long setting_int(nb::handle v, const char *what) {
    // Truncation yields a Python integer of unlimited size, so fitting it into 64 bits is a
    // separate step with its own error.
    nb::object i = rt::convert_int(v, what);
    int overflow = 0;
    long long out = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    // -1 is also a legal value, so it means failure only together with a pending Python exception.
    // Overflow is reported through the flag and sets no exception.
    if (out == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow) rt::raise(PyExc_OverflowError, std::string(what) + " is too large");
    return out;
}

// Calls the circuit class held by Model with n_qubits as a keyword: the positional count is 0 and
// the single entry of argv pairs with the single name in kw. The name tuple is static, so the many
// circuits of one run reuse it.
nb::object new_circuit(nb::handle n_qubits) {
    static PyObject *kw = rt::kwnames({"n_qubits"});
    PyObject *argv[] = {n_qubits.ptr()};
    return rt::steal_or_throw(PyObject_Vectorcall(Model::get().circuit.ptr(), argv, 0, kw));
}

// Makes a new list. The copy lets callers use the unchecked list macros and keep borrowed items
// even if Python code they call changes the source sequence.
nb::object list_of(nb::handle seq) { return rt::steal_or_throw(PySequence_List(seq.ptr())); }

// Reads the attribute at the moment of the call, so a value assigned after construction takes
// effect and still goes through truncation and the range test.
long long int_attr(nb::handle o, const rt::Immortal &name, const char *what) {
    return setting_int(getattr(o, name), what);
}

// ------------------------------------------------------------------ construction

nb::object default_model() {
    // A new dict is built per call, so two cancellers on the default model do not share one that
    // an edit would change for both. decompose looks up the two rates and does not read the type
    // entry.
    nb::dict d;
    d["type"] = "depolarizing";
    d["single_qubit_error_rate"] = 0.001;
    d["two_qubit_error_rate"] = 0.01;
    return d;
}

// Used by both constructors and again at the start of a run, because the attribute may have been
// reassigned in between. Zero samples would leave no values to average.
void need_samples(long long n, const char *what) {
    if (n < 1) rt::raise_value_error(std::string(what) + " must be at least 1, got " + std::to_string(n));
}

// The part of construction both classes share. The caller's own model object is stored, not a
// copy, and decompose reads it at each call, so later edits to that dict change later
// decompositions.
void base_init(nb::handle self, nb::handle model, nb::handle max_overhead, nb::handle n_samples, nb::handle seed) {
    // None is tested first because the size macro needs a real dict. The default is fetched
    // through self, so a subclass can supply another one.
    nb::object m = (model.is_none() || PyDict_GET_SIZE(model.ptr()) == 0) ? call_method(self, N._default_noise_model)
                                                                          : nb::borrow(model);
    setattr(self, N.noise_model, m);
    setattr(self, N.max_overhead, max_overhead);
    setattr(self, N.n_samples, n_samples);
    // With a seed of None numpy seeds the generator from fresh entropy, so runs differ; a fixed
    // integer makes the sequence of draws repeatable.
    setattr(self, N.rng, S.random_state.get()(seed));
}

LUMORA_ARGS(PecInitArgs, self, noise_model, max_overhead, n_samples, seed);
nb::object pec_init(Args &a) {
    using P = PecInitArgs;
    // Checked before base_init, so a refused count leaves the object's settings untouched.
    need_samples(a.to_int(P::n_samples), "n_samples");
    base_init(a.self(), a[P::noise_model], a[P::max_overhead], a[P::n_samples], a[P::seed]);
    return nb::none();
}

// ------------------------------------------------------------------ decomposition

nb::object decompose(nb::handle self, nb::handle gate_type, long long k) {
    nb::object model = getattr(self, N.noise_model);
    // Sizes other than 1 share the two-qubit rate, including gates on three or more qubits.
    const char *key = k == 1 ? "single_qubit_error_rate" : "two_qubit_error_rate";
    nb::object rate_obj = rt::steal_or_throw(PyObject_GetItem(model.ptr(), nb::str(key).ptr()));
    double eps = rt::to_double(rate_obj);
    nb::object nq = nb::int_(k);
    nb::object first = new_circuit(nq); // refuses k < 1 as the circuit model does
    // This has to come before the shift, which is undefined once 2 * k reaches the width of the
    // type. At k = 5 the mixture already holds 1024 circuits.
    if (k > kMaxDecompositionQubits)
        rt::raise_value_error("A decomposition over " + std::to_string(k) + " qubits would need 4**" +
                              std::to_string(k) + " operations; at most " + std::to_string(kMaxDecompositionQubits) +
                              " qubits are supported");
    long long dim2 = 1ll << (2 * k); // 4**k
    // The bound is 3/4 for one qubit and 15/16 for two. At exactly that rate f below would be 0
    // and the inverse would divide by it.
    double bound = (double) (dim2 - 1) / (double) dim2;
    // Written as a negated range test so that a NaN rate is refused too, since comparisons with
    // NaN are false.
    if (!(eps >= 0.0 && eps < bound))
        rt::raise_value_error("Error rate " + rt::repr_float(eps) + " (" + key + ") has no inverse for a " +
                              std::to_string(k) + "-qubit depolarizing channel: it must be >= 0 and < " +
                              rt::repr_float(bound));
    // Exact inverse of the channel with each non-identity Pauli at eps/(4**k - 1):
    // the Pauli components shrink by f, the inverse scales them back.
    double f = 1.0 - (double) dim2 * eps / (double) (dim2 - 1);
    // The weights satisfy a0 + (dim2 - 1) * ap = 1. For k = 1 and eps = 0.001, f is about
    // 0.998667, a0 about 1.001001 and ap about -0.000334, and 1.001001 - 3 * 0.000334 gives 1
    // again after rounding.
    double a0 = (1.0 + (double) (dim2 - 1) / f) / (double) dim2;
    // For eps above 0, f is below 1 and ap is negative, which is where the negative sample weights
    // come from. At eps = 0, ap is 0 and a0 is 1.
    double ap = (1.0 - 1.0 / f) / (double) dim2;

    // Targets 0..k-1 are local to the decomposition. map_operation recognises the original gate by
    // its type together with exactly this target list, so the two places must agree.
    nb::list targets;
    for (long long q = 0; q < k; ++q) targets.append(nb::int_(q));
    const Model &mod = Model::get();
    // Indexed by a base-4 digit. Slot 0 stays empty because digit 0 is the identity and adds no
    // gate.
    nb::handle paulis[4] = {nb::handle(), mod.member(GateKind::X), mod.member(GateKind::Y), mod.member(GateKind::Z)};

    nb::list ops, coeffs;
    // The gate on its own comes first and takes the weight a0. ops and coeffs are parallel lists,
    // so each append to one needs its partner in the other.
    call_method(first, N.add_gate, {gate_type.ptr(), targets.ptr()});
    ops.append(first);
    coeffs.append(nb::float_(a0));
    // Runs through the non-identity Pauli strings, with p read as k base-4 digits. For k = 2, p =
    // 6 has the digits 1 and 2: X on qubit 0 and Y on qubit 1. Starting at 1 leaves out the
    // all-identity string, which is the first operation above.
    for (long long p = 1; p < dim2; ++p) {
        nb::object c = new_circuit(nq);
        call_method(c, N.add_gate, {gate_type.ptr(), targets.ptr()});
        for (long long q = 0; q < k; ++q) {
            int digit = (int) ((p >> (2 * (k - 1 - q))) & 3); // qubit 0 is the most significant digit
            if (digit) call_method(c, N.add_gate, {paulis[digit].ptr(), nb::int_(q).ptr()});
        }
        ops.append(c);
        coeffs.append(nb::float_(ap));
    }
    // The sum of the absolute weights, which is the factor by which one draw is scaled. With the k
    // = 1 numbers above it is about 1.002; for k = 2 at eps = 0.01 it is about 1.0202.
    double overhead = std::fabs(a0) + (double) (dim2 - 1) * std::fabs(ap);
    double max_overhead = rt::to_double(getattr(self, N.max_overhead));
    // The limit does not stop anything: the decomposition is returned whether or not it is
    // exceeded.
    if (overhead > max_overhead)
        logger.warning("Sampling overhead " + rt::fixed(overhead, 2) + " exceeds max " + rt::repr_float(max_overhead) +
                       ". Consider using ZNE or reducing error rate.");
    return S.qpd_cls.get()(ops, coeffs, nb::float_(overhead));
}

// The Python form of one draw: numpy's categorical choice from the canceller's generator.
nb::object sample_one(nb::handle self, nb::handle decomposition) {
    // Draws index i with probability |c_i| / sum|c| and returns the operation with the weight
    // sign(c_i) * overhead. With coefficients 1.5 and -0.5 and overhead 2, the draws have
    // probabilities 0.75 and 0.25 and weights +2 and -2, so the expected contributions are 1.5 and
    // -0.5 again.
    nb::handle np = rt::numpy();
    nb::object ops = getattr(decomposition, N.operations);
    nb::object c = np.attr("array")(getattr(decomposition, N.coefficients));
    nb::object absc = np.attr("abs")(c);
    nb::object p = rt::steal_or_throw(PyNumber_TrueDivide(absc.ptr(), np.attr("sum")(absc).ptr()));
    nb::object rng = getattr(self, N.rng);
    // This consumes one uniform number from the canceller's generator. The fast path in
    // base_mitigate reproduces that consumption, so a change here must be matched in prepare_fast.
    nb::object idx = rng.attr("choice")(nb::int_(rt::length(ops)), nb::arg("p") = p);
    nb::object sign = np.attr("sign")(c[idx]);
    nb::object weight =
        rt::steal_or_throw(PyNumber_Multiply(sign.ptr(), getattr(decomposition, N.sampling_overhead).ptr()));
    nb::object op = rt::steal_or_throw(PyObject_GetItem(ops.ptr(), idx.ptr()));
    return nb::make_tuple(op, nb::float_(rt::to_double(weight)));
}

// ------------------------------------------------------------------ sampling

// The gates one drawn operation contributes: its first gate of the original
// type on qubits 0..k-1 is the original gate itself (angles, controls); every
// other gate is carried onto the original gate's qubits.
std::vector<nb::object> map_operation(nb::handle op, nb::handle gate, nb::handle gate_type,
                                      const std::vector<nb::object> &qubits) {
    std::vector<nb::object> out;
    nb::object gates = list_of(getattr(op, N.gates));
    // Only the first match stands for the original gate. If the gate is itself an X, a correcting
    // X has the same type and target, and without this flag it would be replaced by the original
    // with its angles and controls.
    bool used = false;
    auto map_list = [&](nb::handle seq) -> nb::object {
        // None is passed through, so a gate without controls is rebuilt without controls instead
        // of with an empty list.
        if (seq.is_none()) return nb::none();
        nb::object items = list_of(seq);
        nb::list mapped;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
            nb::handle q = PyList_GET_ITEM(items.ptr(), i);
            long long v = setting_int(q, "qubit");
            // v is a position in the original gate's target list, not a circuit qubit. For a gate
            // on targets 4 and 7, local qubit 1 becomes 7 and local qubit 2 is refused.
            if (v < 0 || v >= (long long) qubits.size())
                rt::raise_value_error("Qubit indices must be in range [0, " + std::to_string(qubits.size()) + ")");
            mapped.append(qubits[(size_t) v]);
        }
        return mapped;
    };
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(gates.ptr()); ++i) {
        nb::handle g = PyList_GET_ITEM(gates.ptr(), i);
        nb::object gt = getattr(g, N.gate_type);
        nb::object targets = getattr(g, N.targets);
        if (!used && rt::equal(gt, gate_type)) {
            nb::object t = list_of(targets);
            // The target list must be exactly 0, 1, ..., k-1, in that order. A gate of the same
            // type on other or reordered local qubits is mapped like the rest.
            bool identity = PyList_GET_SIZE(t.ptr()) == (Py_ssize_t) qubits.size();
            for (Py_ssize_t j = 0; identity && j < PyList_GET_SIZE(t.ptr()); ++j)
                identity = rt::equal(PyList_GET_ITEM(t.ptr(), j), nb::int_(j));
            if (identity) {
                used = true;
                // The original gate object itself goes in, so the variants share it with the
                // caller's circuit.
                out.push_back(nb::borrow(gate));
                continue;
            }
        }
        // The call pairs names with argv by position, so the two must keep the same order.
        static PyObject *kw = rt::kwnames({"gate_type", "targets", "controls", "parameters", "name"});
        nb::object mt = map_list(targets), mc = map_list(getattr(g, N.controls));
        nb::object params = getattr(g, N.parameters), name = getattr(g, N.name);
        PyObject *argv[] = {gt.ptr(), mt.ptr(), mc.ptr(), params.ptr(), name.ptr()};
        out.push_back(rt::steal_or_throw(PyObject_Vectorcall(Model::get().gate.ptr(), argv, 0, kw)));
    }
    return out;
}

// What one gate of the circuit needs during a run. mapped, cdf and weight are indexed like ops,
// and ops holds references, so the operations stay alive while their addresses are compared.
struct Position {
    nb::object gate, gate_type, decomposition, ops; // ops: list snapshot
    std::vector<nb::object> qubits;
    std::vector<std::vector<nb::object>> mapped; // per operation, built on first draw
    std::vector<double> cdf, weight;             // fast path only
};

// Operations of the decomposition are mapped once per call; an operation the
// sampler returns from elsewhere is mapped for that draw only.
const std::vector<nb::object> &mapped_gates(Position &pos, nb::handle op, std::vector<nb::object> &scratch) {
    // Operations are found by identity, not equality, which avoids running Python comparison code
    // for each draw.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pos.ops.ptr()); ++i)
        if (PyList_GET_ITEM(pos.ops.ptr(), i) == op.ptr()) {
            auto &slot = pos.mapped[(size_t) i];
            // An empty slot means the operation has not been drawn yet. Mapping on first use saves
            // work, since of the 4**k operations many may not come up.
            if (slot.empty()) slot = map_operation(op, pos.gate, pos.gate_type, pos.qubits);
            return slot;
        }
    // The returned reference points into scratch here, so it holds only until the next call that
    // is given the same scratch.
    scratch = map_operation(op, pos.gate, pos.gate_type, pos.qubits);
    return scratch;
}

// Prepares the exact arithmetic of RandomState.choice (cumsum, normalise,
// searchsorted right), so a block of random_sample draws gives the same
// indices as one choice call per gate. False when the probabilities would
// make choice refuse; the Python form then raises its own error.
bool prepare_fast(Position &pos) {
    nb::handle np = rt::numpy();
    Py_ssize_t n = PyList_GET_SIZE(pos.ops.ptr());
    nb::object c = np.attr("array")(getattr(pos.decomposition, N.coefficients), nb::arg("dtype") = "float64");
    // An override of decompose_noisy_gate may return something of another shape. The lengths must
    // match because the drawn index is used on ops, cdf and weight alike.
    if (n == 0 || rt::length(c) != n || !rt::equal(c.attr("ndim"), nb::int_(1))) return false;
    nb::object absc = np.attr("abs")(c);
    nb::object p = rt::steal_or_throw(PyNumber_TrueDivide(absc.ptr(), np.attr("sum")(absc).ptr()));
    std::vector<double> pv = rt::from_array<double>(p, "float64");
    double total = 0.0;
    for (double v : pv) {
        // The negated test also catches NaN, which appears when the coefficients are all zero and
        // the division above is 0/0.
        if (!(v >= 0.0)) return false;
        total += v;
    }
    if (std::fabs(total - 1.0) > 1e-8) return false;
    nb::object cdf = p.attr("cumsum")();
    // Dividing by the last entry makes the table end at exactly 1, so a draw from [0, 1) falls
    // inside it in spite of rounding in the running sum.
    cdf = rt::steal_or_throw(PyNumber_InPlaceTrueDivide(cdf.ptr(), nb::object(cdf[nb::int_(-1)]).ptr()));
    pos.cdf = rt::from_array<double>(cdf, "float64");
    std::vector<double> sign = rt::from_array<double>(np.attr("sign")(c), "float64");
    double overhead = rt::to_double(getattr(pos.decomposition, N.sampling_overhead));
    pos.weight.resize(sign.size());
    // The same signed weight sample_one computes per draw, worked out once per operation here.
    for (size_t i = 0; i < sign.size(); ++i) pos.weight[i] = sign[i] * overhead;
    return true;
}

// True only for a bound method whose function is the class's own and whose instance is this
// object. A subclass override, or a callable put on the instance, fails the test, so the run then
// calls that sampler instead of bypassing it.
bool is_own(nb::handle bound, nb::handle self, const rt::Immortal &original) {
    return PyMethod_Check(bound.ptr()) && PyMethod_GET_FUNCTION(bound.ptr()) == original.ptr() &&
           PyMethod_GET_SELF(bound.ptr()) == self.ptr();
}

// One PEC run with a fixed sample count. Each gate is decomposed once, then each sample draws one
// operation per gate, joins the mapped gates into a circuit, and multiplies the executor's value
// by the product of the drawn weights. The mean of those products is the estimate.
nb::object base_mitigate(nb::handle self, nb::handle circuit, nb::handle executor) {
    long long n_samples = int_attr(self, N.n_samples, "n_samples");
    need_samples(n_samples, "n_samples");
    nb::object gates = list_of(getattr(circuit, N.gates));
    Py_ssize_t n_gates = PyList_GET_SIZE(gates.ptr());

    // Sized once and not grown afterwards, so the references taken into it in the loops below stay
    // valid.
    std::vector<Position> pos((size_t) n_gates);
    double total_overhead = 1.0;
    for (Py_ssize_t i = 0; i < n_gates; ++i) {
        Position &p = pos[(size_t) i];
        p.gate = nb::borrow(PyList_GET_ITEM(gates.ptr(), i));
        p.gate_type = getattr(p.gate, N.gate_type);
        nb::object targets = list_of(getattr(p.gate, N.targets));
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(targets.ptr()); ++j)
            p.qubits.push_back(nb::borrow(PyList_GET_ITEM(targets.ptr(), j)));
        nb::object k = nb::int_((long long) p.qubits.size());
        // Called through self, so an override of the method is used. Repeated gates are decomposed
        // again, one position each.
        p.decomposition = call_method(self, N.decompose_noisy_gate, {p.gate_type.ptr(), k.ptr()});
        p.ops = list_of(getattr(p.decomposition, N.operations));
        p.mapped.resize((size_t) PyList_GET_SIZE(p.ops.ptr()));
        // Overheads multiply: gates with 1.002 and 1.0202 give about 1.0222 together. The product
        // grows exponentially with the number of gates, and the spread of the sampled values grows
        // with it.
        total_overhead *= rt::to_double(getattr(p.decomposition, N.sampling_overhead));
    }
    logger.info("Total sampling overhead: " + rt::fixed(total_overhead, 2) + "x");
    double max_overhead = rt::to_double(getattr(self, N.max_overhead));
    if (total_overhead > max_overhead)
        logger.warning("Circuit overhead " + rt::fixed(total_overhead, 2) + " exceeds max " +
                       rt::repr_float(max_overhead) + ". Results may have high variance.");

    nb::object sampler = getattr(self, N.sample_from_decomposition);
    nb::object rng = getattr(self, N.rng);
    // Both conditions are needed for equal results: the stock sampler, and a generator of exactly
    // the RandomState type, since a subclass could draw differently.
    bool fast = is_own(sampler, self, S.own_sample) && Py_IS_TYPE(rng.ptr(), (PyTypeObject *) S.random_state.ptr());
    // One position that cannot be prepared sends the whole circuit down the Python path, so the
    // two ways of drawing are not mixed within a run.
    for (Position &p : pos)
        if (fast && !prepare_fast(p)) fast = false;

    nb::object nq = getattr(circuit, N.n_qubits);
    nb::object n_draws = nb::int_((long long) n_gates);
    std::vector<nb::object> scratch;
    std::vector<double> recorded;
    // The reservation is capped at 1048576 values, so a huge sample count does not claim its
    // memory before the first executor call.
    recorded.reserve((size_t) std::min<long long>(n_samples, 1 << 20));
    for (long long s = 0; s < n_samples; ++s) {
        // Lets an interrupt such as Ctrl-C end a long run between samples.
        rt::check(PyErr_CheckSignals() == 0);
        // Each sample gets its own circuit, so an executor may keep the one it was given without
        // the next sample changing it.
        nb::object sampled = new_circuit(nq);
        nb::object list = rt::steal_or_throw(PyList_New(0));
        double total_weight = 1.0;
        if (fast && n_gates > 0) {
            // One uniform per gate, in gate order, exactly as choice would take them.
            nb::object u_obj = rng.attr("random_sample")(n_draws);
            std::vector<double> u = rt::from_array<double>(u_obj, "float64");
            if ((Py_ssize_t) u.size() != n_gates) rt::raise_runtime_error("the generator returned too few draws");
            for (Py_ssize_t i = 0; i < n_gates; ++i) {
                Position &p = pos[(size_t) i];
                // upper_bound finds the first entry greater than u, like searchsorted on the right
                // side. With a table of 0.75 and 1.0, u = 0.2 gives index 0 and u = 0.75 gives
                // index 1.
                size_t idx = (size_t) (std::upper_bound(p.cdf.begin(), p.cdf.end(), u[(size_t) i]) - p.cdf.begin());
                if (idx >= p.cdf.size()) idx = p.cdf.size() - 1;
                nb::handle op = PyList_GET_ITEM(p.ops.ptr(), (Py_ssize_t) idx);
                for (const nb::object &g : mapped_gates(p, op, scratch))
                    rt::check(PyList_Append(list.ptr(), g.ptr()) == 0);
                // Signs and overheads combine by multiplication, so two gates drawn with negative
                // weights give a positive sample weight.
                total_weight *= p.weight[idx];
            }
        } else {
            for (Py_ssize_t i = 0; i < n_gates; ++i) {
                Position &p = pos[(size_t) i];
                // The sampler may be an override, so its answer is read as a plain sequence:
                // operation first, weight second.
                nb::object drawn = rt::steal_or_throw(PyObject_CallOneArg(sampler.ptr(), p.decomposition.ptr()));
                nb::object op = rt::steal_or_throw(PySequence_GetItem(drawn.ptr(), 0));
                nb::object w = rt::steal_or_throw(PySequence_GetItem(drawn.ptr(), 1));
                for (const nb::object &g : mapped_gates(p, op, scratch))
                    rt::check(PyList_Append(list.ptr(), g.ptr()) == 0);
                total_weight *= rt::to_double(w);
            }
        }
        // The list is new for each sample, but the gate objects in it come from the per-position
        // cache and are shared between samples.
        setattr(sampled, N.gates, list);
        nb::object value = rt::steal_or_throw(PyObject_CallOneArg(executor.ptr(), sampled.ptr()));
        recorded.push_back(rt::to_double(value) * total_weight);
    }
    // Taken before the vector is moved from; its size could not be relied on afterwards.
    size_t count = recorded.size();
    nb::object arr = rt::to_numpy(std::move(recorded), {count});
    nb::handle np = rt::numpy();
    double mitigated = rt::to_double(np.attr("mean")(arr));
    // numpy divides by n by default, not n - 1: the values 1 and 3 give a variance of 1.
    double variance = rt::to_double(np.attr("var")(arr));
    // One more executor call, on the unchanged circuit, so a run calls the executor n_samples + 1
    // times.
    double raw = rt::to_double(rt::steal_or_throw(PyObject_CallOneArg(executor.ptr(), circuit.ptr())));
    logger.info("PEC: raw=" + rt::fixed(raw, 4) + ", mitigated=" + rt::fixed(mitigated, 4) +
                ", variance=" + rt::fixed(variance, 6));
    nb::dict meta;
    meta["n_gates"] = nb::int_((long long) n_gates);
    meta["noise_model"] = getattr(self, N.noise_model);
    return S.result_cls.get()(nb::float_(mitigated), nb::float_(raw), nb::float_(total_overhead), nb::int_(n_samples),
                              nb::float_(variance), meta);
}

LUMORA_ARGS(MitigateArgs, self, circuit, executor, metadata);
nb::object mitigate(Args &a) {
    using P = MitigateArgs;
    // Goes through self, so on AdaptivePEC this runs the adaptive version and an override is
    // respected.
    nb::object result = call_method(a.self(), N.mitigate_circuit, {a[P::circuit].ptr(), a[P::executor].ptr()});
    nb::handle extra = a[P::metadata];
    if (!extra.is_none() && PyDict_GET_SIZE(extra.ptr()) > 0) {
        nb::object items = rt::steal_or_throw(PyDict_Items(extra.ptr()));
        nb::object meta = getattr(result, N.metadata);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
            nb::object kv = nb::borrow(PyList_GET_ITEM(items.ptr(), i));
            // The caller's entries go in last, so a key such as n_gates replaces the value
            // recorded by the run.
            rt::check(PyObject_SetItem(meta.ptr(), PyTuple_GET_ITEM(kv.ptr(), 0), PyTuple_GET_ITEM(kv.ptr(), 1)) == 0);
        }
    }
    return result;
}

// ------------------------------------------------------------------ adaptive

LUMORA_ARGS(AdaptiveInitArgs, self, noise_model, max_overhead, initial_samples, max_samples, target_precision, seed);
nb::object adaptive_init(Args &a) {
    using P = AdaptiveInitArgs;
    need_samples(a.to_int(P::initial_samples), "initial_samples");
    // initial_samples is stored as n_samples, which is the attribute base_mitigate reads for the
    // size of its first round.
    base_init(a.self(), a[P::noise_model], a[P::max_overhead], a[P::initial_samples], a[P::seed]);
    setattr(a.self(), N.max_samples, a[P::max_samples]);
    setattr(a.self(), N.target_precision, rt::py_float(a.to_double(P::target_precision)));
    return nb::none();
}

// mitigate_circuit of both classes.
LUMORA_ARGS(CircuitArgs, self, circuit, executor);

nb::object adaptive_mitigate(Args &a) {
    nb::handle self = a.self(), circuit = a[CircuitArgs::circuit], executor = a[CircuitArgs::executor];
    // Calls the shared function directly. Going through self.mitigate_circuit would come back to
    // this function and recurse.
    nb::object result = base_mitigate(self, circuit, executor);
    long long current = int_attr(self, N.n_samples, "n_samples");
    double variance = rt::to_double(getattr(result, N.variance));
    double mean = rt::to_double(getattr(result, N.mitigated_value));
    long long max_samples = int_attr(self, N.max_samples, "max_samples");
    double target = rt::to_double(getattr(self, N.target_precision));
    // Starting at 100 with a cap of 10000, the totals run 200, 400, ..., 6400 and then 10000. If
    // the first round already meets the cap, the loop is skipped.
    while (current < max_samples) {
        // Standard error of the mean. With a variance of 0.09 that holds steady and a target of
        // 0.01, it is 0.03 at 100 samples, about 0.0106 at 800 and 0.0075 at 1600, where the loop
        // stops.
        double std_error = std::sqrt(variance / (double) current);
        if (std_error < target) {
            logger.info("Target precision reached with " + std::to_string(current) + " samples");
            break;
        }
        // Doubles the total, but takes only what is left below the cap: at 6400 of 10000 that is
        // 3600.
        long long additional = std::min(current, max_samples - current);
        setattr(self, N.n_samples, nb::int_(additional));
        nb::object more = base_mitigate(self, circuit, executor);
        // Weights each mean by its sample count: 0.9 over 100 samples and 0.8 over 100 more give
        // 0.85. It must run before current is raised.
        mean = (mean * (double) current + rt::to_double(getattr(more, N.mitigated_value)) * (double) additional) /
               (double) (current + additional);
        current += additional;
        // current already includes the new round here, so the earlier count is current -
        // additional.
        variance = (variance * (double) (current - additional) +
                    rt::to_double(getattr(more, N.variance)) * (double) additional) /
                   (double) current;
        setattr(result, N.mitigated_value, nb::float_(mean));
        if (logger.enabled(rt::Logger::DEBUG))
            logger.debug("Added " + std::to_string(additional) + " samples, total: " + std::to_string(current));
    }
    // The result object is the first round's. Its raw value, overhead and metadata stay as that
    // round set them.
    setattr(result, N.n_samples_used, nb::int_(current));
    setattr(result, N.variance, nb::float_(variance));
    return result;
}

LUMORA_ARGS(CreateArgs, noise_model, max_overhead, n_samples, adaptive, seed);
nb::object create_mitigator(Args &a) {
    using P = CreateArgs;
    if (a.to_bool(P::adaptive)) {
        long long n = a.to_int(P::n_samples);
        // n_samples becomes the cap of the adaptive run and the first round takes at most 100 of
        // it: 1000 gives 100 and 1000, while 40 gives 40 and 40. A count below 1 passes through
        // and is refused by the constructor.
        nb::object first = nb::int_(std::min<long long>(n, 100));
        return globals("AdaptivePEC")(a[P::noise_model], a[P::max_overhead], first, a[P::n_samples],
                                      nb::arg("seed") = a[P::seed]);
    }
    return globals("ProbabilisticErrorCanceller")(a[P::noise_model], a[P::max_overhead], a[P::n_samples], a[P::seed]);
}

LUMORA_ARGS(DecomposeArgs, self, gate_type, n_qubits);
LUMORA_ARGS(SampleArgs, self, decomposition);

} // namespace

LUMORA_MODULE(oddsmend, m) {
    m.attr("__doc__") = "Probabilistic error cancellation by quasi-probability sampling of circuit variants.";
    globals.bind(m);
    // Must run before the classes are used, since the functions above look attributes up through
    // these names.
    N.intern_all();

    nb::object typing = rt::import("typing");
    for (const char *n : {"Any", "Callable", "Dict", "List", "Optional", "Tuple"}) m.attr(n) = typing.attr(n);
    nb::object np = rt::import("numpy");
    m.attr("np") = np;
    m.attr("logging") = rt::import("logging");
    m.attr("logger") = logger.logger();
    S.random_state.set(np.attr("random").attr("RandomState"));
    nb::object core = rt::import("lumora.core");
    m.attr("UnifiedCircuit") = core.attr("UnifiedCircuit");
    m.attr("GateType") = core.attr("GateType");
    Model::get();

    {
        rt::ClassBuilder cb(m, "QuasiProbabilityDecomposition", {}, "Quasi-probability decomposition of a noisy gate.");
        cb.field("operations", "List[UnifiedCircuit]")
            .field("coefficients", "List[float]")
            .field("sampling_overhead", "float");
        S.qpd_cls.set(cb.build_dataclass());
    }
    {
        rt::ClassBuilder cb(m, "PECResult", {}, "Result from probabilistic error cancellation.");
        cb.field("mitigated_value", "float")
            .field("raw_value", "float")
            .field("sampling_overhead", "float")
            .field("n_samples_used", "int")
            .field("variance", "float")
            .field("metadata", "Dict[str, Any]");
        S.result_cls.set(cb.build_dataclass());
    }
    // Declared outside the block because AdaptivePEC below needs the built class as its base.
    nb::object pec;
    {
        rt::ClassBuilder cb(m, "ProbabilisticErrorCanceller", {},
                            "Probabilistic Error Cancellation (PEC) error mitigation.");
        cb.method("__init__",
                  rt::sig<PecInitArgs>({Arg("noise_model", Kind::Dict).none(),
                                        Arg("max_overhead", Kind::FloatStrict).def(10.0),
                                        Arg("n_samples", Kind::Int).def(1000), Arg("seed", Kind::Int).none()}),
                  pec_init,
                  "Configure the canceller.\n\n"
                  "noise_model is a dict with \"single_qubit_error_rate\" and \"two_qubit_error_rate\"\n"
                  "(default 0.001 and 0.01 when None or empty). A sampling overhead above max_overhead\n"
                  "is only warned about. n_samples (at least 1) is the number of sampled circuits;\n"
                  "seed seeds the canceller's own numpy RandomState.")
            .method(
                "_default_noise_model", {}, [](Args &) { return default_model(); }, "Default depolarizing noise model.")
            .method(
                "decompose_noisy_gate", rt::sig<DecomposeArgs>({Arg("gate_type"), Arg("n_qubits", Kind::Int).def(1)}),
                [](Args &a) {
                    return decompose(a.self(), a[DecomposeArgs::gate_type], a.to_int(DecomposeArgs::n_qubits));
                },
                "Decompose a noisy gate into a quasi-probability mixture of implementable operations.")
            .method(
                "sample_from_decomposition", rt::sig<SampleArgs>({Arg("decomposition")}),
                [](Args &a) { return sample_one(a.self(), a[SampleArgs::decomposition]); },
                "Sample one operation from a quasi-probability decomposition.")
            .method(
                "mitigate_circuit", rt::sig<CircuitArgs>({Arg("circuit"), Arg("executor")}),
                [](Args &a) { return base_mitigate(a.self(), a[CircuitArgs::circuit], a[CircuitArgs::executor]); },
                "Apply PEC to a circuit.")
            .method("mitigate",
                    rt::sig<MitigateArgs>({Arg("circuit"), Arg("executor"), Arg("metadata", Kind::Dict).none()}),
                    mitigate, "Apply probabilistic error cancellation.");
        pec = cb.build();
        // Read from the class dict to get the plain function, which is what is_own compares with
        // the function inside a bound method.
        S.own_sample.set(pec.attr("__dict__")["sample_from_decomposition"]);
    }
    {
        rt::ClassBuilder cb(m, "AdaptivePEC", {pec},
                            "PEC with adaptive sample size until a target precision is reached.");
        // Only construction and mitigate_circuit are replaced. Decomposition, sampling and
        // mitigate are inherited, so a change to those affects both classes.
        cb.method("__init__",
                  rt::sig<AdaptiveInitArgs>(
                      {Arg("noise_model", Kind::Dict).none(), Arg("max_overhead", Kind::FloatStrict).def(10.0),
                       Arg("initial_samples", Kind::Int).def(100), Arg("max_samples", Kind::Int).def(10000),
                       Arg("target_precision", Kind::FloatStrict).def(0.01), Arg("seed", Kind::Int).none()}),
                  adaptive_init,
                  "Configure the adaptive canceller.\n\n"
                  "noise_model, max_overhead and seed as for ProbabilisticErrorCanceller. The first\n"
                  "round samples initial_samples (at least 1) circuits; each further round doubles the\n"
                  "total, up to max_samples, until the standard error falls below target_precision.")
            .method("mitigate_circuit", rt::sig<CircuitArgs>({Arg("circuit"), Arg("executor")}), adaptive_mitigate,
                    "Apply PEC with adaptive sampling.");
        cb.build();
    }
    rt::def(
        m, "create_pec_mitigator",
        rt::sig<CreateArgs>({Arg("noise_model", Kind::Dict).none(), Arg("max_overhead", Kind::FloatStrict).def(10.0),
                             Arg("n_samples", Kind::Int).def(1000), Arg("adaptive", Kind::Bool).def(false),
                             Arg("seed", Kind::Int).none()}),
        create_mitigator, "Factory function to create PEC mitigator.");
}
