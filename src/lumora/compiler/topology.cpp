// Device coupling graphs for the device compiler: all-to-all, linear chain and
// rectangular grid devices, or any caller-given edge list. Shortest paths come
// from one breadth-first search per source qubit, kept on the topology, so
// routing a long circuit searches each source once.
#include <lumora/runtime/runtime.hpp>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace rt = lumora::rt;
namespace nb = nanobind;
using rt::Arg;
using rt::Args;
using rt::Kind;

namespace {

// Name tag of the capsule that carries a Graph. graph_of() checks it before casting the pointer,
// so making, checking and freeing the capsule must all use this one constant.
constexpr const char *kCapsule = "lumora.compiler.topology.graph";
// Largest device: qubit numbers are kept as 32-bit ints.
constexpr long long kMaxQubits = 1LL << 30;

// Each coupling is entered in adj from both ends, so the graph is undirected. install() fills n
// and adj; after that only the parent tables grow. Self-couplings never get in, because
// read_edges() refuses them and create_topology() generates pairs with distinct ends.
struct Graph {
    int n = 0;
    std::vector<std::vector<int>> adj;    // ascending, no repeats
    std::vector<std::vector<int>> parent; // per source, filled on first use

    // Binary search is right only while each list is ascending. The indices must be valid already,
    // which qubit_arg() sees to. A qubit asked about itself gives false.
    bool connected(int a, int b) const { return std::binary_search(adj[a].begin(), adj[a].end(), b); }

    // Breadth-first search giving, for each qubit, the one before it on a shortest path from src.
    // src is its own parent, and -1 marks a qubit not reached: on the chain 0-1-2, bfs(0) yields
    // {0, 0, 1}. Neighbours are tried in ascending order, which settles routes of equal length: on
    // a 2x2 grid searched from 0, qubit 3 gets parent 1, not 2. The outer vector is sized once, so
    // a returned reference stays valid while other sources are searched.
    const std::vector<int> &bfs(int src) {
        if (parent.empty()) parent.resize((size_t) n);
        std::vector<int> &par = parent[(size_t) src];
        if (!par.empty()) return par;
        // Four bytes per qubit, for this one table. Each new source adds another, so a device
        // queried from every qubit holds n * n ints.
        rt::check_memory("a shortest-path table of " + std::to_string(n) + " qubits", 4.0 * n);
        par.assign((size_t) n, -1);
        par[(size_t) src] = src;
        std::vector<int> queue;
        queue.reserve((size_t) n);
        queue.push_back(src);
        // Uses an index because the body appends to the queue. A qubit is appended only when its
        // parent changes from -1, so it enters once and the reserved n slots are enough.
        for (size_t head = 0; head < queue.size(); ++head) {
            rt::check_signals_every(head);
            int u = queue[head];
            for (int v : adj[(size_t) u])
                if (par[(size_t) v] < 0) {
                    // The first arrival wins. The queue runs in order of distance from src, so a
                    // later u cannot offer v a shorter route.
                    par[(size_t) v] = u;
                    queue.push_back(v);
                }
        }
        return par;
    }
};

LUMORA_NAMES(_graph, n_qubits, name, edges);

struct State {
    // The class as built at load, which new_topology() compares with what the module's name is
    // bound to now.
    rt::Immortal topology_cls;
    // Module-level functions read the module's classes when they run, as Python
    // code does, so a class rebound on the module is the one they build.
    rt::Globals globals;
};
State S;

// Finds the C++ graph behind a Python instance. An object whose __init__ never ran, such as one of
// a subclass that does not call it, lacks _graph and gets a TypeError saying so; errors other than
// AttributeError pass through.
Graph &graph_of(nb::handle self) {
    PyObject *cap = PyObject_GetAttr(self.ptr(), N._graph.ptr());
    if (!cap) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        rt::raise_type_error("DeviceTopology.__init__ was not called on this object");
    }
    // Holds the capsule only until the return. After that the graph lives through the instance's
    // own _graph attribute, so callers must not store the reference beyond the call in progress.
    nb::object keep = nb::steal(cap);
    // The test also fails for an object that is no capsule at all, so a foreign value assigned to
    // _graph ends in a TypeError instead of a bad cast.
    if (!PyCapsule_IsValid(cap, kCapsule)) rt::raise_type_error("DeviceTopology._graph is not a coupling graph");
    return *static_cast<Graph *>(PyCapsule_GetPointer(cap, kCapsule));
}

// The range test is done in long long, before narrowing to int, so a huge number is refused rather
// than wrapped into range.
int qubit_arg(const Graph &g, const Args &a, size_t i, const char *what) {
    long long q = a.to_int(i);
    if (q < 0 || q >= g.n)
        rt::raise_value_error(std::string(what) + " " + std::to_string(q) + " is not a qubit of the device (0 to " +
                              std::to_string(g.n - 1) + ")");
    return (int) q;
}

// Accepts 1 to kMaxQubits. Because 0 is refused, create_topology() can use 0 to mean "not given".
long long qubit_count(long long n, const char *what) {
    if (n < 1) rt::raise_value_error(std::string(what) + " must be at least 1, got " + std::to_string(n));
    if (n > kMaxQubits) rt::raise_value_error(std::string(what) + " " + std::to_string(n) + " is too large");
    return n;
}

// Installs the graph on the instance, with the public attributes.
void install(nb::handle self, long long n, std::vector<std::pair<int, int>> edges, nb::handle name) {
    // Pairs arrive with the smaller qubit first, so (0, 1) and (1, 0) are equal by now; sorting
    // puts them side by side for unique to drop. A repeat left in would appear twice in adj and in
    // the public list.
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    rt::check_memory("a coupling graph of " + std::to_string(edges.size()) + " edges",
                     (double) edges.size() * 160.0 + (double) n * 64.0);
    // Owned by hand until the capsule exists, hence the delete when PyCapsule_New fails. From then
    // on the capsule's destructor frees the graph, also when a later step throws.
    auto *g = new Graph();
    nb::object cap = nb::steal(PyCapsule_New(
        g, kCapsule, [](PyObject *c) { delete static_cast<Graph *>(PyCapsule_GetPointer(c, kCapsule)); }));
    if (!cap.is_valid()) {
        delete g;
        throw nb::python_error();
    }
    g->n = (int) n;
    g->adj.resize((size_t) n);
    // The slots of the new list are empty until the loop fills them; PyList_SET_ITEM takes over
    // the reference released from t.
    nb::object edge_list = rt::steal_or_throw(PyList_New((Py_ssize_t) edges.size()));
    for (size_t i = 0; i < edges.size(); ++i) {
        rt::check_signals_every(i);
        auto [a, b] = edges[i];
        g->adj[(size_t) a].push_back(b);
        g->adj[(size_t) b].push_back(a);
        nb::object t = nb::make_tuple(a, b);
        PyList_SET_ITEM(edge_list.ptr(), (Py_ssize_t) i, t.release().ptr());
    }
    // connected() depends on this order.
    for (auto &l : g->adj) std::sort(l.begin(), l.end());
    // The attributes are set only once graph and list are complete, so an interrupt during filling
    // leaves the instance as it was. Queries read _graph, so editing the public edges list does
    // not affect them.
    rt::setattr(self, N._graph, cap);
    rt::setattr(self, N.n_qubits, nb::int_(n));
    rt::setattr(self, N.name, name);
    rt::setattr(self, N.edges, edge_list);
}

// Puts the smaller qubit first, (3, 1) becoming (1, 3), which is what lets install() find repeats.
// n must have passed qubit_count(), because the casts to int rely on the range test against it.
std::vector<std::pair<int, int>> read_edges(nb::handle edges, long long n) {
    std::vector<std::pair<int, int>> out;
    std::vector<nb::object> items = rt::seq_items(edges);
    out.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        rt::check_signals_every(i);
        std::vector<nb::object> pair = rt::seq_items(items[i]);
        if (pair.size() != 2) rt::raise_value_error("Each edge must be a pair of qubits, got " + rt::repr(items[i]));
        long long a = rt::as_int(pair[0], "An edge's qubit"), b = rt::as_int(pair[1], "An edge's qubit");
        if (a < 0 || a >= n || b < 0 || b >= n)
            rt::raise_value_error("Edge " + rt::repr(items[i]) + " names a qubit outside 0 to " +
                                  std::to_string(n - 1));
        if (a == b) rt::raise_value_error("Edge " + rt::repr(items[i]) + " couples a qubit to itself");
        out.emplace_back((int) std::min(a, b), (int) std::max(a, b));
    }
    return out;
}

LUMORA_ARGS(InitArgs, self, n_qubits, edges, name);
nb::object topology_init(Args &a) {
    long long n = qubit_count(a.to_int(InitArgs::n_qubits), "n_qubits");
    install(a.self(), n, read_edges(a[InitArgs::edges], n), a[InitArgs::name]);
    return nb::none();
}

nb::object new_topology(long long n, std::vector<std::pair<int, int>> edges, const std::string &name) {
    nb::object cls = S.globals("DeviceTopology");
    if (cls.ptr() != S.topology_cls.ptr()) {
        // A rebound class is built through its own constructor.
        nb::list pairs;
        for (size_t i = 0; i < edges.size(); ++i) {
            rt::check_signals_every(i);
            pairs.append(nb::make_tuple(edges[i].first, edges[i].second));
        }
        return cls(n, pairs, nb::str(name.c_str(), name.size()));
    }
    // With the class unchanged, the instance is allocated without calling __init__, and install()
    // takes the C++ pairs directly instead of having them turned into Python tuples and parsed
    // back.
    nb::object self =
        rt::steal_or_throw(PyBaseObject_Type.tp_new((PyTypeObject *) S.topology_cls.ptr(), nb::tuple().ptr(), nullptr));
    install(self, n, std::move(edges), rt::text(name));
    return self;
}

LUMORA_ARGS(CreateArgs, kind, n_qubits, rows, cols);
nb::object create_topology(Args &a) {
    using P = CreateArgs;
    std::string kind = a.to_string(P::kind);
    auto opt = [&](size_t i, const char *what) -> long long {
        return a.is_none(i) ? 0 : qubit_count(a.to_int(i), what);
    };
    // All three sizes are checked before kind is looked at, so a rows value below 1 is refused
    // even for a linear device, which has no other use for it.
    long long n = opt(P::n_qubits, "n_qubits"), rows = opt(P::rows, "rows"), cols = opt(P::cols, "cols");
    std::vector<std::pair<int, int>> edges;
    if (kind == "all_to_all" || kind == "linear") {
        if (!n) rt::raise_value_error("create_topology('" + kind + "') needs n_qubits");
        if (kind == "linear") {
            for (long long i = 0; i + 1 < n; ++i) edges.emplace_back((int) i, (int) i + 1);
        } else {
            // Must come before the quadratic loop. n(n-1)/2 edges at the 160 bytes install()
            // reckons for each make n(n-1)*80: 4 qubits have 6 edges, 960 bytes.
            rt::check_memory("an all-to-all coupling graph of " + std::to_string(n) + " qubits",
                             (double) n * (double) (n - 1) * 80.0);
            for (long long i = 0; i < n; ++i)
                for (long long j = i + 1; j < n; ++j) edges.emplace_back((int) i, (int) j);
        }
        return new_topology(n, std::move(edges), kind + "_" + std::to_string(n));
    }
    if (kind == "grid") {
        // Row-major numbering; when only n_qubits is given the grid is as square
        // as possible (cols = ceil(sqrt(n))) and its last row may be partial.
        if (rows && cols) {
            // Both factors are at most 2^30, so the product fits in long long and can be compared
            // directly.
            if (rows * cols > kMaxQubits)
                rt::raise_value_error("A grid of " + std::to_string(rows) + "x" + std::to_string(cols) +
                                      " is too large");
            if (n && n != rows * cols)
                rt::raise_value_error("n_qubits " + std::to_string(n) + " does not match a " + std::to_string(rows) +
                                      "x" + std::to_string(cols) + " grid");
            n = rows * cols;
        } else if (!n) {
            rt::raise_value_error("create_topology('grid') needs rows and cols, or n_qubits");
        } else if (rows) {
            // Rounds up: 7 qubits in 2 rows need (7 + 1) / 2 = 4 columns.
            cols = (n + rows - 1) / rows;
        } else if (cols) {
            rows = (n + cols - 1) / cols;
        } else {
            // For 10 qubits the root 3.16 gives 4 columns and (10 + 3) / 4 = 3 rows. The two loops
            // settle cols on the smallest whole number whose square reaches n, whatever rounding
            // the root had.
            cols = (long long) std::ceil(std::sqrt((double) n));
            while (cols * cols < n) ++cols;
            while (cols > 1 && (cols - 1) * (cols - 1) >= n) --cols;
            rows = (n + cols - 1) / cols;
        }
        // Refuses a shape whose last row would be empty, which can happen when only rows is given:
        // 5 qubits in 4 rows get 2 columns, and three rows already hold 6.
        if ((rows - 1) * cols >= n || rows * cols < n)
            rt::raise_value_error("n_qubits " + std::to_string(n) + " does not fill a grid of " + std::to_string(rows) +
                                  "x" + std::to_string(cols));
        for (long long q = 0; q < n; ++q) {
            // Couples q to its right neighbour unless q ends a row, then to the qubit directly
            // below. The comparisons with n leave out the missing part of a short last row: with
            // 10 qubits in 4 columns, 5 couples down to 9 but 6 has nothing below it.
            if ((q + 1) % cols != 0 && q + 1 < n) edges.emplace_back((int) q, (int) q + 1);
            if (q + cols < n) edges.emplace_back((int) q, (int) (q + cols));
        }
        std::string name = "grid_" + std::to_string(rows) + "x" + std::to_string(cols);
        // Only a partial last row adds the count: 10 qubits are named grid_3x4_10, 12 are
        // grid_3x4.
        if (rows * cols != n) name += "_" + std::to_string(n);
        return new_topology(n, std::move(edges), name);
    }
    rt::raise_value_error("Unknown topology type: '" + kind + "' (expected 'all_to_all', 'linear' or 'grid')");
}

nb::object ints(const std::vector<int> &v) {
    nb::object l = rt::steal_or_throw(PyList_New((Py_ssize_t) v.size()));
    for (size_t i = 0; i < v.size(); ++i) PyList_SET_ITEM(l.ptr(), (Py_ssize_t) i, rt::check(PyLong_FromLong(v[i])));
    return l;
}

LUMORA_ARGS(QubitArgs, self, qubit);
LUMORA_ARGS(PairArgs, self, qubit1, qubit2);

// Walks the parents back from dst to src and reverses the result, so qubit1 comes first. Two equal
// qubits give a list of one; a dst that the search never reached has parent -1 and raises
// ValueError.
nb::object shortest_path(Args &a) {
    Graph &g = graph_of(a.self());
    int src = qubit_arg(g, a, PairArgs::qubit1, "Qubit"), dst = qubit_arg(g, a, PairArgs::qubit2, "Qubit");
    const std::vector<int> &par = g.bfs(src);
    if (par[(size_t) dst] < 0)
        rt::raise_value_error("No coupling path between qubits " + std::to_string(src) + " and " + std::to_string(dst));
    std::vector<int> path;
    for (int v = dst; v != src; v = par[(size_t) v]) path.push_back(v);
    path.push_back(src);
    std::reverse(path.begin(), path.end());
    return ints(path);
}

} // namespace

LUMORA_MODULE(topology, m) {
    S.globals.bind(m);
    N.intern_all();
    m.attr("__doc__") = "Device coupling topologies for circuit compilation.";

    rt::ClassBuilder cb(m, "DeviceTopology", {}, "Coupling graph of a device's physical qubits.");
    cb.method("__init__",
              rt::sig<InitArgs>({Arg("n_qubits", Kind::Int), Arg("edges"), Arg("name", Kind::Str).def("custom")}),
              topology_init,
              "Coupling graph of n_qubits physical qubits (0 .. n_qubits-1).\n\n"
              "`edges` are undirected (q1, q2) pairs, stored sorted and without repeats; a qubit out of\n"
              "range or coupled to itself raises ValueError.")
        .method(
            "get_neighbors", rt::sig<QubitArgs>({Arg("qubit", Kind::Int)}),
            [](Args &a) {
                Graph &g = graph_of(a.self());
                return ints(g.adj[(size_t) qubit_arg(g, a, QubitArgs::qubit, "Qubit")]);
            },
            "Physical qubits coupled to `qubit`, ascending.")
        .method(
            "is_connected", rt::sig<PairArgs>({Arg("qubit1", Kind::Int), Arg("qubit2", Kind::Int)}),
            [](Args &a) {
                Graph &g = graph_of(a.self());
                int p = qubit_arg(g, a, PairArgs::qubit1, "Qubit"), q = qubit_arg(g, a, PairArgs::qubit2, "Qubit");
                return nb::object(nb::bool_(g.connected(p, q)));
            },
            "Whether a two-qubit gate may act on the two physical qubits.")
        .method("shortest_path", rt::sig<PairArgs>({Arg("qubit1", Kind::Int), Arg("qubit2", Kind::Int)}), shortest_path,
                "A shortest coupling path between two physical qubits, both ends included.")
        .method("__repr__", {}, [](Args &a) {
            // Reads the public attributes, not the graph, so a reassigned name shows here.
            nb::handle self = a.self();
            std::string s = "DeviceTopology(name=" + rt::repr(rt::getattr(self, N.name)) +
                            ", n_qubits=" + rt::repr(rt::getattr(self, N.n_qubits)) + ")";
            return nb::object(rt::text(s));
        });
    S.topology_cls.set(cb.build());

    rt::def(m, "create_topology",
            rt::sig<CreateArgs>({Arg("kind", Kind::Str), Arg("n_qubits", Kind::Int).none(),
                                 Arg("rows", Kind::Int).none(), Arg("cols", Kind::Int).none()}),
            create_topology,
            "Build an 'all_to_all', 'linear' or 'grid' topology (a grid from rows and cols, or from n_qubits).");
}
