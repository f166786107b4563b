// Device compiler: places logical qubits on a device's physical qubits, routes
// two-qubit gates onto coupled qubits by SWAP insertion along shortest paths,
// rewrites into the native gate set and optionally runs the circuit optimiser.
// Gates on three or more qubits (and controlled X/Z) are first reduced to one-
// and two-qubit gates, so every two-qubit gate of the result is routed.
#include <lumora/circuit/gates.hpp>
#include <lumora/circuit/rewrite.hpp>
#include <lumora/runtime/runtime.hpp>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace rt = lumora::rt;
namespace nb = nanobind;
using lumora::circuit::GateKind;
using lumora::circuit::kind_index;
using lumora::rewrite::has_controls;
using rt::Arg;
using rt::Args;
using rt::call_method;
using rt::getattr;
using rt::Kind;

namespace {

// The names with a leading underscore are methods that compile() and initial_placement() call
// through the Python object, so an override in a subclass takes part in the compilation.
LUMORA_NAMES(topology, decomposer, optimization_level, n_qubits, gates, targets, controls, gate_type, parameters, name,
             get_neighbors, is_connected, shortest_path, _initial_placement, _find_connected_qubit, _route_circuit,
             _calculate_depth, decompose, optimize, compile);

// Gate, the decomposer, create_topology and the result class are captured while the module is set
// up. CircuitCompiler is the class looked up through globals at call time.
struct State {
    rt::Immortal gate_cls, result_cls, create_topology, decomposer_cls;
    // Module-level functions read the module's classes when they run, as Python
    // code does, so a class rebound on the module is the one they build.
    rt::Globals globals;
};
State S;
rt::Logger logger("lumora.compiler.forgeline");

using lumora::rewrite::append;
using lumora::rewrite::new_circuit;

// The callers use the unchecked PyList macros on the result, so it has to be a real list.
nb::object gate_list(nb::handle circuit) { return lumora::rewrite::gate_list(circuit); }

// PyList_SET_ITEM takes over the new integer. If one cannot be created, the list is released with
// its remaining slots empty, which Python allows.
nb::object int_list(const std::vector<long long> &v) {
    nb::object l = rt::steal_or_throw(PyList_New((Py_ssize_t) v.size()));
    for (size_t i = 0; i < v.size(); ++i)
        PyList_SET_ITEM(l.ptr(), (Py_ssize_t) i, rt::check(PyLong_FromLongLong(v[i])));
    return l;
}

// Guarantees at least one qubit, so physical qubit 0, where initial_placement() starts, exists.
// The size is read again by each step that needs it.
long long device_size(nb::handle self) {
    nb::object topo = getattr(self, N.topology);
    long long n = rt::as_int(getattr(topo, N.n_qubits), "topology.n_qubits");
    if (n < 1) rt::raise_value_error("The device topology has no qubits");
    return n;
}

// ------------------------------------------------------------------ reduction

// The circuit with every gate that routing cannot place reduced to one- and
// two-qubit gates; the circuit itself when there is none.
nb::object reduce_for_routing(nb::handle circuit) {
    nb::object src = gate_list(circuit);
    Py_ssize_t n = PyList_GET_SIZE(src.ptr());
    // A gate needs reducing when it is a CCX or CSWAP or has controls of any number, even if its
    // kind is a simple one such as X.
    auto needs = [](nb::handle g) {
        int k = kind_index(getattr(g, N.gate_type));
        return k == (int) GateKind::CCX || k == (int) GateKind::CSWAP || has_controls(getattr(g, N.controls));
    };
    bool any = false;
    for (Py_ssize_t i = 0; i < n && !any; ++i) any = needs(PyList_GET_ITEM(src.ptr(), i));
    if (!any) return nb::borrow(circuit);

    nb::object out = new_circuit(getattr(circuit, N.n_qubits));
    nb::object gates = getattr(out, N.gates);
    const auto &toffoli = lumora::rewrite::toffoli_steps();
    for (Py_ssize_t i = 0; i < n; ++i) {
        rt::check_signals_every((size_t) i, 1024);
        nb::object g = nb::borrow(PyList_GET_ITEM(src.ptr(), i));
        if (!needs(g)) {
            // Gates that need no change are shared with the source circuit, not copied, and the
            // gate order is kept.
            append(gates, g);
            continue;
        }
        nb::object gt = getattr(g, N.gate_type);
        int k = kind_index(gt);
        nb::object controls = getattr(g, N.controls);
        std::vector<nb::object> t = rt::seq_items(getattr(g, N.targets));
        nb::list tmp;
        if (!has_controls(controls) && (k == (int) GateKind::CCX || k == (int) GateKind::CSWAP)) {
            // The steps address the targets by position through a raw pointer, so fewer than three
            // would read past the end.
            if (t.size() != 3)
                rt::raise_value_error(rt::str(gt) + " requires exactly 3 target qubits, got " +
                                      std::to_string(t.size()));
            if (k == (int) GateKind::CCX) {
                lumora::rewrite::emit_steps(S.gate_cls.get(), toffoli, t.data(), tmp);
            } else {
                // Fredkin = CNOT(b, a) . Toffoli(c, a, b) . CNOT(b, a)
                std::vector<lumora::rewrite::Step> cx = {{GateKind::CNOT, {2, 1}, 2, 0}};
                // The step {2, 1} takes t[2] as control and t[1] as target. With the targets
                // holding c, a, b = 1, 1, 0, the first CNOT changes nothing, the Toffoli sets b to
                // give 1, 1, 1, and the last CNOT clears a to give 1, 0, 1: a and b are exchanged.
                lumora::rewrite::emit_steps(S.gate_cls.get(), cx, t.data(), tmp);
                lumora::rewrite::emit_steps(S.gate_cls.get(), toffoli, t.data(), tmp);
                lumora::rewrite::emit_steps(S.gate_cls.get(), cx, t.data(), tmp);
            }
        } else {
            std::vector<nb::object> c = rt::seq_items(controls);
            // One controlled X or Z becomes a CNOT or CZ with the control first. More controls,
            // several targets or another kind raise ValueError, which stops the compilation before
            // any qubit is placed.
            if (c.size() == 1 && t.size() == 1 && (k == (int) GateKind::X || k == (int) GateKind::Z)) {
                nb::object pair[2] = {c[0], t[0]};
                std::vector<lumora::rewrite::Step> step = {
                    {k == (int) GateKind::X ? GateKind::CNOT : GateKind::CZ, {0, 1}, 2, 0}};
                lumora::rewrite::emit_steps(S.gate_cls.get(), step, pair, tmp);
            } else {
                rt::raise_value_error("Cannot compile " + rt::str(gt) + " with controls " + rt::repr(controls) +
                                      " for a device: only X or Z with one control can be routed");
            }
        }
        for (nb::handle x : tmp) append(gates, x);
    }
    return out;
}

// ------------------------------------------------------------------ placement

LUMORA_ARGS(FindConnectedArgs, self, qubit, used);
// Prefers a free neighbour of the given qubit and falls back to the lowest free qubit of the
// device. The result is thus not promised to be coupled to it; routing makes up for that with
// SWAPs.
nb::object find_connected_qubit(Args &a) {
    nb::handle self = a.self();
    long long qubit = a.to_int(FindConnectedArgs::qubit);
    nb::handle used = a[FindConnectedArgs::used];
    nb::object topo = getattr(self, N.topology);
    nb::object q = nb::int_(qubit);
    nb::object neighbors = call_method(topo, N.get_neighbors, {q.ptr()});
    // Walked lazily: the first free neighbour ends the walk, as with any iterable.
    nb::object it = rt::steal_or_throw(PyObject_GetIter(neighbors.ptr()));
    size_t seen = 0;
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object nbr = nb::steal(raw);
        rt::check_signals_every(++seen);
        // PySet_Contains returns -1 on an error, such as an unhashable neighbour or a used that is
        // not a set, and that must not be taken for "in use".
        int r = PySet_Contains(used.ptr(), nbr.ptr());
        rt::check(r >= 0);
        if (!r) return nb::int_(rt::as_int(nbr, "A neighbouring qubit"));
    }
    // PyIter_Next returns null both at the end and on an error, so the pending exception tells
    // them apart.
    if (PyErr_Occurred()) throw nb::python_error();
    long long n = rt::as_int(getattr(topo, N.n_qubits), "topology.n_qubits");
    for (long long i = 0; i < n; ++i) {
        rt::check_signals_every((size_t) i);
        nb::object p = nb::int_(i);
        int r = PySet_Contains(used.ptr(), p.ptr());
        rt::check(r >= 0);
        if (!r) return p;
    }
    rt::raise_value_error("No free physical qubit left: all " + std::to_string(n) + " device qubits are in use");
}

// Places the most frequent pair of qubits on physical 0 and a free neighbour, then gives the other
// logical qubits, in ascending order, the lowest free places. With four qubits on a line and (1,
// 3) the most frequent pair, 1 goes to 0, 3 to 1, 0 to 2 and 2 to 3.
nb::object initial_placement(nb::handle self, nb::handle circuit) {
    long long n_logical = rt::as_int(getattr(circuit, N.n_qubits), "n_qubits");
    long long dev = device_size(self);
    nb::object gates = gate_list(circuit);
    Py_ssize_t ng = PyList_GET_SIZE(gates.ptr());

    struct Pair {
        long long a, b, count;
    };
    // Pairs are kept in the order first seen, and index finds the position of a pair from its
    // lower and then its higher qubit.
    std::vector<Pair> pairs;
    std::unordered_map<long long, std::unordered_map<long long, size_t>> index;
    for (Py_ssize_t i = 0; i < ng; ++i) {
        rt::check_signals_every((size_t) i);
        std::vector<nb::object> t = rt::seq_items(getattr(nb::handle(PyList_GET_ITEM(gates.ptr(), i)), N.targets));
        // Gates with one target say nothing about which qubits should be close. After the
        // reduction step no gate with three qubits or with controls is left.
        if (t.size() != 2) continue;
        long long x = rt::as_int(t[0], "Qubit index"), y = rt::as_int(t[1], "Qubit index");
        // Sorting the two makes the gates (3, 1) and (1, 3) count as one pair.
        if (x > y) std::swap(x, y);
        // emplace() leaves an existing position alone and reports whether it was new. A new pair
        // starts at 0, and the increment below then counts both cases.
        auto [it, fresh] = index[x].emplace(y, pairs.size());
        if (fresh) pairs.push_back({x, y, 0});
        ++pairs[it->second].count;
    }
    // A stable sort lets the pair seen first win a tie. With counts 1, 2, 2 for (0, 1), (1, 2),
    // (0, 2), the pair (1, 2) comes to the front.
    std::stable_sort(pairs.begin(), pairs.end(), [](const Pair &p, const Pair &q) { return p.count > q.count; });

    // The estimate is one bit per device qubit, matching the packed std::vector<bool> below.
    rt::check_memory("a placement over " + std::to_string(dev) + " device qubits", (double) dev / 8.0);
    std::vector<bool> taken((size_t) dev, false);
    std::vector<std::pair<long long, long long>> placement;
    std::unordered_map<long long, long long> placed;
    // Updates the ordered result, the lookup by logical qubit and the table of taken places
    // together. The range check comes first because taken is indexed without one.
    auto put = [&](long long logical, long long physical) {
        if (physical < 0 || physical >= dev)
            rt::raise_value_error("Physical qubit " + std::to_string(physical) + " is not on the device");
        placement.emplace_back(logical, physical);
        placed[logical] = physical;
        taken[(size_t) physical] = true;
    };
    if (!pairs.empty()) {
        const Pair &p = pairs.front();
        put(p.a, 0);
        // A gate can name the same qubit twice. It then forms a pair with itself and needs one
        // place, not two.
        if (p.b != p.a) {
            // Physical 0 counts as taken, so the partner never shares it.
            nb::object used = rt::steal_or_throw(PySet_New(nullptr));
            nb::object zero = nb::int_(0);
            rt::check(PySet_Add(used.ptr(), zero.ptr()) == 0);
            nb::object r = call_method(self, N._find_connected_qubit, {zero.ptr(), used.ptr()});
            long long phys = rt::as_int(r, "_find_connected_qubit()");
            // The method may be overridden, so its answer is checked. The range test here just
            // protects the table lookup; a value outside the device is reported by put().
            if (phys >= 0 && phys < dev && taken[(size_t) phys])
                rt::raise_value_error("Physical qubit " + std::to_string(phys) + " is already taken");
            put(p.b, phys);
        }
    }
    // This position moves forward and is not reset for each qubit, so filling the rest takes time
    // linear in the device size.
    long long next_free = 0;
    for (long long l = 0; l < n_logical; ++l) {
        rt::check_signals_every((size_t) l);
        if (placed.count(l)) continue;
        while (next_free < dev && taken[(size_t) next_free]) ++next_free;
        // With the device full, the remaining logical qubits stay unplaced. compile() does not get
        // here, as it refuses a circuit larger than the device; in a direct call, routing raises
        // KeyError if a gate uses such a qubit.
        if (next_free >= dev) break;
        put(l, next_free);
    }
    nb::dict out;
    for (auto &[l, p] : placement) out[nb::int_(l)] = nb::int_(p);
    return out;
}

// ------------------------------------------------------------------ routing

struct Mapping {
    std::vector<std::pair<long long, long long>> entries; // insertion order
    std::unordered_map<long long, size_t> where;
    std::vector<long long> reverse; // physical -> logical, -1 when free

    // A qubit without a place raises KeyError with the original object, as a lookup in the Python
    // dict would.
    long long phys(nb::handle qubit) {
        long long l = rt::as_int(qubit, "Qubit index");
        auto it = where.find(l);
        if (it == where.end()) {
            PyErr_SetObject(PyExc_KeyError, qubit.ptr());
            throw nb::python_error();
        }
        return entries[it->second].second;
    }
    // A SWAP on physical qubits p and q moves whatever logical qubits they hold.
    void swap(long long p, long long q) {
        // Both occupants are read before either slot is written. A free place holds -1 and has no
        // entry to update: if logical 0 is on 2 and 3 is free, swap(2, 3) moves logical 0 to 3 and
        // marks 2 as free.
        long long lp = reverse[(size_t) p], lq = reverse[(size_t) q];
        reverse[(size_t) p] = lq;
        reverse[(size_t) q] = lp;
        if (lp >= 0) entries[where[lp]].second = q;
        if (lq >= 0) entries[where[lq]].second = p;
    }
};

// Builds a new gate with the same type, parameters and name on other qubits, so the gates of the
// input circuit stay as they are.
nb::object rebuilt(nb::handle g, const std::vector<long long> &targets, nb::handle controls) {
    nb::object gt = getattr(g, N.gate_type), params = getattr(g, N.parameters), name = getattr(g, N.name);
    nb::object t = int_list(targets);
    return lumora::rewrite::build_gate(S.gate_cls.get(), gt, t, controls, params, name);
}

// Walks the gates in order with a live mapping and moves qubits together where a two-target gate
// needs it. Returns the routed circuit, the mapping after the last gate and the number of SWAPs
// added.
nb::object route_circuit(nb::handle self, nb::handle circuit, nb::handle initial_mapping) {
    long long dev = device_size(self);
    nb::object topo = getattr(self, N.topology);
    // The routed circuit is as wide as the device, not as the input, since its gates are numbered
    // by physical qubit and a SWAP may pass through unused ones.
    nb::object routed = new_circuit(nb::int_(dev));
    nb::object out = getattr(routed, N.gates);

    rt::check_memory("a routing map over " + std::to_string(dev) + " device qubits", (double) dev * 8.0);
    Mapping m;
    m.reverse.assign((size_t) dev, -1);
    for (auto &[k, v] : rt::dict_items(initial_mapping)) {
        long long l = rt::as_int(k, "A logical qubit of initial_mapping");
        long long p = rt::as_int(v, "A physical qubit of initial_mapping");
        if (p < 0 || p >= dev)
            rt::raise_value_error("initial_mapping puts logical qubit " + std::to_string(l) + " on physical qubit " +
                                  std::to_string(p) + ", which is not on the device");
        // If two keys convert to the same integer, the later value wins and the position of the
        // first is kept.
        auto [it, fresh] = m.where.emplace(l, m.entries.size());
        if (fresh) m.entries.emplace_back(l, p);
        else m.entries[it->second].second = p;
    }
    // Filled after all entries are final, so a place that was overwritten above does not remain
    // marked as occupied.
    for (auto &[l, p] : m.entries) m.reverse[(size_t) p] = l;

    long long swaps = 0;
    nb::object gates = gate_list(circuit);
    Py_ssize_t ng = PyList_GET_SIZE(gates.ptr());
    std::vector<long long> phys;
    for (Py_ssize_t i = 0; i < ng; ++i) {
        rt::check_signals_every((size_t) i, 1024);
        nb::object g = nb::borrow(PyList_GET_ITEM(gates.ptr(), i));
        std::vector<nb::object> t = rt::seq_items(getattr(g, N.targets));
        nb::object controls = getattr(g, N.controls);
        std::vector<nb::object> c;
        if (has_controls(controls)) c = rt::seq_items(controls);
        phys.clear();
        for (auto &q : t) phys.push_back(m.phys(q));
        for (auto &q : c) m.phys(q); // every qubit must be placed before any gate is emitted
        if (t.size() == 2 &&
            !rt::truthy(call_method(topo, N.is_connected, {nb::int_(phys[0]).ptr(), nb::int_(phys[1]).ptr()}))) {
            nb::object path = call_method(topo, N.shortest_path, {nb::int_(phys[0]).ptr(), nb::int_(phys[1]).ptr()});
            std::vector<nb::object> steps = rt::seq_items(path);
            std::vector<long long> p;
            for (auto &x : steps) {
                long long v = rt::as_int(x, "A qubit of shortest_path()");
                if (v < 0 || v >= dev)
                    rt::raise_value_error("shortest_path() gave qubit " + std::to_string(v) + ", not on the device");
                p.push_back(v);
            }
            // Moves the first qubit along the path and stops one step before its end. For the path
            // 0, 1, 2, 3 it emits SWAPs on (0, 1) and (1, 2), after which the gate can run on 2
            // and 3. Writing s + 2 < size avoids the unsigned underflow that size - 2 would have
            // on a short path.
            for (size_t s = 0; s + 2 < p.size(); ++s) {
                nb::object tl = int_list({p[s], p[s + 1]});
                append(out, lumora::rewrite::make_gate(S.gate_cls.get(), GateKind::SWAP, tl, nb::none()));
                ++swaps;
                // The mapping follows each emitted SWAP at once. The SWAPs are not undone after
                // the gate, so later gates start from the moved positions.
                m.swap(p[s], p[s + 1]);
            }
            // The places read before the SWAPs are out of date now, so both targets are looked up
            // again.
            phys[0] = m.phys(t[0]);
            phys[1] = m.phys(t[1]);
        }
        nb::object mapped_controls = nb::none();
        if (!c.empty()) {
            std::vector<long long> pc;
            // Looked up after the SWAPs, because one of them may have moved a control qubit.
            for (auto &q : c) pc.push_back(m.phys(q));
            mapped_controls = int_list(pc);
        } else if (!controls.is_none()) {
            // An empty list of controls stays an empty list, and None stays None, so the rebuilt
            // gate keeps the form of the original.
            mapped_controls = rt::steal_or_throw(PyList_New(0));
        }
        append(out, rebuilt(g, phys, mapped_controls));
    }
    lumora::rewrite::register_parameters(routed, out);
    nb::dict final_map;
    for (auto &[l, p] : m.entries) final_map[nb::int_(l)] = nb::int_(p);
    return nb::make_tuple(routed, final_map, nb::int_(swaps));
}

// ------------------------------------------------------------------ depth

nb::object calculate_depth(nb::handle circuit) {
    long long n = rt::as_int(getattr(circuit, N.n_qubits), "n_qubits");
    nb::object gates = gate_list(circuit);
    Py_ssize_t ng = PyList_GET_SIZE(gates.ptr());
    std::unordered_map<long long, long long> times; // qubits never touched stay at 0
    long long depth = 0;
    std::vector<long long> idx;
    for (Py_ssize_t i = 0; i < ng; ++i) {
        rt::check_signals_every((size_t) i);
        std::vector<nb::object> t = rt::seq_items(getattr(nb::handle(PyList_GET_ITEM(gates.ptr(), i)), N.targets));
        if (t.empty()) rt::raise_value_error("max() arg is an empty sequence");
        idx.clear();
        long long start = 0;
        for (auto &q : t) {
            long long v = rt::as_int(q, "Qubit index");
            // A negative index counts from the end, so with four qubits -1 means qubit 3. What is
            // still negative after that raises IndexError.
            if (v < 0) v += n; // list indexing, as the qubit table is a list
            if (v < 0 || v >= n) rt::raise(PyExc_IndexError, "list index out of range");
            idx.push_back(v);
            auto it = times.find(v);
            if (it != times.end()) start = std::max(start, it->second);
        }
        // Needs its own loop: the start is known after all targets have been looked at, and every
        // one of them is then busy until the same time.
        for (long long v : idx) times[v] = start + 1;
        depth = std::max(depth, start + 1);
    }
    return nb::int_(depth);
}

// ------------------------------------------------------------------ compile

std::vector<nb::object> unpack3(nb::handle result) {
    std::vector<nb::object> r = rt::seq_items(result);
    if (r.size() > 3) rt::raise_value_error("too many values to unpack (expected 3)");
    if (r.size() < 3)
        rt::raise_value_error("not enough values to unpack (expected 3, got " + std::to_string(r.size()) + ")");
    return r;
}

// Runs reduction, placement, routing, decomposition and optional optimisation in that order.
// Placement, routing and depth go through the Python methods of self, so a subclass can replace
// one of them.
nb::object compile(nb::handle self, nb::handle circuit) {
    nb::object topo = getattr(self, N.topology);
    nb::object n_circ = getattr(circuit, N.n_qubits), n_dev = getattr(topo, N.n_qubits);
    // Has to come before placement, which would otherwise leave qubits without a place.
    if (rt::compare(n_circ, n_dev, Py_GT))
        rt::raise_value_error("Circuit has " + rt::str(n_circ) + " qubits but device only has " + rt::str(n_dev));
    // Counted on the circuit as given, before reduction, so a CCX counts as one gate in
    // gate_count_original.
    Py_ssize_t n_gates = rt::length(getattr(circuit, N.gates));
    logger.info("Compiling circuit with " + std::to_string(n_gates) + " gates");

    nb::object work = reduce_for_routing(circuit);
    nb::object initial = call_method(self, N._initial_placement, {work.ptr()});
    // Asking for the level first avoids building the text of a large mapping that nobody will see.
    if (logger.enabled(rt::Logger::DEBUG)) logger.debug("Initial placement: " + rt::str(initial));
    std::vector<nb::object> routed = unpack3(call_method(self, N._route_circuit, {work.ptr(), initial.ptr()}));
    logger.info("Routing added " + rt::str(routed[2]) + " SWAP gates");

    // Decomposition follows routing so that the inserted SWAPs are passed through the decomposer
    // too.
    nb::object decomposed = call_method(getattr(self, N.decomposer), N.decompose, {routed[0].ptr()});
    nb::object compiled = decomposed;
    nb::object level = getattr(self, N.optimization_level);
    // Every level above 0 has the same effect here; the value itself is just recorded in the
    // metadata. The optimiser class is looked up in lumora.core at each such compilation.
    if (rt::compare(level, nb::int_(0), Py_GT)) {
        nb::object optimizer = rt::import("lumora.core").attr("CircuitOptimizer")();
        compiled = call_method(optimizer, N.optimize, {decomposed.ptr()});
    }
    // Measured on the caller's circuit, not on the reduced one, so a three-qubit gate is a single
    // time step in the original depth.
    nb::object d0 = call_method(self, N._calculate_depth, {circuit.ptr()});
    nb::object d1 = call_method(self, N._calculate_depth, {compiled.ptr()});
    nb::dict metadata;
    metadata["topology"] = topo.attr("name");
    metadata["optimization_level"] = level;

    // Built once and kept. The order of the names must match the order of the values in the call
    // below, since they are paired by position.
    static PyObject *kw =
        rt::kwnames({"compiled_circuit", "initial_mapping", "final_mapping", "swap_count", "original_depth",
                     "compiled_depth", "gate_count_original", "gate_count_compiled", "metadata"});
    nb::object c_in = nb::int_(n_gates), c_out = nb::int_(rt::length(getattr(compiled, N.gates)));
    return rt::call_kw(S.result_cls.get(), kw,
                       {compiled.ptr(), initial.ptr(), routed[1].ptr(), routed[2].ptr(), d0.ptr(), d1.ptr(), c_in.ptr(),
                        c_out.ptr(), metadata.ptr()});
}

LUMORA_ARGS(InitArgs, self, topology, native_gates, optimization_level);
// The decomposer is created here, once per compiler, and native_gates is not stored on its own.
// Later changes therefore have to go to the decomposer attribute. The topology and the level are
// read afresh by each compile().
nb::object compiler_init(Args &a) {
    nb::handle self = a.self();
    rt::setattr(self, N.topology, a[InitArgs::topology]);
    rt::setattr(self, N.decomposer, rt::call1(S.decomposer_cls.get(), a[InitArgs::native_gates]));
    rt::setattr(self, N.optimization_level, a[InitArgs::optimization_level]);
    return nb::none();
}

LUMORA_ARGS(CircuitArgs, self, circuit);
LUMORA_ARGS(RouteArgs, self, circuit, initial_mapping);
LUMORA_ARGS(CompileArgs, circuit, topology, topology_type, native_gates, optimization_level);

} // namespace

LUMORA_MODULE(forgeline, m) {
    S.globals.bind(m);
    N.intern_all();
    m.attr("__doc__") = "Device compiler: placement, SWAP routing, native-gate decomposition and optimisation.";
    nb::object core = rt::import("lumora.core");
    for (const char *n : {"UnifiedCircuit", "GateType", "Gate"}) m.attr(n) = core.attr(n);
    S.gate_cls.set(core.attr("Gate"));
    nb::object topology = rt::import("lumora.compiler.topology");
    m.attr("DeviceTopology") = topology.attr("DeviceTopology");
    m.attr("create_topology") = topology.attr("create_topology");
    // compile_circuit() calls this captured function, so rebinding create_topology on the module
    // does not affect it.
    S.create_topology.set(topology.attr("create_topology"));
    nb::object splinter = rt::import("lumora.compiler.splinter");
    m.attr("GateDecomposer") = splinter.attr("GateDecomposer");
    S.decomposer_cls.set(splinter.attr("GateDecomposer"));
    m.attr("dataclass") = rt::import("dataclasses").attr("dataclass");
    nb::object typing = rt::import("typing");
    for (const char *n : {"Dict", "List", "Tuple", "Set", "Optional"}) m.attr(n) = typing.attr(n);
    m.attr("logger") = logger.logger();

    {
        rt::ClassBuilder cb(m, "CompilationResult", {}, "Result of circuit compilation.");
        cb.field("compiled_circuit", "UnifiedCircuit")
            .field("initial_mapping", "Dict[int, int]")
            .field("final_mapping", "Dict[int, int]")
            .field("swap_count", "int")
            .field("original_depth", "int")
            .field("compiled_depth", "int")
            .field("gate_count_original", "int")
            .field("gate_count_compiled", "int")
            .field("metadata", "Dict");
        // compile() builds its result from this class, with every field passed by name, so a field
        // added or renamed above must also be changed in the name list there.
        S.result_cls.set(cb.build_dataclass());
    }
    {
        rt::ClassBuilder cb(m, "CircuitCompiler", {}, "Compiles circuits for a device topology.");
        cb.method("__init__",
                  rt::sig<InitArgs>({Arg("topology"), Arg("native_gates", Kind::Set).none(),
                                     Arg("optimization_level", Kind::Int).def(2)}),
                  compiler_init,
                  "Compiler for a DeviceTopology.\n\n"
                  "Args:\n"
                  "    topology: the device's DeviceTopology.\n"
                  "    native_gates: set of GateType for the GateDecomposer (None: RX, RY, RZ, CNOT).\n"
                  "    optimization_level: above 0, the decomposed circuit goes through CircuitOptimizer.")
            .method(
                "compile", rt::sig<CircuitArgs>({Arg("circuit").like(rt::circuit_protocol)}),
                [](Args &a) { return compile(a.self(), a[CircuitArgs::circuit]); },
                "Compile a circuit for the device: placement, SWAP routing, decomposition, optimisation.\n\n"
                "Returns a CompilationResult; raises ValueError when the circuit has more qubits than the device.")
            .method("_initial_placement", rt::sig<CircuitArgs>({Arg("circuit").like(rt::circuit_protocol)}),
                    [](Args &a) { return initial_placement(a.self(), a[CircuitArgs::circuit]); })
            .method("_find_connected_qubit",
                    rt::sig<FindConnectedArgs>({Arg("qubit", Kind::Int), Arg("used", Kind::Set)}), find_connected_qubit)
            .method(
                "_route_circuit",
                rt::sig<RouteArgs>({Arg("circuit").like(rt::circuit_protocol), Arg("initial_mapping", Kind::Dict)}),
                [](Args &a) { return route_circuit(a.self(), a[RouteArgs::circuit], a[RouteArgs::initial_mapping]); })
            .method("_calculate_depth", rt::sig<CircuitArgs>({Arg("circuit").like(rt::circuit_protocol)}),
                    [](Args &a) { return calculate_depth(a[CircuitArgs::circuit]); });
        cb.build();
    }

    rt::def(
        m, "compile_circuit",
        rt::sig<CompileArgs>({Arg("circuit").like(rt::circuit_protocol), Arg("topology").none(),
                              Arg("topology_type", Kind::Str).def("all_to_all"), Arg("native_gates", Kind::Set).none(),
                              Arg("optimization_level", Kind::Int).def(2)}),
        [](Args &a) {
            using P = CompileArgs;
            // With a topology given, topology_type is not looked at. Without one, the device gets
            // as many qubits as the circuit.
            nb::object topo = nb::borrow(a[P::topology]);
            if (topo.is_none()) {
                static PyObject *kw = rt::kwnames({"n_qubits"});
                nb::object n = getattr(a[P::circuit], N.n_qubits);
                // One keyword name is given for two values, so the last one, n, is passed as
                // n_qubits and the topology type goes by position.
                topo = rt::vcall(S.create_topology.get(), {a[P::topology_type].ptr(), n.ptr()}, kw);
            }
            // Looked up at call time, so a CircuitCompiler rebound on the module is used here.
            nb::object compiler = rt::vcall(S.globals("CircuitCompiler"),
                                            {topo.ptr(), a[P::native_gates].ptr(), a[P::optimization_level].ptr()});
            return call_method(compiler, N.compile, {a[P::circuit].ptr()});
        },
        "Compile a circuit for a device topology.\n\n"
        "With topology None, create_topology(topology_type, n_qubits=circuit.n_qubits) is used.\n"
        "Returns the CompilationResult of CircuitCompiler(topology, native_gates, optimization_level).");
}
