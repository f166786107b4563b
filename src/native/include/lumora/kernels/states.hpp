// Kernel matrices from engine states: the feature map's circuits are
// collected entry by entry, identical circuits (same gates, qubits and
// resolved angles) are simulated once, and every entry comes from the states
// of its two circuits. States are held in chunks under a fixed memory bound.
#pragma once
#include <lumora/circuit/convert.hpp>
#include <lumora/engine/batch.hpp>
#include <lumora/engine/measure.hpp>
#include <lumora/engine/observables.hpp>
#include <lumora/engine/stop.hpp>
#include <lumora/runtime/ndarray.hpp>
#include <lumora/runtime/runtime.hpp>

#include <cmath>
#include <cstring>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace lumora::kernels {
namespace nb = nanobind;
namespace eng = lumora::engine;

// Widest circuit a kernel simulates: 2^24 amplitudes take 256 MiB.
inline constexpr int kMaxKernelQubits = 24;
// States (or probability vectors) held at once by the matrix path.
inline constexpr double kStateBudgetBytes = 512.0 * 1024 * 1024;

inline void check_width(int n) {
    if (n > kMaxKernelQubits)
        rt::raise_value_error("Circuit of " + std::to_string(n) + " qubits is wider than the " +
                              std::to_string(kMaxKernelQubits) + " qubits a kernel simulates");
}

// The circuit in engine form, refused before any state exists when too wide.
inline eng::Circuit engine_circuit(nb::handle circuit) {
    eng::Circuit c = lumora::circuit::to_engine(circuit);
    check_width(c.n_qubits);
    return c;
}

inline void check_same_width(int a, int b) {
    if (a != b)
        rt::raise_value_error("Circuits of different widths cannot be compared: " + std::to_string(a) + " and " +
                              std::to_string(b) + " qubits");
}

// The state of one circuit, simulated without the GIL.
inline eng::StateVector simulate(const eng::Circuit &c) {
    return lumora::circuit::engine_call([&] { return eng::simulate(c); });
}

// Content key: width, then per op its kind, qubits and parameters (bitwise).
inline std::string content_key(const eng::Circuit &c) {
    std::string k;
    k.reserve(16 + c.ops.size() * 40);
    auto put = [&k](const void *p, size_t n) { k.append(static_cast<const char *>(p), n); };
    put(&c.n_qubits, sizeof c.n_qubits);
    for (const eng::Op &op : c.ops) {
        const auto kind = (std::uint8_t) op.kind;
        put(&kind, 1);
        const auto nt = (std::uint32_t) op.targets.size(), nc = (std::uint32_t) op.controls.size();
        put(&nt, sizeof nt);
        put(op.targets.data(), nt * sizeof(int));
        put(&nc, sizeof nc);
        put(op.controls.data(), nc * sizeof(int));
        for (int s = 0; s < eng::param_count(op.kind); ++s) put(&op.params[(size_t) s], sizeof(double));
        const auto nm = (std::uint32_t) op.matrix.size();
        put(&nm, sizeof nm);
        put(op.matrix.data(), nm * sizeof(eng::cplx));
    }
    return k;
}

// Distinct circuits and, per matrix entry, the two it compares.
struct Collected {
    std::vector<eng::Circuit> unique;
    std::vector<std::size_t> a, b; // row-major, N*M each
    int n_qubits = -1;
    std::size_t rows = 0, cols = 0;
    std::unordered_map<std::string, std::size_t> index;

    std::size_t add(eng::Circuit &&c) {
        if (n_qubits < 0) n_qubits = c.n_qubits;
        else check_same_width(n_qubits, c.n_qubits);
        std::string key = content_key(c);
        auto it = index.find(key);
        if (it != index.end()) return it->second;
        unique.push_back(std::move(c));
        index.emplace(std::move(key), unique.size() - 1);
        return unique.size() - 1;
    }
};

// Entry values from two rows of per-circuit vectors.
enum class Measure { Overlap, Bhattacharyya };

// Fills out[e] for every entry e, chunk by chunk: the circuits an entry chunk
// needs are simulated together (batch call), then the entries are computed.
// `layer` ops are appended to every circuit first (basis changes).
inline void fill_entries(const Collected &col, Measure measure, std::vector<double> &out,
                         const std::vector<eng::Op> &layer = {}) {
    const std::size_t entries = col.a.size();
    out.assign(entries, 0.0);
    if (entries == 0) return;
    const std::size_t dim = (std::size_t) 1 << col.n_qubits;
    const double per = (double) dim * (measure == Measure::Overlap ? 16.0 : 8.0);
    const std::size_t cap = std::max<std::size_t>(2, (std::size_t) (kStateBudgetBytes / per));
    std::vector<std::ptrdiff_t> slot(col.unique.size(), -1);
    std::size_t e0 = 0;
    while (e0 < entries) {
        // Grow the chunk while its distinct circuits fit the budget.
        std::vector<std::size_t> members;
        std::size_t e1 = e0;
        while (e1 < entries) {
            std::size_t need = (slot[col.a[e1]] < 0) + (slot[col.b[e1]] < 0 && col.b[e1] != col.a[e1]);
            if (members.size() + need > cap && e1 > e0) break;
            for (std::size_t u : {col.a[e1], col.b[e1]})
                if (slot[u] < 0) {
                    slot[u] = (std::ptrdiff_t) members.size();
                    members.push_back(u);
                }
            ++e1;
        }
        lumora::circuit::engine_call([&] {
            std::vector<eng::Circuit> batch;
            batch.reserve(members.size());
            for (std::size_t u : members) {
                batch.push_back(col.unique[u]);
                for (const eng::Op &op : layer) batch.back().ops.push_back(op);
            }
            if (measure == Measure::Overlap) {
                std::vector<eng::cplx> st = eng::batch_states(batch);
                batch.clear();
                for (std::size_t e = e0; e < e1; ++e) {
                    if ((e & 255) == 0) eng::poll_stop();
                    const eng::cplx *x = st.data() + (std::size_t) slot[col.a[e]] * dim;
                    const eng::cplx *y = st.data() + (std::size_t) slot[col.b[e]] * dim;
                    out[e] = std::norm(eng::inner_product({x, dim}, {y, dim}));
                }
            } else {
                std::vector<double> pr = eng::batch_probabilities(batch);
                batch.clear();
                for (double &p : pr) p = std::sqrt(std::max(p, 0.0));
                for (std::size_t e = e0; e < e1; ++e) {
                    if ((e & 255) == 0) eng::poll_stop();
                    const double *x = pr.data() + (std::size_t) slot[col.a[e]] * dim;
                    const double *y = pr.data() + (std::size_t) slot[col.b[e]] * dim;
                    double bc = 0;
                    for (std::size_t k = 0; k < dim; ++k) bc += x[k] * y[k];
                    out[e] = bc * bc;
                }
            }
            return 0;
        });
        for (std::size_t u : members) slot[u] = -1;
        e0 = e1;
    }
}

} // namespace lumora::kernels

namespace lumora::kernels {

// True when `name` resolves, for this instance, to `expected`: not set on the
// instance and found on its class as that very object.
inline bool is_own(nb::handle self, const char *name, nb::handle expected) {
    nb::object d = rt::optional_attr(self, "__dict__");
    if (d.is_valid() && PyDict_Check(d.ptr())) {
        int r = PyDict_Contains(d.ptr(), nb::str(name).ptr());
        rt::check(r >= 0);
        if (r) return false;
    }
    PyObject *v = PyObject_GetAttrString((PyObject *) Py_TYPE(self.ptr()), name);
    if (!v) {
        PyErr_Clear();
        return false;
    }
    bool same = v == expected.ptr();
    Py_DECREF(v);
    return same;
}

// Refuses, before allocating, a matrix (with `per_entry` bytes of bookkeeping
// per entry) that cannot fit in memory.
inline void check_matrix_memory(std::size_t rows, std::size_t cols, double per_entry) {
    rt::check_memory("a kernel matrix of " + std::to_string(rows) + " x " + std::to_string(cols) + " entries",
                     (double) rows * (double) cols * per_entry);
}

// The items of a data set with its length (the matrix shape comes from len()).
inline std::vector<nb::object> samples(nb::handle data, std::size_t &length) {
    length = (std::size_t) rt::length(data);
    std::vector<nb::object> items = rt::seq_items(data);
    if (items.size() > length)
        rt::raise(PyExc_IndexError, "index " + std::to_string(length) + " is out of bounds for axis 0 with size " +
                                        std::to_string(length));
    return items;
}

using rt::call1;

// Calls the instance's feature map as evaluate does, two calls per entry, row
// by row; `first` sees the first circuit of the first entry.
template <class First>
Collected collect_entries(nb::handle self, const std::vector<nb::object> &X, const std::vector<nb::object> &Y,
                          std::size_t rows, std::size_t cols, First &&first) {
    check_matrix_memory(rows, cols, 24.0);
    Collected col;
    col.rows = rows;
    col.cols = cols;
    col.a.assign(rows * cols, 0);
    col.b.assign(rows * cols, 0);
    nb::str fm_name("feature_map");
    std::size_t e = 0;
    for (std::size_t i = 0; i < X.size(); ++i)
        for (std::size_t j = 0; j < Y.size(); ++j, ++e) {
            rt::check_signals_every(e, 64);
            nb::object c1 = call1(self.attr(fm_name), X[i]);
            nb::object c2 = call1(self.attr(fm_name), Y[j]);
            if (e == 0) first(c1);
            eng::Circuit e1 = engine_circuit(c1), e2 = engine_circuit(c2);
            col.a[i * cols + j] = col.add(std::move(e1));
            col.b[i * cols + j] = col.add(std::move(e2));
        }
    return col;
}

inline nb::object to_matrix(std::vector<double> &&v, std::size_t rows, std::size_t cols) {
    return rt::to_numpy(std::move(v), {rows, cols});
}

LUMORA_ARGS(PathArgs, self, X, Y);

// Hands gramcore a kernel class's matrix path `body` (PathArgs; gives the
// matrix, or None for the per-entry path), as <class>._matrix_path of `module`.
inline void register_matrix_path(nb::handle gramcore, nb::handle cls, const char *module, rt::Body body) {
    rt::FunctionSpec s;
    s.name = "_matrix_path";
    s.qualname = rt::as_text(cls.attr("__qualname__"), "class name") + "._matrix_path";
    s.module = module;
    s.args = rt::sig<PathArgs>({rt::Arg("self"), rt::Arg("X"), rt::Arg("Y")});
    gramcore.attr("_register_matrix_path")(cls, rt::make_function(std::move(s), std::move(body)));
}

// abs(v) ** 2 by the value's own operators (a fidelity from an overlap).
inline nb::object squared_magnitude(nb::handle v) {
    return rt::power(rt::steal_or_throw(PyNumber_Absolute(v.ptr())), nb::int_(2));
}

} // namespace lumora::kernels
