// Parallel layers of a UnifiedCircuit: as-soon-as-possible layering by
// per-qubit last-use levels (one pass, O(gates)), depth and profile views, the
// reordering for parallelism built on the same levels, the busiest-qubit
// "critical path" and the layer-by-layer execution-time estimate.
#include <lumora/circuit/gates.hpp>
#include <lumora/optimization/passes.hpp>
#include <lumora/runtime/runtime.hpp>

#include <algorithm>
#include <string>
#include <unordered_map>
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
using rt::kwnames;

namespace {

// Turns a circuit's gate list into layers whose gates share no qubit, and derives depth, profiles,
// a reordered circuit and time estimates from them. Most entry points start at compute_levels,
// which snapshots the gates and gives each a level; buckets then groups gate indices by level for
// the functions that need the gates themselves. The critical-path analysis stands apart: it reuses
// collect_qubits but counts gates per qubit and computes no levels. The analyser class stores just
// the circuit and recomputes on each call, so nothing is cached between calls. Module
// initialisation must intern the names and store the layer class before any layer can be built.
LUMORA_NAMES(gates, targets, controls, gate_type, parameters, name, n_qubits, add_gate, analyze, circuit, layer_id);

// Holds the Python class that find_parallel_layers instantiates; module initialisation fills it
// once the dataclass is built.
struct State {
    rt::Immortal parallel_layer_cls;
};
State S;

// The ASAP level of every gate over its qubit set (targets, plus controls when
// they are truthy). Qubits that are machine ints are keyed in C++; any other
// qubit object switches the whole pass to a dictionary keyed by the objects
// themselves, so equality is Python's (1, True and 1.0 are one qubit).
struct Levels {
    // Level and offset indices refer to positions in this snapshot, so consumers must read gates
    // from here and not from circuit.gates again.
    nb::object gates;       // snapshot of circuit.gates
    std::vector<int> level; // per gate
    int n_levels = 0;
    // Has one entry more than there are gates and starts with 0, so a gate without qubits is an
    // empty range. Gates on qubits {0}, {0,1} and {2} give 0, 1, 3, 4.
    std::vector<size_t> qoff; // qubits of gate i: qobj[qoff[i] .. qoff[i+1])
    std::vector<nb::object> qobj;
};

// Appends the gate's targets and then its controls to out without clearing it, which lets
// compute_levels gather all gates in one flat vector. Duplicates are kept: a qubit listed twice
// appears twice.
void collect_qubits(nb::handle gate, std::vector<nb::object> &out) {
    nb::object targets = getattr(gate, N.targets);
    nb::object controls = getattr(gate, N.controls);
    auto take = [&](nb::handle seq) {
        // Copying the items takes references and runs no Python code, so an
        // exact list needs no snapshot of its own.
        nb::object items = PyList_CheckExact(seq.ptr()) ? nb::borrow(seq) : rt::snapshot(seq);
        Py_ssize_t n = PyList_GET_SIZE(items.ptr());
        // The borrow takes a reference of its own, so the qubit stays alive in out even if the
        // gate's list is changed or released later.
        for (Py_ssize_t k = 0; k < n; ++k) out.push_back(nb::borrow(PyList_GET_ITEM(items.ptr(), k)));
    };
    take(targets);
    // None and empty controls both mean an uncontrolled gate. The exact-list test reads the size
    // directly, while other types go through Python truthiness, which may run their code.
    if (!controls.is_none() &&
        (PyList_CheckExact(controls.ptr()) ? PyList_GET_SIZE(controls.ptr()) > 0 : rt::truthy(controls)))
        take(controls);
}

// Works in three steps: collect the qubits of all gates, replace each distinct qubit by a small
// id, then sweep the gates once in circuit order. For H(0), CNOT(0,1), X(2) the levels are 0, 1, 0
// and n_levels is 2. An empty circuit gives no levels and n_levels 0.
Levels compute_levels(nb::handle circuit) {
    Levels L;
    // Reading gate attributes can run Python code that alters the circuit, so the loops below walk
    // a fixed list whose length and indices cannot shift.
    L.gates = rt::snapshot(getattr(circuit, N.gates));
    Py_ssize_t n = PyList_GET_SIZE(L.gates.ptr());
    L.level.assign((size_t) n, 0);
    L.qoff.reserve((size_t) n + 1);
    L.qoff.push_back(0);
    bool all_ints = true;
    std::vector<long long> qint;
    for (Py_ssize_t i = 0; i < n; ++i) {
        rt::check_signals_every((size_t) i);
        size_t before = L.qobj.size();
        collect_qubits(PyList_GET_ITEM(L.gates.ptr(), i), L.qobj);
        // Once one qubit fails the integer test, conversion stops for good, but the objects are
        // still collected. qint is then incomplete and is not read; while all_ints holds, it runs
        // parallel to qobj index by index.
        for (size_t k = before; all_ints && k < L.qobj.size(); ++k) {
            PyObject *q = L.qobj[k].ptr();
            int overflow = 0;
            // The type check comes first because the conversion would try other objects'
            // __index__. Bools pass as the ints 0 and 1, and an int outside the long long range
            // sets overflow and sends the pass to the dictionary.
            long long v = PyLong_Check(q) ? PyLong_AsLongLongAndOverflow(q, &overflow) : 0;
            if (!PyLong_Check(q) || overflow) all_ints = false;
            else qint.push_back(v);
        }
        L.qoff.push_back(L.qobj.size());
    }

    // Dense ids per distinct qubit, then one pass of last-use levels.
    std::vector<int> ids(L.qobj.size());
    int n_ids = 0;
    if (all_ints) {
        // Qubits from 0 to 65535 use a directly indexed table; negative or larger ones go to the
        // hash map, so a single huge qubit number does not force a huge allocation.
        constexpr long long kDense = 1 << 16;
        std::vector<int> dense;
        std::unordered_map<long long, int> sparse;
        for (size_t k = 0; k < qint.size(); ++k) {
            long long v = qint[k];
            if (v >= 0 && v < kDense) {
                // The table grows just far enough for v, with -1 marking a qubit not yet seen.
                // Qubits 5, 2, 5 get the ids 0, 1, 0.
                if ((size_t) v >= dense.size()) dense.resize((size_t) v + 1, -1);
                if (dense[(size_t) v] < 0) dense[(size_t) v] = n_ids++;
                ids[k] = dense[(size_t) v];
            } else {
                // emplace leaves an existing entry untouched, so n_ids may advance only when the
                // entry is fresh; otherwise ids would have gaps.
                auto [it, fresh] = sparse.emplace(v, n_ids);
                if (fresh) ++n_ids;
                ids[k] = it->second;
            }
        }
    } else {
        nb::dict map;
        for (size_t k = 0; k < L.qobj.size(); ++k) {
            rt::check_signals_every(k);
            // Returns a borrowed reference, or null both for a missing key and for an error. An
            // unhashable qubit or a failing __eq__ is told apart by the PyErr_Occurred check
            // below.
            PyObject *found = PyDict_GetItemWithError(map.ptr(), L.qobj[k].ptr());
            if (found) {
                ids[k] = (int) PyLong_AsLong(found);
            } else {
                if (PyErr_Occurred()) throw nb::python_error();
                nb::object id = nb::int_(n_ids);
                rt::check(PyDict_SetItem(map.ptr(), L.qobj[k].ptr(), id.ptr()) == 0);
                ids[k] = n_ids++;
            }
        }
    }
    // next[id] is the first level still free on that qubit: one more than the level of the last
    // gate that touched it, or 0 if none has.
    std::vector<int> next((size_t) n_ids, 0);
    for (Py_ssize_t i = 0; i < n; ++i) {
        int lvl = 0;
        // The maximum over all the gate's qubits must be known before any is updated. Merging the
        // two loops would leave earlier qubits with too low a level, and a qubit listed twice
        // would push its own gate down a level.
        for (size_t k = L.qoff[(size_t) i]; k < L.qoff[(size_t) i + 1]; ++k) lvl = std::max(lvl, next[(size_t) ids[k]]);
        for (size_t k = L.qoff[(size_t) i]; k < L.qoff[(size_t) i + 1]; ++k) next[(size_t) ids[k]] = lvl + 1;
        L.level[(size_t) i] = lvl;
        // A gate without qubits keeps level 0 and still counts as a layer. A level above 0 arises
        // only from a gate one level earlier, so the levels have no gaps.
        L.n_levels = std::max(L.n_levels, lvl + 1);
    }
    return L;
}

// Gate indices grouped by level, each group in circuit order.
std::vector<std::vector<Py_ssize_t>> buckets(const Levels &L) {
    // n_levels is one above the highest level, so each index is in range, and since levels have no
    // gaps no group is empty.
    std::vector<std::vector<Py_ssize_t>> out((size_t) L.n_levels);
    for (size_t i = 0; i < L.level.size(); ++i) out[(size_t) L.level[i]].push_back((Py_ssize_t) i);
    return out;
}

// Builds one ParallelLayer per level, holding (index, gate) pairs in circuit order and the set of
// qubits they touch. For H(0), CNOT(0,1), X(2), layer 0 holds gates 0 and 2 with qubits {0, 2},
// and layer 1 holds gate 1 with {0, 1}.
nb::object find_parallel_layers(nb::handle circuit) {
    Levels L = compute_levels(circuit);
    auto groups = buckets(L);
    nb::list result;
    for (size_t l = 0; l < groups.size(); ++l) {
        rt::check_signals_every(l);
        const auto &g = groups[l];
        nb::object gates = rt::steal_or_throw(PyList_New((Py_ssize_t) g.size()));
        nb::object used = rt::steal_or_throw(PySet_New(nullptr));
        for (size_t k = 0; k < g.size(); ++k) {
            Py_ssize_t i = g[k];
            nb::object idx = nb::int_(i);
            PyObject *pair = rt::check(PyTuple_Pack(2, idx.ptr(), PyList_GET_ITEM(L.gates.ptr(), i)));
            // PyList_SET_ITEM takes over the reference to pair, so pair must not be released here.
            // The list was created at its final size, and each slot is filled exactly once.
            PyList_SET_ITEM(gates.ptr(), (Py_ssize_t) k, pair);
            for (size_t q = L.qoff[(size_t) i]; q < L.qoff[(size_t) i + 1]; ++q)
                rt::check(PySet_Add(used.ptr(), L.qobj[q].ptr()) == 0);
        }
        nb::object id = nb::int_((Py_ssize_t) l);
        // Positional arguments in the field order of the dataclass: layer_id, gates, qubits_used,
        // depth_position. The layer number serves as both first and last field, so a change to the
        // field order must be repeated here.
        PyObject *argv[] = {id.ptr(), gates.ptr(), used.ptr(), id.ptr()};
        result.append(rt::steal_or_throw(PyObject_Vectorcall(S.parallel_layer_cls.ptr(), argv, 4, nullptr)));
    }
    return result;
}

// Counts gates per level without building layer objects. Levels 0, 1, 0 give [2, 1]; the counts
// add up to the number of gates.
nb::object parallelism_profile(nb::handle circuit) {
    Levels L = compute_levels(circuit);
    std::vector<Py_ssize_t> counts((size_t) L.n_levels, 0);
    for (int lvl : L.level) ++counts[(size_t) lvl];
    nb::list out;
    for (Py_ssize_t c : counts) out.append(nb::int_(c));
    return out;
}

// Emits the groups one after another into a fresh circuit of the same n_qubits. Gates that share a
// qubit have strictly rising levels, so their relative order survives; only gates on disjoint
// qubits pass each other. H(0), CNOT(0,1), X(2) becomes H(0), X(2), CNOT(0,1).
nb::object optimize_for_parallelism(nb::handle circuit) {
    Levels L = compute_levels(circuit);
    auto groups = buckets(L);
    static PyObject *kw_new = kwnames({"n_qubits"});
    nb::object nq = getattr(circuit, N.n_qubits);
    PyObject *cargv[] = {nq.ptr()};
    // The positional count is 0, so the single value in cargv is matched to the keyword n_qubits.
    nb::object result = rt::steal_or_throw(PyObject_Vectorcall(Model::get().circuit.ptr(), cargv, 0, kw_new));
    // Controls and name travel with the gate: dropping the controls would
    // change what the circuit does.
    static PyObject *kw_add = kwnames({"targets", "controls", "parameters", "name"});
    Py_ssize_t done = 0;
    for (const auto &g : groups) {
        for (Py_ssize_t i : g) {
            rt::check_signals_every((size_t) ++done);
            nb::handle gate = PyList_GET_ITEM(L.gates.ptr(), i);
            nb::object gt = getattr(gate, N.gate_type), targets = getattr(gate, N.targets),
                       controls = getattr(gate, N.controls), params = getattr(gate, N.parameters),
                       name = getattr(gate, N.name);
            call_method(result, N.add_gate, {gt.ptr(), targets.ptr(), controls.ptr(), params.ptr(), name.ptr()},
                        kw_add);
        }
    }
    return result;
}

// Collects for each qubit the indices of the gates touching it and picks the longest list. This is
// a count per qubit, not a dependency chain: CNOT(0,1), CNOT(1,2), X(2) has depth 3, but qubits 1
// and 2 are each touched twice, so the result is qubit 1 with length 2.
nb::object analyze_critical_path(nb::handle circuit) {
    nb::object gates = rt::snapshot(getattr(circuit, N.gates));
    nb::dict chains; // insertion-ordered: first touch order
    Py_ssize_t n = PyList_GET_SIZE(gates.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        rt::check_signals_every((size_t) i);
        std::vector<nb::object> qubits;
        collect_qubits(PyList_GET_ITEM(gates.ptr(), i), qubits);
        nb::object idx = nb::int_(i);
        for (const nb::object &q : qubits) {
            // An invalid object means the qubit has no list yet. Lookup follows Python equality,
            // so 1 and True share a list under whichever came first.
            nb::object lst = rt::dict_get(chains, q);
            if (!lst.is_valid()) {
                lst = rt::steal_or_throw(PyList_New(0));
                rt::check(PyDict_SetItem(chains.ptr(), q.ptr(), lst.ptr()) == 0);
            }
            rt::check(PyList_Append(lst.ptr(), idx.ptr()) == 0);
        }
    }
    nb::object longest = rt::steal_or_throw(PyList_New(0));
    nb::object longest_qubit = nb::int_(-1);
    nb::dict depths;
    nb::object items = rt::steal_or_throw(PyDict_Items(chains.ptr()));
    for (nb::handle kv : items) {
        nb::object q = nb::borrow(PyTuple_GET_ITEM(kv.ptr(), 0));
        nb::object lst = nb::borrow(PyTuple_GET_ITEM(kv.ptr(), 1));
        Py_ssize_t len = PyList_GET_SIZE(lst.ptr());
        // The strict comparison keeps the first touched qubit on a tie. Lists in chains hold at
        // least one index, so the -1 default survives only when no gate touches a qubit.
        if (len > PyList_GET_SIZE(longest.ptr())) {
            longest = lst;
            longest_qubit = q;
        }
        rt::check(PyDict_SetItem(depths.ptr(), q.ptr(), nb::int_(len).ptr()) == 0);
    }
    nb::dict out;
    out["critical_qubit"] = longest_qubit;
    out["critical_path_length"] = nb::int_(PyList_GET_SIZE(longest.ptr()));
    out["critical_path_gates"] = longest;
    out["qubit_depths"] = depths;
    return out;
}

// Builds a new dictionary on each call, keyed by the model's enum members so that a gate's
// gate_type finds its entry directly. Kinds left out here get the caller's fallback of 1.0.
nb::object default_gate_times() {
    const Model &m = Model::get();
    nb::dict t;
    auto put = [&](GateKind k, double v) { t[m.member(k)] = nb::float_(v); };
    put(GateKind::H, 1.0);
    put(GateKind::X, 1.0);
    put(GateKind::Y, 1.0);
    put(GateKind::Z, 1.0);
    put(GateKind::RX, 1.5);
    put(GateKind::RY, 1.5);
    put(GateKind::RZ, 1.5);
    put(GateKind::CNOT, 2.0);
    put(GateKind::CZ, 2.0);
    put(GateKind::SWAP, 3.0);
    put(GateKind::CCX, 4.0);
    return t;
}

// Adds up the slowest gate time of each layer. With the built-in table, H(0), CNOT(0,1), X(2)
// gives max(1.0, 1.0) + 2.0 = 3.0. Times are compared and added as Python objects, so a caller's
// table may hold ints or other number types; an empty circuit gives 0.0.
nb::object estimate_execution_time(nb::handle circuit, nb::handle gate_times) {
    nb::object table = gate_times.is_none() ? default_gate_times() : nb::borrow(gate_times);
    Levels L = compute_levels(circuit);
    auto groups = buckets(L);
    nb::object total = nb::float_(0.0);
    nb::object one = nb::float_(1.0);
    Py_ssize_t done = 0;
    for (const auto &g : groups) {
        nb::object layer_time;
        for (Py_ssize_t i : g) {
            rt::check_signals_every((size_t) ++done);
            nb::object gt = getattr(PyList_GET_ITEM(L.gates.ptr(), i), N.gate_type);
            nb::object t = rt::dict_get(table, gt);
            if (!t.is_valid()) t = one;
            // The first gate sets layer_time, later ones replace it only when greater. As no group
            // is empty, layer_time is valid when it is added to the total.
            if (!layer_time.is_valid() || rt::compare(t, layer_time, Py_GT)) layer_time = t;
        }
        total = rt::add(total, layer_time);
    }
    return total;
}

// ------------------------------------------------------------------ analyser

nb::object analyze_of(nb::handle self) { return call_method(self, N.analyze); }

// Averages come from the layers that analyze returned, while total_gates and efficiency use the
// circuit's own gate list. Three gates in two layers of 2 and 1 give an average of 1.5, a maximum
// of 2 and an efficiency of 1.5.
nb::object stats(Args &a) {
    nb::object layers = rt::snapshot(analyze_of(a.self()));
    nb::object circuit = getattr(a.self(), N.circuit);
    Py_ssize_t total = rt::length(getattr(circuit, N.gates));
    Py_ssize_t depth = PyList_GET_SIZE(layers.ptr());
    long long sum = 0, mx = 0;
    for (Py_ssize_t i = 0; i < depth; ++i) {
        nb::object layer = nb::borrow(PyList_GET_ITEM(layers.ptr(), i));
        Py_ssize_t n = rt::length(layer.attr("gates"));
        sum += n;
        mx = i == 0 ? n : std::max<long long>(mx, n);
    }
    nb::dict d;
    d["total_gates"] = nb::int_(total);
    d["depth"] = nb::int_(depth);
    // Guards the divisions by depth; without layers the ratios are the int 0, not a float.
    if (depth > 0) {
        d["avg_parallelism"] = nb::float_((double) sum / (double) depth);
        d["max_parallelism"] = nb::int_(mx);
        d["efficiency"] = nb::float_((double) total / (double) depth);
    } else {
        d["avg_parallelism"] = nb::int_(0);
        d["max_parallelism"] = nb::int_(0);
        d["efficiency"] = nb::int_(0);
    }
    return d;
}

// Builds the text from a header and one block per layer, with gate lines such as "Gate 1: ... on
// qubits [1]". The bracket lists targets alone, so controls do not show up there.
nb::object visualize_layers(Args &a) {
    nb::object layers = rt::snapshot(analyze_of(a.self()));
    nb::object circuit = getattr(a.self(), N.circuit);
    Py_ssize_t total = rt::length(getattr(circuit, N.gates));
    std::string s = "Circuit Depth: " + std::to_string(PyList_GET_SIZE(layers.ptr())) +
                    " layers\nTotal Gates: " + std::to_string(total) + "\n";
    Py_ssize_t n = PyList_GET_SIZE(layers.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        rt::check_signals_every((size_t) i);
        nb::object layer = nb::borrow(PyList_GET_ITEM(layers.ptr(), i));
        s += "\nLayer " + rt::str(getattr(layer, N.layer_id)) + ":";
        nb::object entries = rt::snapshot(layer.attr("gates"));
        for (nb::handle entry : entries) {
            // Accepts any iterable as an entry, and the size check must come before the two
            // unchecked item reads below.
            nb::object pair = rt::steal_or_throw(PySequence_Tuple(entry.ptr()));
            if (PyTuple_GET_SIZE(pair.ptr()) != 2) rt::raise_value_error("layer entries must be (index, gate) pairs");
            nb::object index = nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 0));
            nb::object gate = nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 1));
            s += "\n  Gate " + rt::str(index) + ": " + rt::str(getattr(gate, N.gate_type)) + " on qubits [";
            nb::object targets = rt::snapshot(getattr(gate, N.targets));
            for (Py_ssize_t k = 0; k < PyList_GET_SIZE(targets.ptr()); ++k) {
                if (k) s += ",";
                s += rt::str(nb::borrow(PyList_GET_ITEM(targets.ptr(), k)));
            }
            s += "]";
        }
        s += "\n";
    }
    return rt::text(s);
}

// Argument lists of methods start with self, those of module functions do not; the remaining names
// follow the order of the Arg entries in the matching signature.
LUMORA_ARGS(InitArgs, self, circuit);
LUMORA_ARGS(CircuitArgs, circuit);
LUMORA_ARGS(EstimateArgs, circuit, gate_times);

} // namespace

LUMORA_MODULE(parallelization, m) {
    m.attr("__doc__") = "Parallel layers of a circuit: layering, depth profiles and reordering for parallelism.";
    // Must run before anything uses a name from N, including the methods registered below.
    N.intern_all();
    lumora::optimization::export_pass_names(m, {"List", "Set", "Dict", "Tuple"});
    m.attr("defaultdict") = rt::import("collections").attr("defaultdict");

    {
        rt::ClassBuilder cb(m, "ParallelLayer", {}, "Represents a layer of gates that can execute in parallel.");
        cb.field("layer_id", "int")
            .field("gates", "List[Tuple[int, Gate]]")
            .field("qubits_used", "Set[int]")
            .field("depth_position", "int");
        // Stored here so that find_parallel_layers can call the class; the field order above is
        // the one its positional call relies on.
        S.parallel_layer_cls.set(cb.build_dataclass());
    }
    {
        rt::ClassBuilder cb(m, "ParallelizationAnalyzer", {}, "Analyzes circuit parallelization opportunities.");
        cb.method(
              "__init__", rt::sig<InitArgs>({Arg("circuit")}),
              [](Args &a) {
                  rt::setattr(a.self(), N.circuit, a[InitArgs::circuit]);
                  return nb::none();
              },
              "Analyse circuit (a UnifiedCircuit), read afresh by every method.")
            .method(
                "analyze", {}, [](Args &a) { return find_parallel_layers(getattr(a.self(), N.circuit)); },
                "Find parallel layers in the circuit.\n\n"
                "Each gate goes to the earliest layer after every earlier gate sharing a qubit\n"
                "(targets and controls) with it.")
            .method(
                "compute_depth", {}, [](Args &a) { return nb::object(nb::int_(rt::length(analyze_of(a.self())))); },
                "Compute circuit depth (number of parallel layers).")
            .method("get_parallelism_stats", {}, stats,
                    "Get statistics about circuit parallelism.\n\n"
                    "Returns:\n    total_gates, depth, avg_parallelism and max_parallelism (gates per\n"
                    "    layer) and efficiency (gates / depth); 0 for an empty circuit")
            .method("visualize_layers", {}, visualize_layers, "Create text visualization of parallel layers.");
        cb.build();
    }

    rt::def(
        m, "find_parallel_layers", rt::sig<CircuitArgs>({Arg("circuit")}),
        [](Args &a) { return find_parallel_layers(a[CircuitArgs::circuit]); },
        "Find layers of gates that can execute in parallel.");
    // Takes the depth straight from the levels, which spares building the layer objects that
    // compute_depth on the analyser goes through.
    rt::def(
        m, "compute_circuit_depth", rt::sig<CircuitArgs>({Arg("circuit")}),
        [](Args &a) { return nb::object(nb::int_(compute_levels(a[CircuitArgs::circuit]).n_levels)); },
        "Compute circuit depth (number of parallel layers).");
    rt::def(
        m, "optimize_for_parallelism", rt::sig<CircuitArgs>({Arg("circuit")}),
        [](Args &a) { return optimize_for_parallelism(a[CircuitArgs::circuit]); },
        "Reorder gates layer by layer into a new circuit.\n\n"
        "Gates are emitted by parallel layer, in circuit order within a layer; controls,\n"
        "parameters and names are kept. The layers are those of the input order, so the\n"
        "depth and the circuit's action stay the same: this groups, it does not shorten.");
    rt::def(
        m, "analyze_critical_path", rt::sig<CircuitArgs>({Arg("circuit")}),
        [](Args &a) { return analyze_critical_path(a[CircuitArgs::circuit]); },
        "Analyze the critical path (busiest qubit) of the circuit.\n\n"
        "Returns:\n    critical_qubit (the qubit touched by most gates, first touched on a tie;\n"
        "    -1 for no gates), critical_path_length, critical_path_gates (its gate\n"
        "    indices) and qubit_depths (gate count per qubit)");
    rt::def(
        m, "get_parallelism_profile", rt::sig<CircuitArgs>({Arg("circuit")}),
        [](Args &a) { return parallelism_profile(a[CircuitArgs::circuit]); },
        "Get the number of gates in each parallel layer.");
    rt::def(
        m, "estimate_execution_time", rt::sig<EstimateArgs>({Arg("circuit"), Arg("gate_times", Kind::Dict).none()}),
        [](Args &a) { return estimate_execution_time(a[EstimateArgs::circuit], a[EstimateArgs::gate_times]); },
        "Estimate circuit execution time from per-gate times.\n\n"
        "The sum over the parallel layers of the slowest gate in each. gate_times maps\n"
        "GateType to a time (None: a built-in table in arbitrary units); an unlisted\n"
        "type takes 1.0.");
}
