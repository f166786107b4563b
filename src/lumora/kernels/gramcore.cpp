// Quantum kernel base: kernel values and Gram matrices from engine states of
// the feature map's circuits, plus the kernel-matrix utilities.
#include <lumora/kernels/states.hpp>
#include <lumora/runtime/ndarray.hpp>

#include <string>
#include <vector>

namespace rt = lumora::rt;
namespace nb = nanobind;
namespace lk = lumora::kernels;
namespace eng = lumora::engine;
using rt::Arg;
using rt::Args;
using rt::Kind;

namespace {

// Module-level functions read the module's classes when they run, as Python
// code does, so a class rebound on the module is the one they build.
rt::Immortal own_globals;
nb::object own_class(const char *name) { return rt::module_global(own_globals.get(), name); }

constexpr const char *kModule = "lumora.kernels.gramcore";

struct State {
    rt::Immortal module, cls, evaluate, overlap, default_fn, matrix_paths;
    rt::Immortal s_feature_map, s_n_qubits, s_kernel_cache, s_evaluate, s_compute_overlap, s_compute_matrix;
};
State S;

nb::handle np() { return rt::numpy(); }

nb::object qk_init(Args &a) {
    nb::handle self = a.self();
    rt::setattr(self, S.s_feature_map, a[1]);
    rt::setattr(self, S.s_n_qubits, a[2]);
    rt::setattr(self, S.s_kernel_cache, nb::dict());
    return nb::none();
}

nb::object qk_evaluate(Args &a) {
    nb::handle self = a.self();
    nb::object c1 = lk::call1(rt::getattr(self, S.s_feature_map), a[1]);
    nb::object c2 = lk::call1(rt::getattr(self, S.s_feature_map), a[2]);
    if (rt::getattr(self, S.s_n_qubits).is_none()) rt::setattr(self, S.s_n_qubits, rt::getattr(c1, S.s_n_qubits));
    nb::object ov = rt::call_method(self, S.s_compute_overlap, {c1.ptr(), c2.ptr()});
    nb::object mag = rt::steal_or_throw(PyNumber_Absolute(ov.ptr()));
    nb::object sq = rt::steal_or_throw(PyNumber_Power(mag.ptr(), nb::int_(2).ptr(), Py_None));
    return nb::float_(rt::to_double(sq));
}

nb::object qk_overlap(Args &a) {
    eng::Circuit c1 = lk::engine_circuit(a[1]);
    eng::Circuit c2 = lk::engine_circuit(a[2]);
    lk::check_same_width(c1.n_qubits, c2.n_qubits);
    eng::cplx ov = lumora::circuit::engine_call([&] {
        eng::StateVector s1 = eng::simulate(c1), s2 = eng::simulate(c2);
        return eng::inner_product(s1, s2);
    });
    return nb::steal(rt::check(PyComplex_FromDoubles(ov.real(), ov.imag())));
}

bool is_default_map(nb::handle fm) {
    return PyMethod_Check(fm.ptr()) && PyMethod_GET_FUNCTION(fm.ptr()) == S.default_fn.ptr();
}

void set_n_qubits_from(nb::handle self, nb::handle c1) {
    if (rt::getattr(self, S.s_n_qubits).is_none()) rt::setattr(self, S.s_n_qubits, rt::getattr(c1, S.s_n_qubits));
}

// The base path from states: evaluate and _compute_overlap are the class's own.
nb::object base_path(nb::handle self, const std::vector<nb::object> &X, const std::vector<nb::object> &Y,
                     std::size_t rows, std::size_t cols, bool y_is_x) {
    nb::object fm = rt::getattr(self, S.s_feature_map);
    lk::Collected col;
    if (is_default_map(fm)) {
        // Nobody observes the default map's calls: one circuit per sample.
        col.rows = rows;
        col.cols = cols;
        std::vector<std::size_t> ix(X.size()), iy(Y.size());
        for (std::size_t i = 0; i < X.size(); ++i) {
            rt::check_signals_every(i, 64);
            nb::object c = lk::call1(fm, X[i]);
            if (i == 0) set_n_qubits_from(self, c);
            ix[i] = col.add(lk::engine_circuit(c));
        }
        if (y_is_x) iy = ix;
        else
            for (std::size_t j = 0; j < Y.size(); ++j) {
                rt::check_signals_every(j, 64);
                iy[j] = col.add(lk::engine_circuit(lk::call1(fm, Y[j])));
            }
        col.a.assign(rows * cols, 0);
        col.b.assign(rows * cols, 0);
        for (std::size_t i = 0; i < X.size(); ++i)
            for (std::size_t j = 0; j < Y.size(); ++j) {
                col.a[i * cols + j] = ix[i];
                col.b[i * cols + j] = iy[j];
            }
    } else {
        col = lk::collect_entries(self, X, Y, rows, cols, [&](nb::handle c1) { set_n_qubits_from(self, c1); });
    }
    std::vector<double> out;
    lk::fill_entries(col, lk::Measure::Overlap, out);
    return lk::to_matrix(std::move(out), rows, cols);
}

nb::object qk_compute_matrix(Args &a) {
    nb::handle self = a.self();
    nb::handle X = a[1];
    nb::handle Y = a[2].is_none() ? X : a[2];
    std::size_t rows = 0, cols = 0;
    std::vector<nb::object> xs = lk::samples(X, rows);
    std::vector<nb::object> ys = lk::samples(Y, cols);
    lk::check_matrix_memory(rows, cols, 24.0);
    // The nearest class of the instance that has a matrix path decides.
    nb::object mro = nb::borrow((PyObject *) Py_TYPE(self.ptr())).attr("__mro__");
    for (nb::object &c : rt::seq_items(mro)) {
        if (c.ptr() == S.cls.ptr()) {
            if (lk::is_own(self, "evaluate", S.evaluate.get()) && lk::is_own(self, "_compute_overlap", S.overlap.get()))
                return base_path(self, xs, ys, rows, cols, Y.ptr() == X.ptr());
            break;
        }
        PyObject *path_fn = PyDict_GetItemWithError(S.matrix_paths.ptr(), c.ptr());
        if (!path_fn && PyErr_Occurred()) throw nb::python_error();
        if (path_fn) {
            nb::object r = nb::borrow(path_fn);
            nb::object m = r(self, X, Y);
            if (!m.is_none()) return m;
            break;
        }
    }
    // A replaced method: every entry by its own evaluate, row by row.
    std::vector<double> K(rows * cols, 0.0);
    for (std::size_t i = 0; i < xs.size(); ++i)
        for (std::size_t j = 0; j < ys.size(); ++j) {
            nb::object v = rt::call_method(self, S.s_evaluate, {xs[i].ptr(), ys[j].ptr()});
            K[i * cols + j] = rt::to_double(v);
        }
    return lk::to_matrix(std::move(K), rows, cols);
}

// ------------------------------------------------------------------ utilities

nb::object new_kernel(nb::handle fm) { return own_class("QuantumKernel")(fm); }

nb::object compute_kernel_matrix(Args &a) {
    nb::object k = new_kernel(a[1]);
    return k.attr("compute_matrix")(a[0], a[2]);
}

nb::object kernel_alignment(Args &a) {
    nb::handle K1 = a[0], K2 = a[1];
    // numpy's element-wise ufuncs: Python's * would repeat a list K1 K2 times
    // (or multiply np.matrix objects as matrices).
    nb::object inner = np().attr("sum")(np().attr("multiply")(K1, K2));
    nb::object two = nb::int_(2), zero = nb::int_(0);
    nb::object n1 = np().attr("sqrt")(np().attr("sum")(np().attr("power")(K1, two)));
    nb::object n2 = np().attr("sqrt")(np().attr("sum")(np().attr("power")(K2, two)));
    if (rt::equal(n1, zero) || rt::equal(n2, zero)) return nb::float_(0.0);
    nb::object den = rt::steal_or_throw(PyNumber_Multiply(n1.ptr(), n2.ptr()));
    return rt::steal_or_throw(PyNumber_TrueDivide(inner.ptr(), den.ptr()));
}

nb::object kernel_target_alignment(Args &a) {
    // The ideal kernel y y^T as an outer product: numpy's object-dtype matmul reads a freed
    // product when a multiplication fails part-way (labels holding non-numbers), and corrupts
    // the heap; the element-wise ufunc gives the same matrix and fails cleanly.
    nb::object y = np().attr("array")(a[1]).attr("reshape")(-1);
    nb::object Y = np().attr("multiply").attr("outer")(y, y);
    return S.module.get().attr("kernel_alignment")(a[0], Y);
}

nb::object compute_kernel_variance(Args &a) { return np().attr("var")(a[0]); }

nb::object normalize_kernel(Args &a) {
    nb::handle K = a[0];
    nb::object d = np().attr("diag")(K);
    nb::object ds = np().attr("sqrt")(np().attr("outer")(d, d));
    nb::object is0 = rt::steal_or_throw(PyObject_RichCompare(ds.ptr(), nb::int_(0).ptr(), Py_EQ));
    ds = np().attr("where")(is0, 1, ds);
    return rt::steal_or_throw(PyNumber_TrueDivide(K.ptr(), ds.ptr()));
}

nb::object center_kernel(Args &a) {
    nb::handle K = a[0];
    nb::object n = K.attr("shape")[0];
    nb::object one_n = rt::steal_or_throw(
        PyNumber_TrueDivide(np().attr("ones")(nb::make_tuple(n, n)).ptr(), n.ptr()));
    auto mm = [](nb::handle x, nb::handle y) { return rt::steal_or_throw(PyNumber_MatrixMultiply(x.ptr(), y.ptr())); };
    auto sub = [](nb::handle x, nb::handle y) { return rt::steal_or_throw(PyNumber_Subtract(x.ptr(), y.ptr())); };
    nb::object A = mm(one_n, K), B = mm(K, one_n), C = mm(A, one_n);
    return rt::steal_or_throw(PyNumber_Add(sub(sub(K, A), B).ptr(), C.ptr()));
}

// The default map: a new ZZ map (read from this module at each call) over the
// bound qubit count, two repetitions, encoding the sample.
nb::object default_map(Args &a) {
    nb::object zz = S.module.get().attr("ZZFeatureMap");
    nb::object fmap = zz(nb::arg("n_features") = a[0], nb::arg("reps") = 2);
    return fmap.attr("encode")(a[1]);
}

nb::object create_default_kernel(Args &a) {
    nb::object n = a.is_none(1) ? nb::borrow(a[0]) : nb::borrow(a[1]);
    nb::object fm = rt::steal_or_throw(PyMethod_New(S.default_fn.ptr(), n.ptr()));
    return own_class("QuantumKernel")(fm, n);
}

// Subclass modules hand in their own matrix path: a callable (self, X, Y) that
// gives the matrix, or None for the per-entry path.
nb::object register_path(Args &a) {
    rt::check(PyDict_SetItem(S.matrix_paths.ptr(), a[0].ptr(), a[1].ptr()) == 0);
    return nb::none();
}

} // namespace

LUMORA_MODULE(gramcore, m) {
    own_globals.set(m.attr("__dict__"));
    m.attr("np") = rt::numpy();
    nb::object typing = rt::import("typing");
    for (const char *n : {"Callable", "Optional", "List"}) m.attr(n) = typing.attr(n);
    m.attr("UnifiedCircuit") = rt::import("lumora.core").attr("UnifiedCircuit");
    {
        nb::object emb = rt::import("lumora.embeddings");
        PyObject *zz = PyObject_GetAttrString(emb.ptr(), "ZZFeatureMap");
        if (!zz) {
            PyErr_Clear();
            rt::raise(PyExc_ImportError, "cannot import name 'ZZFeatureMap' from 'lumora.embeddings'");
        }
        m.attr("ZZFeatureMap") = nb::steal(zz);
    }
    S.module.set(m);
    S.matrix_paths.set(nb::dict());
    const std::pair<rt::Immortal *, const char *> names[] = {
        {&S.s_feature_map, "feature_map"}, {&S.s_n_qubits, "n_qubits"}, {&S.s_kernel_cache, "_kernel_cache"},
        {&S.s_evaluate, "evaluate"}, {&S.s_compute_overlap, "_compute_overlap"}, {&S.s_compute_matrix, "compute_matrix"}};
    for (auto &[slot, name] : names) rt::intern(*slot, name);

    rt::ClassBuilder cb(m, "QuantumKernel", {},
                        "Base quantum kernel: the squared overlap of the states that a feature map's\n"
                        "circuits prepare, and Gram matrices of every pair of samples.");
    cb.method("__init__", {Arg("feature_map"), Arg("n_qubits", Kind::Int).none()}, qk_init)
        .method("evaluate", {Arg("x1"), Arg("x2")}, qk_evaluate, "Kernel value |<psi(x1)|psi(x2)>|^2.")
        .method("compute_matrix", {Arg("X"), Arg("Y").none()}, qk_compute_matrix,
                "Kernel matrix of shape (len(X), len(Y)); Y None means X.")
        .method("_compute_overlap", {Arg("circuit1"), Arg("circuit2")}, qk_overlap,
                "Complex overlap <psi1|psi2> of the states of two circuits.");
    nb::object cls = cb.build();
    S.cls.set(cls);
    S.evaluate.set(cls.attr("evaluate"));
    S.overlap.set(cls.attr("_compute_overlap"));

    rt::def(m, "compute_kernel_matrix", {Arg("X"), Arg("feature_map"), Arg("Y").none()}, compute_kernel_matrix,
            "Kernel matrix of a new QuantumKernel over the feature map.");
    rt::def(m, "kernel_alignment", {Arg("K1"), Arg("K2")}, kernel_alignment,
            "Frobenius cosine of two matrices; 0.0 when either norm is zero.");
    rt::def(m, "kernel_target_alignment", {Arg("K"), Arg("y")}, kernel_target_alignment,
            "Alignment of K with the label matrix y y^T.");
    rt::def(m, "compute_kernel_variance", {Arg("K")}, compute_kernel_variance, "Variance of all entries.");
    rt::def(m, "normalize_kernel", {Arg("K")}, normalize_kernel, "K[i, j] / sqrt(K[i, i] K[j, j]).");
    rt::def(m, "center_kernel", {Arg("K")}, center_kernel, "Kernel centred in feature space.");
    {
        rt::FunctionSpec s;
        s.name = "feature_map";
        s.qualname = "create_default_kernel.<locals>.feature_map";
        s.module = kModule;
        s.doc = "ZZ feature map circuit of one sample.";
        s.args = {Arg("n_qubits"), Arg("x")};
        S.default_fn.set(rt::make_function(std::move(s), default_map));
    }
    rt::def(m, "create_default_kernel", {Arg("n_features", Kind::Int), Arg("n_qubits", Kind::Int).none()},
            create_default_kernel, "A QuantumKernel over the ZZ feature map with two repetitions.");
    rt::def(m, "_register_matrix_path", {Arg("cls"), Arg("path")}, register_path,
            "Registers a kernel class's matrix path (used by the kernel modules).");
}
