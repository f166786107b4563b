// Strategy-driven peephole optimiser for UnifiedCircuit: gate cancellation,
// rotation merging, the H-CNOT-H pattern and commutation sweeps, with before/after
// metrics. Importing the module attaches UnifiedCircuit.optimize.
#include <lumora/circuit/gates.hpp>
#include <lumora/circuit/rewrite.hpp>
#include <lumora/runtime/runtime.hpp>

#include <algorithm>
#include <vector>

namespace rt = lumora::rt;
namespace nb = nanobind;
using lumora::circuit::GateKind;
using lumora::circuit::kind_index;
using lumora::circuit::Model;
using rt::Arg;
using rt::Args;
using rt::call_method;
using rt::equal;
using rt::getattr;
using rt::Kind;
using rt::kwnames;
using rt::setattr;
using rt::truthy;

namespace {

// _commute_gates repeats its sweep while a sweep exchanged a pair, but never
// more than this: two commuting neighbours are exchanged again on every sweep,
// so "until nothing changes" would not end.
constexpr int kMaxCommuteSweeps = 10;

// The pass names are listed here because passes are called through Python attribute lookup, not as
// C++ functions. That is what lets a subclass of CircuitOptimizer override a single pass.
LUMORA_NAMES(gates, n_qubits, parameters, _metadata, depth, copy, gate_type, targets, controls, name, angle, strategy,
             target_backend, metrics, add_gate, optimize, _auto_select_strategy, _basic_optimization,
             _apply_gate_patterns, _commute_gates, _aggressive_optimization, _ionq_native_optimization,
             _depth_optimization, _parallelize_gates, _gate_count_optimization, _gates_cancel, _try_merge_rotations,
             _can_commute, get_metrics, lower);

// Filled once while the module is imported. The passes rely on these values, so each must be set
// before a circuit is optimised.
struct State {
    rt::Immortal optimizer_cls, metrics_cls, deepcopy;
    // The optimiser's own pair tests, to see whether a subclass replaced them.
    rt::Immortal own_gates_cancel, own_try_merge, own_can_commute;
    rt::Globals globals;
};
State S;

bool kind_in(int k, std::initializer_list<GateKind> set) {
    for (GateKind g : set)
        if (k == (int) g) return true;
    return false;
}
// Gates that undo themselves, so two equal ones in a row amount to nothing. S and T are absent
// because they do not: S applied twice is Z.
bool is_self_inverse(int k) {
    return kind_in(k, {GateKind::H, GateKind::X, GateKind::Y, GateKind::Z, GateKind::CNOT, GateKind::SWAP});
}
// Two rotations about the same axis add their angles, which is what try_merge_rotations relies on.
bool is_rotation(int k) { return kind_in(k, {GateKind::RX, GateKind::RY, GateKind::RZ}); }
// These gates are diagonal in the computational basis, so two of them on the same qubits can be
// exchanged.
bool is_z_gate(int k) { return kind_in(k, {GateKind::Z, GateKind::RZ, GateKind::S, GateKind::T}); }

// None, an empty list and an empty tuple all mean uncontrolled. Any other object counts as having
// controls, even an empty one of another type, so the passes treat it with caution.
bool no_controls(nb::handle c) {
    if (c.is_none()) return true;
    if (PyList_Check(c.ptr())) return PyList_GET_SIZE(c.ptr()) == 0;
    if (PyTuple_Check(c.ptr())) return PyTuple_GET_SIZE(c.ptr()) == 0;
    return false;
}
// Two gates are only ever paired when they have the same controls (None and an
// empty list alike): a controlled X does not cancel a plain X.
bool same_controls(nb::handle g1, nb::handle g2) {
    nb::object c1 = getattr(g1, N.controls), c2 = getattr(g2, N.controls);
    bool e1 = no_controls(c1), e2 = no_controls(c2);
    if (e1 || e2) return e1 && e2;
    // This is list equality, so order counts: [0, 1] and [1, 0] are taken as different controls
    // and the pair is left alone.
    return equal(c1, c2);
}

// The new circuit every pass builds: same qubit count, a shallow copy of the
// registry, and a copy of the source's metadata.
nb::object new_result(nb::handle circuit) {
    static PyObject *kw = kwnames({"n_qubits"});
    nb::object n = getattr(circuit, N.n_qubits);
    PyObject *argv[] = {n.ptr()};
    // With a positional count of 0 and one name in kw, the value in argv is passed as a keyword
    // argument. The other vectorcalls with a static kw work in the same way: values and names must
    // be in the same order.
    nb::object result = rt::steal_or_throw(PyObject_Vectorcall(Model::get().circuit.ptr(), argv, 0, kw));
    setattr(result, N.parameters, call_method(getattr(circuit, N.parameters), N.copy));
    // Metadata is optional on the source. The deep copy keeps nested values apart, so editing them
    // on the result does not alter the input circuit.
    nb::object meta = rt::optional_attr(circuit, "_metadata");
    if (meta.is_valid()) setattr(result, N._metadata, S.deepcopy.get()(meta));
    return result;
}

using lumora::rewrite::append;
using lumora::rewrite::gate_list;

// A bound pair test of the optimiser; `fast` when it is the optimiser's own, so
// the C++ body can run without a Python call per pair.
struct PairTest {
    // Looked up once per pass, so a method replaced while the pass runs is not noticed until the
    // next one.
    nb::object bound;
    bool fast;
    PairTest(nb::handle self, const rt::Immortal &name, const rt::Immortal &original) {
        bound = getattr(self, name);
        // The shortcut needs a bound method over the very function object saved at import, bound
        // to this same optimiser. A subclass override, an instance attribute or a patched class
        // method fails the test and is called through Python.
        fast = PyMethod_Check(bound.ptr()) && PyMethod_GET_FUNCTION(bound.ptr()) == original.ptr() &&
               PyMethod_GET_SELF(bound.ptr()) == self.ptr();
    }
    nb::object call(nb::handle a, nb::handle b) const {
        PyObject *argv[] = {a.ptr(), b.ptr()};
        return rt::steal_or_throw(PyObject_Vectorcall(bound.ptr(), argv, 2, nullptr));
    }
};

// ------------------------------------------------------------------ pair tests

bool gates_cancel(nb::handle g1, nb::handle g2) {
    // Targets are compared in order, so CNOT on [0, 1] followed by CNOT on [1, 0] does not cancel;
    // control and target have changed places there.
    if (!equal(getattr(g1, N.targets), getattr(g2, N.targets))) return false;
    int k1 = kind_index(getattr(g1, N.gate_type));
    int k2 = kind_index(getattr(g2, N.gate_type));
    // The sign test comes first because two types with a negative index would otherwise look like
    // the same kind.
    if (k1 < 0 || k1 != k2 || !is_self_inverse(k1)) return false;
    return same_controls(g1, g2);
}

// Returns a new gate, or an invalid object when the pair does not merge.
nb::object try_merge_rotations(nb::handle g1, nb::handle g2) {
    nb::object gt = getattr(g1, N.gate_type);
    int k1 = kind_index(gt);
    int k2 = kind_index(getattr(g2, N.gate_type));
    nb::object targets = getattr(g1, N.targets);
    if (k1 < 0 || k1 != k2 || !equal(targets, getattr(g2, N.targets))) return {};
    if (!is_rotation(k1)) return {};
    nb::object p1 = getattr(g1, N.parameters), p2 = getattr(g2, N.parameters);
    if (p1.is_none() || p2.is_none()) return {};
    auto angle = [](nb::handle p) -> nb::object {
        if (PyDict_Check(p.ptr())) {
            PyObject *v = PyDict_GetItemWithError(p.ptr(), N.angle.ptr());
            // A null result means either a missing key or an error raised while hashing or
            // comparing, so the error state decides which. A found value is a borrowed reference,
            // hence nb::borrow below.
            if (!v && PyErr_Occurred()) throw nb::python_error();
            return v ? nb::borrow(v) : nb::none();
        }
        // Other mapping types are read through get, which gives the same None for a missing angle.
        return p.attr("get")(nb::handle(N.angle.get()));
    };
    nb::object a1 = angle(p1), a2 = angle(p2);
    // Only ints and floats, subclasses included, are added. A symbolic or missing angle leaves the
    // pair as it is.
    auto is_number = [](nb::handle a) { return PyLong_Check(a.ptr()) || PyFloat_Check(a.ptr()); };
    if (!is_number(a1) || !is_number(a2)) return {};
    if (!same_controls(g1, g2)) return {};

    // The merged gate keeps the first gate's other parameters, controls and name.
    nb::object params = rt::steal_or_throw(PyObject_CallOneArg((PyObject *) &PyDict_Type, p1.ptr()));
    nb::object sum = rt::steal_or_throw(PyNumber_Add(a1.ptr(), a2.ptr()));
    rt::check(PyDict_SetItem(params.ptr(), N.angle.ptr(), sum.ptr()) == 0);
    nb::object controls = getattr(g1, N.controls), name = getattr(g1, N.name);
    return lumora::rewrite::build_gate(Model::get().gate.get(), gt, targets, controls, params, name);
}

// Qubits of a gate for the commutation test: its targets, joined with its
// controls when they are truthy. Plain ints are kept in C++; anything else falls
// back to a Python set so the comparison keeps Python's semantics.
struct QubitSet {
    std::vector<long long> q; // sorted, unique
    nb::object py;            // set, when some qubit is not a machine int
    bool z = false;
};

// Appends the qubits to out and returns false when one is not an int or does not fit a long long.
// In that case out may be partly filled, so the caller has to clear it.
bool collect_ints(nb::handle seq, std::vector<long long> &out) {
    nb::object it = rt::steal_or_throw(PyObject_GetIter(seq.ptr()));
    bool ok = true;
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object q = nb::steal(raw);
        // After a misfit the remaining elements are still walked, so an error raised later by the
        // iterator is reported and not lost.
        if (!ok) continue;
        int overflow = 0;
        // On overflow the call returns -1, which could pass for a value, so the separate flag is
        // what decides.
        long long v = PyLong_Check(raw) ? PyLong_AsLongLongAndOverflow(raw, &overflow) : 0;
        if (!PyLong_Check(raw) || overflow) ok = false;
        else out.push_back(v);
    }
    // PyIter_Next returns null both at the end and on an error; only the error state tells them
    // apart.
    if (PyErr_Occurred()) throw nb::python_error();
    return ok;
}

QubitSet qubit_set(nb::handle g) {
    QubitSet s;
    nb::object targets = getattr(g, N.targets), controls = getattr(g, N.controls);
    bool with_controls = !controls.is_none() && truthy(controls);
    bool ok = collect_ints(targets, s.q);
    if (ok && with_controls) ok = collect_ints(controls, s.q);
    if (ok) {
        // Sorted and free of duplicates, as the merge walk and the vector comparison in
        // sets_commute require. Targets [2, 0] with controls [2] give {0, 2}.
        std::sort(s.q.begin(), s.q.end());
        s.q.erase(std::unique(s.q.begin(), s.q.end()), s.q.end());
    } else {
        // Starts again from the targets, because q may hold only the ints found before the misfit.
        s.q.clear();
        s.py = rt::steal_or_throw(PySet_New(targets.ptr()));
        if (with_controls) s.py.attr("update")(controls);
    }
    s.z = is_z_gate(kind_index(getattr(g, N.gate_type)));
    return s;
}

// Gates with no qubit in common commute. Gates that share a qubit count as commuting only when
// their qubit sets are equal and both are diagonal: RZ and S on qubit 0 may be exchanged, while Z
// on 0 and Z on 0 controlled by 1 keep their order. The test is cautious, so false does not prove
// that the order matters.
bool sets_commute(const QubitSet &a, const QubitSet &b) {
    if (!a.py.is_valid() && !b.py.is_valid()) {
        auto i = a.q.begin(), j = b.q.begin();
        bool overlap = false;
        // Walks both sorted vectors at once and stops at the first shared qubit. For {0, 3} and
        // {1, 3} it steps past 0, then past 1, and finds 3.
        while (i != a.q.end() && j != b.q.end()) {
            if (*i == *j) {
                overlap = true;
                break;
            }
            if (*i < *j) ++i;
            else ++j;
        }
        if (!overlap) return true;
        return a.q == b.q && a.z && b.z;
    }
    // When only one side has a Python set, the ints of the other are turned into one too, so
    // Python's hashing and equality decide. Qubits 1 and 1.0 then count as the same.
    auto as_py = [](const QubitSet &s) {
        if (s.py.is_valid()) return s.py;
        nb::object set = rt::steal_or_throw(PySet_New(nullptr));
        for (long long v : s.q) rt::check(PySet_Add(set.ptr(), nb::int_(v).ptr()) == 0);
        return set;
    };
    nb::object pa = as_py(a), pb = as_py(b);
    nb::object common = rt::steal_or_throw(PyNumber_And(pa.ptr(), pb.ptr()));
    if (PyObject_Size(common.ptr()) == 0) return true;
    return equal(pa, pb) && a.z && b.z;
}

bool can_commute(nb::handle g1, nb::handle g2) { return sets_commute(qubit_set(g1), qubit_set(g2)); }

// ------------------------------------------------------------------ passes

nb::object basic_optimization(nb::handle self, nb::handle circuit) {
    nb::object result = new_result(circuit);
    nb::object gates = gate_list(circuit);
    // This is the result's own list, so each append below adds a gate to the new circuit.
    nb::object out = getattr(result, N.gates);
    PairTest cancel(self, N._gates_cancel, S.own_gates_cancel);
    PairTest merge(self, N._try_merge_rotations, S.own_try_merge);
    Py_ssize_t i = 0;
    while (i < PyList_GET_SIZE(gates.ptr())) {
        nb::handle current = PyList_GET_ITEM(gates.ptr(), i);
        if (i + 1 < PyList_GET_SIZE(gates.ptr())) {
            nb::handle next = PyList_GET_ITEM(gates.ptr(), i + 1);
            // Cancellation is tried first, and a cancelled pair is skipped without writing
            // anything.
            bool cancels = cancel.fast ? gates_cancel(current, next) : truthy(cancel.call(current, next));
            if (cancels) {
                i += 2;
                continue;
            }
            nb::object merged = merge.fast ? try_merge_rotations(current, next) : merge.call(current, next);
            // The C++ test reports no merge with an invalid object and a Python override does so
            // with None; both have to be checked.
            if (merged.is_valid() && !merged.is_none()) {
                append(out, merged);
                i += 2;
                continue;
            }
        }
        append(out, current);
        i += 1;
    }
    return result;
}

// Replaces H on t, CNOT from c to t, H on t by a single CZ on the two qubits, since H turns an X
// on the target into a Z. For example H [1], CNOT [0, 1], H [1] becomes CZ [0, 1]. The three gates
// must be direct neighbours.
nb::object apply_gate_patterns(nb::handle circuit) {
    nb::object result = new_result(circuit);
    nb::object gates = gate_list(circuit);
    nb::object out = getattr(result, N.gates);
    static PyObject *kw = kwnames({"targets"});
    nb::handle cz = Model::get().member(GateKind::CZ);
    Py_ssize_t i = 0;
    while (i < PyList_GET_SIZE(gates.ptr())) {
        if (i + 2 < PyList_GET_SIZE(gates.ptr())) {
            nb::handle h1 = PyList_GET_ITEM(gates.ptr(), i), cx = PyList_GET_ITEM(gates.ptr(), i + 1),
                       h2 = PyList_GET_ITEM(gates.ptr(), i + 2);
            if (kind_index(getattr(h1, N.gate_type)) == (int) GateKind::H &&
                kind_index(getattr(cx, N.gate_type)) == (int) GateKind::CNOT &&
                kind_index(getattr(h2, N.gate_type)) == (int) GateKind::H) {
                nb::object cx_targets = getattr(cx, N.targets);
                // A CNOT whose targets were shortened after construction has no
                // target qubit to match; such a triple is left alone. Controlled
                // gates would make the rewrite a different circuit.
                Py_ssize_t n = PyObject_Size(cx_targets.ptr());
                if (n < 0) throw nb::python_error();
                if (n >= 2 && no_controls(getattr(h1, N.controls)) && no_controls(getattr(cx, N.controls)) &&
                    no_controls(getattr(h2, N.controls))) {
                    // In a CNOT's targets, index 0 is the controlling qubit and index 1 the one
                    // acted on. Both H gates must sit on index 1 alone; H gates on index 0 do not
                    // make a CZ.
                    nb::object t = rt::steal_or_throw(PySequence_GetItem(cx_targets.ptr(), 1));
                    nb::list only_t;
                    only_t.append(t);
                    if (equal(getattr(h1, N.targets), only_t) && equal(getattr(h2, N.targets), only_t)) {
                        // A circuit whose add_gate has been replaced gets a real Python call, so
                        // the replacement still sees the new gate.
                        if (lumora::circuit::has_own_add_gate(result)) {
                            PyObject *args[5] = {cz.ptr(), cx_targets.ptr(), Py_None, Py_None, Py_None};
                            lumora::circuit::add_gate_direct(result, args);
                        } else {
                            call_method(result, N.add_gate, {cz.ptr(), cx_targets.ptr()}, kw);
                        }
                        i += 3;
                        continue;
                    }
                }
            }
        }
        // Without a match only the first gate is copied and the window moves by one, so a pattern
        // that starts at the next gate is still found.
        append(out, PyList_GET_ITEM(gates.ptr(), i));
        i += 1;
    }
    return result;
}

// Exchanges neighbours that commute and never adds or removes a gate; it only brings others next
// to each other for a later pass. Within a sweep an exchanged gate is tested again at its new
// place, so it can travel far: X on 0, 1 and 2 in that order become X on 1, 2 and 0 after one
// sweep.
nb::object commute_gates(nb::handle self, nb::handle circuit) {
    nb::object result = new_result(circuit);
    nb::object gates = gate_list(circuit);
    Py_ssize_t n = PyList_GET_SIZE(gates.ptr());
    PairTest test(self, N._can_commute, S.own_can_commute);
    std::vector<QubitSet> sets;
    if (test.fast && n >= 2) {
        sets.reserve((size_t) n);
        // Worked out once per gate instead of once per comparison, as exchanging gates does not
        // change their qubits. Only the fast test reads these, so they are not built for an
        // overridden one.
        for (Py_ssize_t i = 0; i < n; ++i) sets.push_back(qubit_set(PyList_GET_ITEM(gates.ptr(), i)));
    }
    // The pointer is valid only while the list keeps its size; nothing in the sweeps may append to
    // it or remove from it.
    PyObject **items = ((PyListObject *) gates.ptr())->ob_item;
    bool changed = true;
    for (int sweep = 0; changed && sweep < kMaxCommuteSweeps; ++sweep) {
        changed = false;
        for (Py_ssize_t i = 0; i + 1 < PyList_GET_SIZE(gates.ptr()); ++i) {
            bool swap = test.fast ? sets_commute(sets[(size_t) i], sets[(size_t) i + 1])
                                  : truthy(test.call(items[i], items[i + 1]));
            if (!swap) continue;
            // The list is ours alone (a subclass's test cannot reach it), so the
            // entries are exchanged in place.
            std::swap(items[i], items[i + 1]);
            // sets[i] must always describe items[i], so the two are exchanged together.
            if (test.fast) std::swap(sets[(size_t) i], sets[(size_t) i + 1]);
            changed = true;
        }
    }
    // The reordered list replaces the empty one that new_result left in the circuit.
    setattr(result, N.gates, gates);
    return result;
}

nb::object parallelize_gates(nb::handle circuit) {
    nb::object result = new_result(circuit);
    setattr(result, N.gates, gate_list(circuit));
    return result;
}

nb::object new_optimizer(nb::handle strategy, nb::handle target_backend) {
    static PyObject *kw = kwnames({"strategy", "target_backend"});
    PyObject *argv[] = {strategy.ptr(), target_backend.ptr()};
    // The class is found by its name in the module, whereas aggressive_optimization uses the one
    // saved in S.optimizer_cls.
    return rt::steal_or_throw(PyObject_Vectorcall(S.globals("CircuitOptimizer").ptr(), argv, 0, kw));
}

// Cancels and merges, applies the pattern, reorders, then cancels and merges once more, because
// the reordering can bring new pairs together. With X on 0, X on 1, X on 0 the first pass finds
// nothing; the ten sweeps end with X on 1, X on 0, X on 0, and the last pass leaves only X on 1.
nb::object aggressive_optimization(nb::handle self, nb::handle circuit) {
    nb::object c = call_method(self, N._basic_optimization, {circuit.ptr()});
    c = call_method(self, N._apply_gate_patterns, {c.ptr()});
    c = call_method(self, N._commute_gates, {c.ptr()});
    static PyObject *kw = kwnames({"strategy"});
    nb::object basic = nb::str("basic");
    PyObject *argv[] = {basic.ptr()};
    // The last pass runs on a separate optimiser, so its metrics do not touch those of self. It is
    // a plain CircuitOptimizer, so pair tests overridden in a subclass of self are not used in it.
    // The fixed strategy "basic" keeps it from coming back here.
    nb::object inner = rt::steal_or_throw(PyObject_Vectorcall(S.optimizer_cls.ptr(), argv, 0, kw));
    return call_method(inner, N.optimize, {c.ptr()});
}

// Runs the basic pass and then the native conversion on its result, and returns the circuit from
// the basic pass. The converter is imported on use, so only this strategy depends on it, and a
// failed import stops the call before any optimising.
nb::object ionq_native_optimization(nb::handle self, nb::handle circuit) {
    nb::object fromlist = nb::make_tuple("IonQNativeConverter");
    // Level 1 makes this a relative import, resolved against the package named in this module's
    // globals.
    nb::object mod = rt::steal_or_throw(
        PyImport_ImportModuleLevel("circuit_converters", S.globals.dict().ptr(), nullptr, fromlist.ptr(), 1));
    PyObject *conv = PyObject_GetAttrString(mod.ptr(), "IonQNativeConverter");
    if (!conv) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        // Gives the ImportError that a Python "from ... import" statement raises for a missing
        // name, in place of the AttributeError from the lookup.
        PyErr_Format(PyExc_ImportError, "cannot import name 'IonQNativeConverter' from '%U'",
                     nb::object(mod.attr("__name__")).ptr());
        throw nb::python_error();
    }
    nb::object converter = nb::steal(conv);
    nb::object optimized = call_method(self, N._basic_optimization, {circuit.ptr()});
    static PyObject *kw = kwnames({"optimize"});
    nb::object name = nb::str("to_ionq_native");
    PyObject *argv[] = {converter.ptr(), optimized.ptr(), Py_True};
    // The count of 2 includes the receiver in argv[0]; Py_True is the value for the optimize
    // keyword. An error raised by the conversion is passed on to the caller.
    rt::steal_or_throw(PyObject_VectorcallMethod(name.ptr(), argv, 2, kw));
    return optimized;
}

// ------------------------------------------------------------------ optimiser

LUMORA_ARGS(InitArgs, self, strategy, target_backend);
nb::object optimizer_init(Args &a) {
    nb::handle self = a.self();
    setattr(self, N.strategy, a[InitArgs::strategy]);
    setattr(self, N.target_backend, a[InitArgs::target_backend]);
    // Stays None until optimize has run to its end once, so get_metrics can return None.
    setattr(self, N.metrics, nb::none());
    return nb::none();
}

// Looks for substrings in the lower-cased backend name. The order decides when several match:
// "ionq_simulator" contains both "ionq" and "simulator" and gets ionq_native. No backend, or a
// name without a match, gives basic.
nb::object auto_select_strategy(Args &a) {
    nb::object target = getattr(a.self(), N.target_backend);
    if (target.is_none()) return nb::str("basic");
    nb::object lower = call_method(target, N.lower);
    auto contains = [&](const char *s) {
        int r = PySequence_Contains(lower.ptr(), nb::str(s).ptr());
        rt::check(r >= 0);
        return r == 1;
    };
    if (contains("ionq")) return nb::str("ionq_native");
    if (contains("simulator") || contains("local")) return nb::str("aggressive");
    return nb::str("basic");
}

Py_ssize_t gate_count(nb::handle circuit) { return rt::length(getattr(circuit, N.gates)); }

LUMORA_ARGS(CircuitArgs, self, circuit);
LUMORA_ARGS(PairArgs, self, gate1, gate2);

// Measures the circuit, runs the chosen strategy, measures the result and stores the metrics on
// self. If anything raises on the way, the metrics of the previous run stay in place.
nb::object optimizer_optimize(Args &a) {
    nb::handle self = a.self(), circuit = a[CircuitArgs::circuit];
    // Count and depth are taken before the strategy runs, so an overridden pass that edits the
    // circuit in place cannot distort the starting values.
    Py_ssize_t n0 = gate_count(circuit);
    nb::object d0 = getattr(circuit, N.depth);
    nb::object strategy = getattr(self, N.strategy);
    // The name chosen here goes through the same tests as one given by the caller, so an override
    // may return any strategy name, "none" included.
    if (equal(strategy, nb::str("auto"))) strategy = call_method(self, N._auto_select_strategy);

    // Maps each strategy to the method that carries it out. The entries point into N, which lives
    // as long as the module, so the static table stays valid. A new strategy needs a row here and
    // a method on the class.
    static const std::pair<const char *, rt::Immortal *> rows[] = {{"basic", &N._basic_optimization},
                                                                   {"aggressive", &N._aggressive_optimization},
                                                                   {"ionq_native", &N._ionq_native_optimization},
                                                                   {"depth", &N._depth_optimization},
                                                                   {"gate_count", &N._gate_count_optimization}};
    nb::object result;
    if (equal(strategy, nb::str("none"))) {
        // Even without optimising, the caller gets the circuit's copy and metrics are still
        // recorded.
        result = call_method(circuit, N.copy);
    } else {
        for (auto &[name, method] : rows)
            if (equal(strategy, nb::str(name))) {
                result = call_method(self, *method, {circuit.ptr()});
                break;
            }
        if (!result.is_valid()) rt::raise_value_error("Unknown optimization strategy: " + rt::str(strategy));
    }

    Py_ssize_t n1 = gate_count(result);
    nb::object d1 = getattr(result, N.depth);
    // Only the net change is known, so at least one of the two figures is 0: 10 gates down to 7
    // gives removed 3 and added 0, and 10 up to 12 gives removed 0 and added 2.
    nb::object removed = nb::int_(std::max<Py_ssize_t>(0, n0 - n1));
    nb::object added = nb::int_(std::max<Py_ssize_t>(0, n1 - n0));
    nb::object c0 = nb::int_(n0), c1 = nb::int_(n1);
    static PyObject *kw = kwnames({"original_gate_count", "optimized_gate_count", "original_depth", "optimized_depth",
                                   "gates_removed", "gates_added"});
    // The values must follow the order of the names in kw.
    PyObject *argv[] = {c0.ptr(), c1.ptr(), d0.ptr(), d1.ptr(), removed.ptr(), added.ptr()};
    nb::object metrics = rt::steal_or_throw(PyObject_Vectorcall(S.metrics_cls.ptr(), argv, 0, kw));
    setattr(self, N.metrics, metrics);
    return result;
}

// ------------------------------------------------------------------ metrics

nb::object reduction_percent(nb::handle before, nb::handle after) {
    if (equal(before, nb::int_(0))) return nb::float_(0.0);
    return rt::div(rt::mul(rt::sub(before, after), nb::int_(100)), before);
}

std::string format_1f(nb::handle v) {
    // Uses Python's own format call, so the rounding is that of an f-string with .1f.
    nb::object s = rt::steal_or_throw(PyObject_Format(v.ptr(), nb::str(".1f").ptr()));
    return rt::str(s);
}

nb::object metrics_repr(Args &a) {
    nb::handle self = a.self();
    auto field = [&](const char *n) { return nb::handle(self).attr(n); };
    std::string s = "OptimizationMetrics(\n  Gates: " + rt::str(field("original_gate_count")) + " \u2192 " +
                    rt::str(field("optimized_gate_count")) + " (" + format_1f(field("gate_reduction_percent")) +
                    "% reduction)\n  Depth: " + rt::str(field("original_depth")) + " \u2192 " +
                    rt::str(field("optimized_depth")) + " (" + format_1f(field("depth_reduction_percent")) +
                    "% reduction)\n  Changes: -" + rt::str(field("gates_removed")) + " gates, +" +
                    rt::str(field("gates_added")) + " gates\n)";
    return rt::text(s);
}

// ------------------------------------------------------------------ module level

LUMORA_ARGS(OptimizeArgs, circuit, strategy, target_backend);
// A new optimiser serves each call, so the metrics returned belong to this circuit only. The
// method on UnifiedCircuit returns the circuit without them.
nb::object optimize_function(Args &a) {
    using P = OptimizeArgs;
    nb::object opt = new_optimizer(a[P::strategy], a[P::target_backend]);
    nb::object result = call_method(opt, N.optimize, {a[P::circuit].ptr()});
    return nb::make_tuple(result, call_method(opt, N.get_metrics));
}

// Builds a new function and assigns it to the class, so existing circuits gain it as well. Calling
// this again just replaces the attribute with an equal function.
void add_optimize_method() {
    rt::FunctionSpec spec;
    spec.name = "optimize_circuit";
    spec.qualname = "_add_optimize_method.<locals>.optimize_circuit";
    spec.module = "lumora.core.trimwright";
    spec.doc = "Optimize this circuit";
    // self is listed here explicitly because this is a plain function, and the slots must line up
    // with InitArgs: self, strategy, target_backend.
    spec.args = rt::sig<InitArgs>(
        {Arg("self"), Arg("strategy", Kind::Str).def("auto"), Arg("target_backend", Kind::Str).none()});
    nb::object f = rt::make_function(std::move(spec), [](Args &a) {
        nb::object opt = new_optimizer(a[InitArgs::strategy], a[InitArgs::target_backend]);
        // self is the circuit here, not an optimiser, so it is passed on as the argument of
        // optimize.
        return call_method(opt, N.optimize, {a.self().ptr()});
    });
    nb::dict ann;
    ann["strategy"] = "str";
    ann["target_backend"] = "Optional[str]";
    ann["return"] = "'UnifiedCircuit'";
    nb::setattr(f, "__annotations__", ann);
    nb::setattr(Model::get().circuit.get(), "optimize", f);
}

} // namespace

LUMORA_MODULE(trimwright, m) {
    m.attr("__doc__") = "Peephole optimiser for UnifiedCircuit; importing it adds UnifiedCircuit.optimize.";
    nb::object typing = rt::import("typing");
    for (const char *n : {"Dict", "List", "Optional", "Set", "Tuple"}) m.attr(n) = typing.attr(n);
    m.attr("dataclass") = rt::import("dataclasses").attr("dataclass");
    m.attr("np") = rt::import("numpy");
    const Model &model = Model::get();
    m.attr("UnifiedCircuit") = model.circuit.get();
    m.attr("Gate") = model.gate.get();
    m.attr("GateType") = model.gate_type.get();
    S.deepcopy.set(rt::import("copy").attr("deepcopy"));
    // The name lookup in new_optimizer and the relative import of the converter both depend on
    // this binding.
    S.globals.bind(m);
    N.intern_all();

    {
        rt::ClassBuilder cb(m, "OptimizationMetrics", {}, "Metrics from circuit optimization");
        cb.field("original_gate_count", "int")
            .field("optimized_gate_count", "int")
            .field("original_depth", "int")
            .field("optimized_depth", "int")
            .field("gates_removed", "int")
            .field("gates_added", "int")
            .property(
                "gate_reduction_percent",
                [](Args &a) {
                    return reduction_percent(a.self().attr("original_gate_count"),
                                             a.self().attr("optimized_gate_count"));
                },
                nullptr, "Gates removed as a percentage of the original count (0.0 when it was 0).")
            .property(
                "depth_reduction_percent",
                [](Args &a) {
                    return reduction_percent(a.self().attr("original_depth"), a.self().attr("optimized_depth"));
                },
                nullptr, "Depth reduction as a percentage of the original depth (0.0 when it was 0).")
            .method("__repr__", {}, metrics_repr);
        S.metrics_cls.set(cb.build_dataclass());
    }

    {
        // Adapts the passes that need only the circuit. self_pass below is for those that also
        // need the optimiser, to reach methods a subclass may have replaced.
        auto circuit_pass = [](nb::object (*f)(nb::handle)) {
            return [f](Args &a) { return f(a[CircuitArgs::circuit]); };
        };
        auto self_pass = [](nb::object (*f)(nb::handle, nb::handle)) {
            return [f](Args &a) { return f(a.self(), a[CircuitArgs::circuit]); };
        };
        rt::ClassBuilder cb(m, "CircuitOptimizer", {}, "Optimizes quantum circuits using various strategies");
        cb.method("__init__",
                  rt::sig<InitArgs>({Arg("strategy", Kind::Str).def("auto"), Arg("target_backend", Kind::Str).none()}),
                  optimizer_init,
                  "Optimizer with one strategy: \"none\", \"basic\", \"aggressive\", \"ionq_native\", \"depth\",\n"
                  "\"gate_count\" or \"auto\" (chosen from target_backend: \"ionq\" -> ionq_native, \"simulator\" or\n"
                  "\"local\" -> aggressive, else basic). An unknown strategy raises ValueError in optimize.")
            .method("optimize", rt::sig<CircuitArgs>({Arg("circuit")}), optimizer_optimize,
                    "Optimize a quantum circuit")
            .method(
                "get_metrics", {}, [](Args &a) { return getattr(a.self(), N.metrics); },
                "Get optimization metrics from last run")
            .method("_auto_select_strategy", {}, auto_select_strategy,
                    "Automatically select optimization strategy based on target backend")
            .method("_basic_optimization", rt::sig<CircuitArgs>({Arg("circuit")}), self_pass(basic_optimization),
                    "Basic optimization: gate cancellation and rotation merging")
            .method(
                "_gates_cancel", rt::sig<PairArgs>({Arg("gate1"), Arg("gate2")}),
                [](Args &a) { return nb::object(nb::bool_(gates_cancel(a[PairArgs::gate1], a[PairArgs::gate2]))); },
                "Check if two gates cancel each other")
            .method(
                "_try_merge_rotations", rt::sig<PairArgs>({Arg("gate1"), Arg("gate2")}),
                [](Args &a) {
                    // An invalid object cannot be handed to Python, so a pair that does not merge
                    // is reported as None.
                    nb::object g = try_merge_rotations(a[PairArgs::gate1], a[PairArgs::gate2]);
                    return g.is_valid() ? g : nb::none();
                },
                "Try to merge two rotation gates")
            .method("_aggressive_optimization", rt::sig<CircuitArgs>({Arg("circuit")}),
                    self_pass(aggressive_optimization), "Aggressive optimization with pattern matching and commutation")
            .method("_apply_gate_patterns", rt::sig<CircuitArgs>({Arg("circuit")}), circuit_pass(apply_gate_patterns),
                    "Apply known gate identity patterns")
            .method("_commute_gates", rt::sig<CircuitArgs>({Arg("circuit")}), self_pass(commute_gates),
                    "Commute gates to enable further optimizations")
            .method(
                "_can_commute", rt::sig<PairArgs>({Arg("gate1"), Arg("gate2")}),
                [](Args &a) { return nb::object(nb::bool_(can_commute(a[PairArgs::gate1], a[PairArgs::gate2]))); },
                "Check if two gates commute")
            .method("_ionq_native_optimization", rt::sig<CircuitArgs>({Arg("circuit")}),
                    self_pass(ionq_native_optimization), "Optimize for IonQ native gates")
            .method(
                "_depth_optimization", rt::sig<CircuitArgs>({Arg("circuit")}),
                [](Args &a) {
                    // Goes through self for both steps, so overriding either one changes this
                    // strategy too.
                    nb::object c = call_method(a.self(), N._aggressive_optimization, {a[CircuitArgs::circuit].ptr()});
                    return call_method(a.self(), N._parallelize_gates, {c.ptr()});
                },
                "Optimize for minimal circuit depth")
            .method("_parallelize_gates", rt::sig<CircuitArgs>({Arg("circuit")}), circuit_pass(parallelize_gates),
                    "Reorder gates to maximize parallelization")
            .method(
                "_gate_count_optimization", rt::sig<CircuitArgs>({Arg("circuit")}),
                [](Args &a) {
                    return call_method(a.self(), N._aggressive_optimization, {a[CircuitArgs::circuit].ptr()});
                },
                "Optimize for minimal gate count");
        nb::object cls = cb.build();
        S.optimizer_cls.set(cls);
        // Taken from the class dict to get the plain functions, not bound methods. PairTest
        // compares against these exact objects, so they are saved right after the class is built,
        // before other code can replace them.
        nb::object d = cls.attr("__dict__");
        S.own_gates_cancel.set(d["_gates_cancel"]);
        S.own_try_merge.set(d["_try_merge_rotations"]);
        S.own_can_commute.set(d["_can_commute"]);
    }

    rt::def(m, "optimize",
            rt::sig<OptimizeArgs>(
                {Arg("circuit"), Arg("strategy", Kind::Str).def("auto"), Arg("target_backend", Kind::Str).none()}),
            optimize_function, "Optimize a circuit; returns (optimized_circuit, metrics)");
    rt::def(
        m, "_add_optimize_method", {},
        [](Args &) {
            add_optimize_method();
            return nb::none();
        },
        "Add optimize method to UnifiedCircuit class");
    add_optimize_method();
}
