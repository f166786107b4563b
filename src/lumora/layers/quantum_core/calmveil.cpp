// Quantum dropout and regularisation of a training circuit record.
#include <lumora/runtime/runtime.hpp>

#include <cmath>
#include <string>

namespace rt = lumora::rt;
namespace nb = nanobind;
using rt::Arg;
using rt::Args;
using rt::Kind;
using rt::optional_attr;
using rt::truthy;
using namespace nb::literals;

namespace {

// Thins out circuit records at random for training and leaves them untouched otherwise.
// QuantumRegularization runs the apply_dropout of its dropout object first and then, for a
// positive penalty, removes part of the remaining entangling gates; apply_calmveil builds both
// objects and runs them in one call. Both stages edit a copy of the circuit and note what they did
// in its metadata. They rest on one rule for finding a gate's qubits, and the helper steps are
// called through the instance, so a Python subclass can replace them.
const char *kModuleName = "lumora.layers.quantum_core.calmveil";

// Python's logging returns the same logger for the same name, so fetching it on each use costs a
// lookup but needs no C++ global holding a Python object.
nb::object logger() { return nb::module_::import_("logging").attr("getLogger")(kModuleName); }

LUMORA_NAMES(qubit_dropout_rate, basis_dropout_rate, gate_dropout_rate, dropout, entanglement_penalty,
             measurement_penalty, _get_gate_qubits, _is_two_qubit_gate, _apply_qubit_dropout, _apply_gate_dropout,
             _apply_basis_dropout, _sparsify_entanglement, apply_dropout, regularize_circuit, n_qubits, gates,
             measurement_bases, metadata, copy, tolist);

// Sizes above this would only exhaust memory (a set of every qubit index).
constexpr long long kMaxQubits = 1LL << 26;

// Qubits of a gate in any of its accepted forms.
nb::object gate_qubits(nb::handle gate) {
    // The forms are tried in a fixed order and the first match wins: a qubits attribute, a target
    // attribute, a dict, then a list or tuple. An object with both attributes is therefore judged
    // by qubits alone.
    nb::object q = optional_attr(gate, "qubits");
    if (q.is_valid()) {
        // Only an exact list is accepted, so a tuple or a list subclass raises TypeError; None is
        // passed through as it is.
        if (!q.is_none() && !PyList_CheckExact(q.ptr())) {
            PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "list", Py_TYPE(q.ptr())->tp_name);
            throw nb::python_error();
        }
        return q;
    }
    nb::object t = optional_attr(gate, "target");
    if (t.is_valid()) {
        nb::list out;
        out.append(t);
        return out;
    }
    if (PyDict_Check(gate.ptr())) {
        // The IonQ JSON form names its qubits under these keys.
        nb::list out;
        nb::object d = nb::borrow(gate);
        // The keys add up instead of excluding each other, and the result follows this key order:
        // {"control": 0, "target": 1} gives [1, 0]. Repeated qubits are not merged, so they count
        // twice in the length tests that decide whether a gate is multi-qubit.
        for (const char *key : {"qubits", "targets", "target", "controls", "control"}) {
            nb::object k = nb::str(key);
            PyObject *v = PyDict_GetItemWithError(d.ptr(), k.ptr());
            // A null result means either a missing key or a failed lookup, and only the pending
            // Python error tells them apart.
            if (!v) {
                if (PyErr_Occurred()) throw nb::python_error();
                continue;
            }
            // The dict lookup returns a borrowed reference; taking ownership keeps the value alive
            // whatever happens to the dict.
            nb::object val = nb::borrow(v);
            if (PyList_Check(val.ptr()) || PyTuple_Check(val.ptr())) {
                nb::object snap = nb::steal(rt::check(PySequence_List(val.ptr())));
                for (nb::handle e : snap) out.append(e);
            } else {
                out.append(val);
            }
        }
        return out;
    }
    // In the sequence form the element at index 1 holds the qubits: ("cx", [0, 1]) gives [0, 1]
    // and ("h", 0) gives [0].
    if ((PyList_Check(gate.ptr()) || PyTuple_Check(gate.ptr())) && PySequence_Size(gate.ptr()) > 1) {
        nb::object e = nb::steal(rt::check(PySequence_GetItem(gate.ptr(), 1)));
        if (PyList_Check(e.ptr()) || PyTuple_Check(e.ptr())) return e;
        nb::list out;
        out.append(e);
        return out;
    }
    // A gate of no known form has no qubits. It then touches no dropped qubit and is not
    // multi-qubit, so with the stock helpers both stages keep it.
    return nb::list();
}

// Rates are read from the attributes at each use, so one assigned after construction takes effect
// in the next pass.
double rate_attr(nb::handle self, const rt::Immortal &name) { return rt::to_double(rt::getattr(self, name)); }

void check_rate(double v, const char *name) {
    // The test is written as a negation so that NaN, which fails both comparisons, is rejected
    // too.
    if (!(v >= 0.0 && v <= 1.0)) {
        std::string msg = std::string(name) + " must be in [0, 1], got " + rt::repr_float(v);
        throw nb::value_error(msg.c_str());
    }
}

// ---- QuantumCircuit ----
nb::object circuit_copy(Args &a) { return nb::module_::import_("copy").attr("deepcopy")(a.self()); }

// ---- QuantumDropout ----
LUMORA_ARGS(DropoutInitArgs, self, qubit_dropout_rate, basis_dropout_rate, gate_dropout_rate);
nb::object dropout_init(Args &a) {
    using P = DropoutInitArgs;
    double q = a.to_double(P::qubit_dropout_rate), b = a.to_double(P::basis_dropout_rate),
           g = a.to_double(P::gate_dropout_rate);
    // All three rates are checked before the first attribute is set, so a ValueError leaves the
    // instance without half of its settings.
    check_rate(q, "qubit_dropout_rate");
    check_rate(b, "basis_dropout_rate");
    check_rate(g, "gate_dropout_rate");
    nb::handle self = a.self();
    rt::setattr(self, N.qubit_dropout_rate, a[P::qubit_dropout_rate]);
    rt::setattr(self, N.basis_dropout_rate, a[P::basis_dropout_rate]);
    rt::setattr(self, N.gate_dropout_rate, a[P::gate_dropout_rate]);
    std::string msg = "Initialized QuantumDropout: qubit=" + rt::repr_float(q) + ", basis=" + rt::repr_float(b) +
                      ", gate=" + rt::repr_float(g);
    logger().attr("info")(msg);
    return nb::none();
}

LUMORA_ARGS(QubitDropoutArgs, self, n_qubits);
nb::object qubit_dropout(Args &a) {
    long long n = a.to_int(QubitDropoutArgs::n_qubits);
    // The limit comes before the loop below, which creates one Python integer per qubit.
    if (n > kMaxQubits) throw nb::value_error("n_qubits is too large for qubit dropout");
    double rate = rate_attr(a.self(), N.qubit_dropout_rate);
    nb::set kept;
    for (long long i = 0; i < n; ++i) kept.add(nb::int_(i));
    nb::set dropped;
    // The number dropped is fixed by truncation and only the choice of qubits is random: 10 qubits
    // at rate 0.25 lose 2, while 5 at rate 0.1 lose none. At rate 1.0, 4 qubits would lose 4,
    // which the next line lowers to 3. A count of zero or less gives two empty sets.
    long long n_drop = n > 0 ? (long long) ((double) n * rate) : 0;
    if (n > 0 && n_drop > n - 1) n_drop = n - 1; // at least one qubit always survives
    if (n_drop > 0 && n_drop < n) {
        // Drawing without replacement gives distinct indices, so exactly n_drop qubits move from
        // one set to the other. When nothing is to be dropped, no draw is made and the generator
        // does not advance.
        nb::object drawn = rt::numpy_random().attr("choice")(nb::int_(n), "size"_a = n_drop, "replace"_a = false);
        nb::object values = rt::call_method(drawn, N.tolist);
        for (nb::handle v : values) {
            dropped.add(v);
            kept.discard(v);
        }
    }
    return nb::make_tuple(kept, dropped);
}

bool touches_dropped(nb::handle qubits, nb::handle dropped) {
    nb::object it = nb::steal(rt::check(PyObject_GetIter(qubits.ptr())));
    // The first hit ends the scan. PyIter_Next returns null both at the end and on failure, which
    // is why the error state is checked after the loop.
    while (PyObject *q = PyIter_Next(it.ptr())) {
        nb::object item = nb::steal(q);
        int hit = PySet_Contains(dropped.ptr(), item.ptr());
        // A negative result means the membership test itself raised, for example because the qubit
        // is unhashable.
        if (hit < 0) throw nb::python_error();
        if (hit) return true;
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return false;
}

LUMORA_ARGS(GateDropoutArgs, self, gates, dropped_qubits);
nb::object gate_dropout(Args &a) {
    nb::handle self = a.self();
    // The loop calls back into Python methods, which could alter the caller's list, so it walks a
    // snapshot.
    nb::object gates = rt::snapshot(a[GateDropoutArgs::gates]);
    nb::handle dropped = a[GateDropoutArgs::dropped_qubits];
    nb::object random = rt::numpy_random().attr("random");
    double rate = rate_attr(self, N.gate_dropout_rate);
    nb::list kept;
    for (nb::handle gate : gates) {
        nb::object qubits = rt::call_method(self, N._get_gate_qubits, {gate.ptr()});
        // A gate is lost if even one of its qubits was dropped. This test comes before the random
        // draw, so such gates use up no random number; changing the order would change the results
        // for a given seed.
        if (touches_dropped(qubits, dropped)) continue;
        if (truthy(rt::call_method(self, N._is_two_qubit_gate, {gate.ptr()}))) {
            double u = rt::to_double(random());
            // The draw lies in [0, 1), so rate 0 keeps each multi-qubit gate and rate 1 removes
            // each one. Gates on a single qubit are spared this test.
            if (u < rate) continue;
        }
        kept.append(gate);
    }
    return kept;
}

LUMORA_ARGS(BasisDropoutArgs, self, measurement_bases);
nb::object basis_dropout(Args &a) {
    nb::handle bases = a[BasisDropoutArgs::measurement_bases];
    // PyList_GET_SIZE does no type check, so this relies on the argument being declared as a list
    // in the method table.
    Py_ssize_t n = PyList_GET_SIZE(bases.ptr());
    if (n <= 1) return nb::borrow(bases);
    double rate = rate_attr(a.self(), N.basis_dropout_rate);
    // Truncation applies here as well: 5 bases at 0.2 lose 1, and 4 bases at 0.2 lose none because
    // 0.8 becomes 0. At rate 1.0, 3 bases are limited to losing 2.
    long long n_drop = (long long) ((double) n * rate);
    if (n_drop > n - 1) n_drop = n - 1; // at least one basis always survives
    // With nothing to drop the same list object is returned, not a copy.
    if (!(n_drop > 0 && n_drop < n)) return nb::borrow(bases);
    long long n_keep = std::max<long long>(n - n_drop, 1);
    nb::object snap = rt::snapshot(bases);
    // The draw picks the bases to keep, not those to drop, and the result follows the order drawn.
    nb::object idx =
        rt::numpy_random().attr("choice")(nb::int_(n), "size"_a = n_keep, "replace"_a = false).attr("tolist")();
    nb::list out;
    for (nb::handle i : idx) {
        Py_ssize_t k = nb::cast<Py_ssize_t>(i);
        // PyList_GET_ITEM performs no bounds check, so the index must be proven valid first.
        if (k < 0 || k >= PyList_GET_SIZE(snap.ptr())) throw nb::index_error("basis index out of range");
        out.append(nb::borrow(PyList_GET_ITEM(snap.ptr(), k)));
    }
    return out;
}

LUMORA_ARGS(GateArgs, self, gate);
nb::object get_qubits_method(Args &a) { return gate_qubits(a[GateArgs::gate]); }

nb::object is_two_qubit(Args &a) {
    nb::object q = rt::call_method(a.self(), N._get_gate_qubits, {a[GateArgs::gate].ptr()});
    // Despite its name the test also holds for gates on three or more qubits.
    return nb::bool_(rt::length(q) >= 2);
}

LUMORA_ARGS(TrainingArgs, self, circuit, training);
nb::object apply_dropout(Args &a) {
    nb::handle self = a.self(), circuit = a[TrainingArgs::circuit];
    // Outside training the caller gets its own object back, so a later change to the result also
    // changes the input.
    if (!a.to_bool(TrainingArgs::training)) return nb::borrow(circuit);
    nb::object result = rt::call_method(circuit, N.copy);
    // The dropped set must exist before the gates are filtered, since gate dropout removes what
    // touches it. The result keeps its n_qubits and the surviving gates keep their qubit numbers;
    // the loss shows only in the metadata.
    nb::object pair = rt::call_method(self, N._apply_qubit_dropout, {rt::getattr(circuit, N.n_qubits).ptr()});
    nb::object kept_q = pair[0], dropped_q = pair[1];
    // The result is built from the copy's own objects, so it shares nothing with the input.
    nb::object gates_in = rt::getattr(circuit, N.gates);
    nb::object kept_gates =
        rt::call_method(self, N._apply_gate_dropout, {rt::getattr(result, N.gates).ptr(), dropped_q.ptr()});
    rt::setattr(result, N.gates, kept_gates);
    nb::object bases_in = rt::getattr(circuit, N.measurement_bases);
    nb::object kept_bases =
        rt::call_method(self, N._apply_basis_dropout, {rt::getattr(result, N.measurement_bases).ptr()});
    rt::setattr(result, N.measurement_bases, kept_bases);
    // Copying the metadata once more keeps the marks out of the input even when a circuit type's
    // own copy() shares that mapping.
    nb::object meta = rt::call_method(rt::getattr(result, N.metadata), N.copy);
    meta["quantum_dropout_applied"] = nb::bool_(true);
    meta["qubits_dropped"] = nb::int_(rt::length(dropped_q));
    Py_ssize_t gates_before = rt::length(gates_in), gates_after = rt::length(kept_gates);
    meta["gates_before"] = nb::int_(gates_before);
    meta["gates_after"] = nb::int_(gates_after);
    rt::setattr(result, N.metadata, meta);
    nb::object log = logger();
    // The message is put together only when debug output is enabled, which spares the string work
    // on ordinary passes.
    if (truthy(log.attr("isEnabledFor")(10))) {
        std::string msg = "Applied quantum dropout: qubits: " + rt::str(rt::getattr(circuit, N.n_qubits)) + " \u2192 " +
                          std::to_string(rt::length(kept_q)) + ", gates: " + std::to_string(gates_before) + " \u2192 " +
                          std::to_string(gates_after) + ", bases: " + std::to_string(rt::length(bases_in)) +
                          " \u2192 " + std::to_string(rt::length(kept_bases));
        log.attr("debug")(msg);
    }
    return result;
}

// ---- QuantumRegularization ----
LUMORA_ARGS(RegInitArgs, self, dropout, entanglement_penalty, measurement_penalty);
nb::object reg_init(Args &a) {
    using P = RegInitArgs;
    nb::handle self = a.self();
    double pen = a.to_double(P::entanglement_penalty);
    // As in check_rate, the negated form also rejects NaN. The check precedes the creation of a
    // default dropout object and the first attribute write.
    if (!(pen >= 0.0 && pen <= 1.0)) {
        std::string msg = "entanglement_penalty must be in [0, 1], got " + rt::repr_float(pen);
        throw nb::value_error(msg.c_str());
    }
    nb::object dropout = nb::borrow(a[P::dropout]);
    // Truthiness decides here, so other false values besides None also lead to a new
    // QuantumDropout with its default rates.
    if (!truthy(dropout)) {
        nb::object mod = nb::module_::import_(kModuleName);
        dropout = mod.attr("QuantumDropout")();
    }
    rt::setattr(self, N.dropout, dropout);
    rt::setattr(self, N.entanglement_penalty, a[P::entanglement_penalty]);
    rt::setattr(self, N.measurement_penalty, a[P::measurement_penalty]);
    logger().attr("info")("Initialized QuantumRegularization: entanglement_penalty=" + rt::repr_float(pen));
    return nb::none();
}

nb::object regularize(Args &a) {
    nb::handle self = a.self(), circuit = a[TrainingArgs::circuit];
    if (!a.to_bool(TrainingArgs::training)) return nb::borrow(circuit);
    // Dropout goes first, so the penalty applies to the entangling gates that survived it. A
    // custom dropout object must offer apply_dropout taking the circuit and a training keyword.
    nb::object regularized = rt::getattr(rt::getattr(self, N.dropout), N.apply_dropout)(circuit, "training"_a = true);
    nb::object pen = rt::getattr(self, N.entanglement_penalty);
    if (rt::compare(pen, nb::int_(0), Py_GT))
        regularized = rt::call_method(self, N._sparsify_entanglement, {regularized.ptr()});
    return regularized;
}

LUMORA_ARGS(CircuitArgs, self, circuit);
nb::object sparsify(Args &a) {
    nb::handle self = a.self(), circuit = a[CircuitArgs::circuit];
    // Classify the copy's gates so the result holds none of the input's objects.
    nb::object sparse = rt::call_method(circuit, N.copy);
    nb::object gates = rt::snapshot(rt::getattr(sparse, N.gates));
    Py_ssize_t n = PyList_GET_SIZE(gates.ptr());
    // Marking gates by position lets the loop that builds the result reuse this classification, so
    // the qubit lookup runs once per gate.
    std::vector<char> entangling((size_t) n, 0);
    Py_ssize_t n_ent = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object g = nb::borrow(PyList_GET_ITEM(gates.ptr(), i));
        nb::object q = rt::call_method(self, N._get_gate_qubits, {g.ptr()});
        if (rt::length(q) >= 2) {
            entangling[(size_t) i] = 1;
            ++n_ent;
        }
    }
    double pen = rt::to_double(rt::getattr(self, N.entanglement_penalty));
    double prod = (double) n_ent * (1.0 - pen);
    // NaN and infinity must be caught before the conversion below, because casting either to an
    // integer is undefined in C++.
    if (std::isnan(prod)) throw nb::value_error("cannot convert float NaN to integer");
    if (std::isinf(prod)) {
        PyErr_SetString(PyExc_OverflowError, "cannot convert float infinity to integer");
        throw nb::python_error();
    }
    // The number kept is rounded down: 10 entangling gates at penalty 0.25 give 7.5 and keep 7. A
    // lone entangling gate at penalty 0.1 gives 0.9, keeps 0 and is removed.
    long long target = (long long) prod;
    // This covers a circuit without entangling gates, as 0 <= 0. It returns the argument itself
    // and discards the copy, so no metadata mark is added.
    if (n_ent <= target) return nb::borrow(circuit);
    // The drawn numbers are ranks among the entangling gates, from 0 to n_ent - 1, not positions
    // in the gate list.
    nb::object idx =
        rt::numpy_random().attr("choice")(nb::int_(n_ent), "size"_a = target, "replace"_a = false).attr("tolist")();
    std::vector<char> keep((size_t) n_ent, 0);
    for (nb::handle i : idx) {
        long long k = nb::cast<long long>(i);
        if (k >= 0 && k < n_ent) keep[(size_t) k] = 1;
    }
    // Unchosen entangling gates are removed where they stand; the gate order is kept.
    nb::list out;
    Py_ssize_t e = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Short-circuiting advances e only on entangling gates, which keeps it in step with those
        // ranks. For gates h, cx, h, cz with rank 1 drawn, cx has rank 0 and is skipped, cz has
        // rank 1 and stays, and the result is h, h, cz.
        if (entangling[(size_t) i] && !keep[(size_t) e++]) continue;
        out.append(nb::borrow(PyList_GET_ITEM(gates.ptr(), i)));
    }
    rt::setattr(sparse, N.gates, out);
    // Marks left by the dropout stage are carried along; its gates_after still counts the gates
    // before this step.
    nb::object meta = rt::call_method(rt::getattr(sparse, N.metadata), N.copy);
    meta["entanglement_sparsified"] = nb::bool_(true);
    meta["entangling_gates_before"] = nb::int_(n_ent);
    meta["entangling_gates_after"] = nb::int_(target);
    rt::setattr(sparse, N.metadata, meta);
    nb::object log = logger();
    if (truthy(log.attr("isEnabledFor")(10))) {
        nb::object pct = nb::str("{:.0f}").attr("format")(nb::float_(pen * 100.0));
        std::string msg = "Sparsified entanglement: " + std::to_string(n_ent) + " \u2192 " + std::to_string(target) +
                          " gates (" + rt::str(pct) + "% reduction)";
        log.attr("debug")(msg);
    }
    return sparse;
}

LUMORA_ARGS(ApplyArgs, circuit, training, qubit_dropout, basis_dropout, gate_dropout, entanglement_penalty);
nb::object apply_calmveil(Args &a) {
    using P = ApplyArgs;
    nb::object mod = nb::module_::import_(kModuleName);
    // Fresh objects are built on each call, so the rates and the penalty are validated even when
    // training is false.
    nb::object dropout = mod.attr("QuantumDropout")("qubit_dropout_rate"_a = a[P::qubit_dropout],
                                                    "basis_dropout_rate"_a = a[P::basis_dropout],
                                                    "gate_dropout_rate"_a = a[P::gate_dropout]);
    nb::object reg =
        mod.attr("QuantumRegularization")("dropout"_a = dropout, "entanglement_penalty"_a = a[P::entanglement_penalty]);
    // The flag is passed on instead of being tested here, which leaves regularize_circuit to
    // return the untouched circuit outside training.
    return rt::getattr(reg, N.regularize_circuit)(a[P::circuit], "training"_a = nb::bool_(a.to_bool(P::training)));
}

} // namespace

LUMORA_MODULE(calmveil, m) {
    m.attr("__doc__") = "Quantum dropout and regularisation for circuits used in training.";
    // This runs at import, before a method that reads N can be called.
    N.intern_all();
    m.attr("logger") = logger();

    // Both stages depend on copy() being deep: they hand the copy's gates on to the result, which
    // would otherwise share them with the input.
    rt::ClassBuilder qc(m, "QuantumCircuit", {}, "A circuit record: qubit count, gates, measurement bases, metadata.");
    qc.field("n_qubits", "int")
        .field("gates", "List")
        .field("measurement_bases", "List[str]")
        .field("metadata", "dict")
        .method("copy", {}, circuit_copy, "A deep copy of the whole record.");
    qc.build_dataclass();

    rt::ClassBuilder qd(m, "QuantumDropout", {}, "Random removal of qubits, multi-qubit gates and measurement bases.");
    qd.method("__init__",
              rt::sig<DropoutInitArgs>({Arg("qubit_dropout_rate", Kind::Float).def(0.1),
                                        Arg("basis_dropout_rate", Kind::Float).def(0.2),
                                        Arg("gate_dropout_rate", Kind::Float).def(0.1)}),
              dropout_init,
              "Dropout with three rates in [0, 1] (ValueError otherwise): the share of qubits dropped\n"
              "(one always survives) with every gate on them, the chance to drop each multi-qubit gate,\n"
              "and the share of measurement bases dropped. Draws come from NumPy's global generator.")
        .method("apply_dropout", rt::sig<TrainingArgs>({Arg("circuit"), Arg("training", Kind::Bool).def(true)}),
                apply_dropout, "A dropped-out copy of the circuit when training, else the circuit itself.")
        .method("_apply_qubit_dropout", rt::sig<QubitDropoutArgs>({Arg("n_qubits", Kind::Int)}), qubit_dropout,
                "(kept qubits, dropped qubits) as two sets.")
        .method("_apply_gate_dropout",
                rt::sig<GateDropoutArgs>({Arg("gates", Kind::List), Arg("dropped_qubits", Kind::Set)}), gate_dropout,
                "The gates that survive dropped qubits and multi-qubit gate dropout.")
        .method("_apply_basis_dropout", rt::sig<BasisDropoutArgs>({Arg("measurement_bases", Kind::List)}),
                basis_dropout, "The measurement bases that survive basis dropout.")
        .method("_get_gate_qubits", rt::sig<GateArgs>({Arg("gate")}), get_qubits_method, "The qubits a gate acts on.")
        .method("_is_two_qubit_gate", rt::sig<GateArgs>({Arg("gate")}), is_two_qubit,
                "Whether a gate acts on two or more qubits.");
    qd.build();

    rt::ClassBuilder qr(m, "QuantumRegularization", {}, "Dropout followed by entanglement sparsification.");
    // This class carries its own _get_gate_qubits because sparsify calls it on self, not on the
    // dropout object.
    qr.method("__init__",
              rt::sig<RegInitArgs>({Arg("dropout").none(), Arg("entanglement_penalty", Kind::Float).def(0.0),
                                    Arg("measurement_penalty", Kind::Float).def(0.0)}),
              reg_init,
              "Regularisation by `dropout` (a new QuantumDropout when None) and, when entanglement_penalty\n"
              "(in [0, 1]) is above 0, removal of that share of the entangling gates. measurement_penalty\n"
              "is kept for the configuration.")
        .method("regularize_circuit", rt::sig<TrainingArgs>({Arg("circuit"), Arg("training", Kind::Bool).def(true)}),
                regularize, "The regularised circuit when training, else the circuit itself.")
        .method("_sparsify_entanglement", rt::sig<CircuitArgs>({Arg("circuit")}), sparsify,
                "A copy with a share of the entangling gates removed at random.")
        .method("_get_gate_qubits", rt::sig<GateArgs>({Arg("gate")}), get_qubits_method, "The qubits a gate acts on.");
    qr.build();

    // The three dropout defaults equal those of the QuantumDropout constructor and should change
    // together with them. With the default penalty of 0.0 only dropout takes place.
    rt::def(m, "apply_calmveil",
            rt::sig<ApplyArgs>({Arg("circuit"), Arg("training", Kind::Bool).def(true),
                                Arg("qubit_dropout", Kind::Float).def(0.1), Arg("basis_dropout", Kind::Float).def(0.2),
                                Arg("gate_dropout", Kind::Float).def(0.1),
                                Arg("entanglement_penalty", Kind::Float).def(0.0)}),
            apply_calmveil, "Apply dropout and entanglement sparsification to a circuit in one call.");
}
