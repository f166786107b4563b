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

constexpr const char *kModule = "lumora.kernels.gramcore";

// These names are interned by N.intern_all() when the module is initialised, so the N.xxx lookups
// below depend on that call having run first.
LUMORA_NAMES(feature_map, n_qubits, _kernel_cache, evaluate, _compute_overlap, compute_matrix, encode, kernel_alignment,
             ZZFeatureMap, shape);

// Handles filled once during module initialisation. cls, evaluate and overlap are the reference
// objects for deciding whether an instance still uses this class's own methods; default_fn
// identifies the default feature map; matrix_paths maps a kernel class to its matrix callable.
struct State {
    rt::Immortal module, cls, evaluate, overlap, default_fn, matrix_paths;
    // Module-level functions read the module's classes when they run, as Python
    // code does, so a class rebound on the module is the one they build.
    rt::Globals globals;
};
State S;

nb::handle np() { return rt::numpy(); }

LUMORA_ARGS(InitArgs, self, feature_map, n_qubits);
// n_qubits may stay None here; evaluate or the base matrix path then fills it from the first
// circuit they build.
nb::object qk_init(Args &a) {
    nb::handle self = a.self();
    rt::setattr(self, N.feature_map, a[InitArgs::feature_map]);
    rt::setattr(self, N.n_qubits, a[InitArgs::n_qubits]);
    rt::setattr(self, N._kernel_cache, nb::dict());
    return nb::none();
}

LUMORA_ARGS(EvaluateArgs, self, x1, x2);
// The overlap goes through a method lookup on self, so a subclass that replaces _compute_overlap
// changes evaluate as well. The result is |ov|^2: an overlap of 0.3+0.4i gives 0.09 + 0.16 = 0.25.
nb::object qk_evaluate(Args &a) {
    nb::handle self = a.self();
    nb::object c1 = lk::call1(rt::getattr(self, N.feature_map), a[EvaluateArgs::x1]);
    nb::object c2 = lk::call1(rt::getattr(self, N.feature_map), a[EvaluateArgs::x2]);
    // Runs after both circuits exist, so a feature map that raises leaves n_qubits as None.
    if (rt::getattr(self, N.n_qubits).is_none()) rt::setattr(self, N.n_qubits, rt::getattr(c1, N.n_qubits));
    nb::object ov = rt::call_method(self, N._compute_overlap, {c1.ptr(), c2.ptr()});
    return nb::float_(rt::to_double(lk::squared_magnitude(ov)));
}

LUMORA_ARGS(OverlapArgs, self, circuit1, circuit2);
// Both circuits are converted to engine form before anything is simulated, so an argument that
// can't be converted fails before the costly part.
nb::object qk_overlap(Args &a) {
    eng::Circuit c1 = lk::engine_circuit(a[OverlapArgs::circuit1]);
    eng::Circuit c2 = lk::engine_circuit(a[OverlapArgs::circuit2]);
    // An inner product needs vectors of equal length: 2 qubits give 4 amplitudes and 3 qubits give
    // 8, so differing widths have to be caught before the simulation.
    lk::check_same_width(c1.n_qubits, c2.n_qubits);
    // The lambda works on engine values only; the Python complex is built after it has returned.
    eng::cplx ov = lumora::circuit::engine_call([&] {
        eng::StateVector s1 = eng::simulate(c1), s2 = eng::simulate(c2);
        return eng::inner_product(s1, s2);
    });
    return nb::steal(rt::check(PyComplex_FromDoubles(ov.real(), ov.imag())));
}

// create_default_kernel binds default_fn to a qubit count, so the default map is recognised by the
// function inside the bound method, whatever count it carries. The type check has to come first
// because PyMethod_GET_FUNCTION doesn't check its argument. A default map wrapped in another
// callable isn't recognised and takes the general route.
bool is_default_map(nb::handle fm) {
    return PyMethod_Check(fm.ptr()) && PyMethod_GET_FUNCTION(fm.ptr()) == S.default_fn.ptr();
}

// Only None is replaced, so a count given to the constructor is kept even if the circuits have
// another width.
void set_n_qubits_from(nb::handle self, nb::handle c1) {
    if (rt::getattr(self, N.n_qubits).is_none()) rt::setattr(self, N.n_qubits, rt::getattr(c1, N.n_qubits));
}

// The base path from states: evaluate and _compute_overlap are the class's own.
nb::object base_path(nb::handle self, const std::vector<nb::object> &X, const std::vector<nb::object> &Y,
                     std::size_t rows, std::size_t cols, bool y_is_x) {
    nb::object fm = rt::getattr(self, N.feature_map);
    lk::Collected col;
    if (is_default_map(fm)) {
        // Nobody observes the default map's calls: one circuit per sample.
        col.rows = rows;
        col.cols = cols;
        // ix[i] and iy[j] hold the index that col.add gave to each sample's circuit; matrix
        // entries refer to circuits by these indices.
        std::vector<std::size_t> ix(X.size()), iy(Y.size());
        for (std::size_t i = 0; i < X.size(); ++i) {
            rt::check_signals_every(i, 64);
            nb::object c = lk::call1(fm, X[i]);
            // The count comes from X's first circuit only, so with an empty X it stays as it was
            // even when Y has samples.
            if (i == 0) set_n_qubits_from(self, c);
            ix[i] = col.add(lk::engine_circuit(c));
        }
        // When both arguments are the same object its circuits are reused: 100 samples need 100
        // circuits, not 200. An equal but separate Y is encoded again.
        if (y_is_x) iy = ix;
        else
            for (std::size_t j = 0; j < Y.size(); ++j) {
                rt::check_signals_every(j, 64);
                iy[j] = col.add(lk::engine_circuit(lk::call1(fm, Y[j])));
            }
        col.a.assign(rows * cols, 0);
        col.b.assign(rows * cols, 0);
        // Entries are laid out row by row, entry (i, j) at i * cols + j; with 3 columns, (1, 2)
        // lands at 5. At each position a names the circuit from X and b the one from Y.
        for (std::size_t i = 0; i < X.size(); ++i)
            for (std::size_t j = 0; j < Y.size(); ++j) {
                col.a[i * cols + j] = ix[i];
                col.b[i * cols + j] = iy[j];
            }
    } else {
        // Calls to any other map can be observed, for instance if it counts them or is random, so
        // the one-circuit-per-sample shortcut isn't used here.
        col = lk::collect_entries(self, X, Y, rows, cols, [&](nb::handle c1) { set_n_qubits_from(self, c1); });
    }
    std::vector<double> out;
    lk::fill_entries(col, lk::Measure::Overlap, out);
    return lk::to_matrix(std::move(out), rows, cols);
}

LUMORA_ARGS(MatrixArgs, self, X, Y);
// Picks one of three routes: the base path from states, a path registered for a subclass, or one
// evaluate call per entry. The fast routes hold only while the methods they stand in for are
// unreplaced; otherwise the matrix would disagree with evaluate.
nb::object qk_compute_matrix(Args &a) {
    nb::handle self = a.self();
    nb::handle X = a[MatrixArgs::X];
    // Y becomes the very same handle as X, which the pointer comparison passed to base_path relies
    // on to share circuits.
    nb::handle Y = a.is_none(MatrixArgs::Y) ? X : a[MatrixArgs::Y];
    std::size_t rows = 0, cols = 0;
    std::vector<nb::object> xs = lk::samples(X, rows);
    std::vector<nb::object> ys = lk::samples(Y, cols);
    // Done before any circuit is built and before the buffers of rows * cols entries are
    // allocated.
    lk::check_matrix_memory(rows, cols, 24.0);
    // The nearest class of the instance that has a matrix path decides.
    nb::object mro = nb::borrow((PyObject *) Py_TYPE(self.ptr())).attr("__mro__");
    // The method resolution order runs from the most derived class upwards and the first hit
    // settles the route. A plain subclass of a class with a registered path therefore uses that
    // path, and the base class is never consulted.
    for (nb::object &c : rt::seq_items(mro)) {
        // Reached when no more derived class has a path. If either method was replaced, the loop
        // ends and the per-entry code below runs.
        if (c.ptr() == S.cls.ptr()) {
            if (lk::is_own(self, "evaluate", S.evaluate.get()) && lk::is_own(self, "_compute_overlap", S.overlap.get()))
                return base_path(self, xs, ys, rows, cols, Y.ptr() == X.ptr());
            break;
        }
        if (nb::object path_fn = rt::dict_get(S.matrix_paths.get(), c); path_fn.is_valid()) {
            nb::object m = path_fn(self, X, Y);
            // None means the path declines this instance. The search then stops instead of trying
            // a parent's path, which would know even less about the replaced methods.
            if (!m.is_none()) return m;
            break;
        }
    }
    // A replaced method: every entry by its own evaluate, row by row.
    std::vector<double> K(rows * cols, 0.0);
    for (std::size_t i = 0; i < xs.size(); ++i)
        for (std::size_t j = 0; j < ys.size(); ++j) {
            // A 3 by 3 matrix takes 9 calls. Symmetry isn't exploited, because a replaced evaluate
            // need not be symmetric.
            nb::object v = rt::call_method(self, N.evaluate, {xs[i].ptr(), ys[j].ptr()});
            K[i * cols + j] = rt::to_double(v);
        }
    // K is moved from and must not be read after this.
    return lk::to_matrix(std::move(K), rows, cols);
}

// ------------------------------------------------------------------ utilities

LUMORA_ARGS(KernelMatrixArgs, X, feature_map, Y);
// A None Y is passed on as it is, since compute_matrix turns it into X. The new kernel is given no
// qubit count.
nb::object compute_kernel_matrix(Args &a) {
    using P = KernelMatrixArgs;
    nb::object k = rt::call1(S.globals("QuantumKernel"), a[P::feature_map]);
    return rt::call_method(k, N.compute_matrix, {a[P::X].ptr(), a[P::Y].ptr()});
}

LUMORA_ARGS(AlignmentArgs, K1, K2);
// Computes sum(K1 * K2) / (|K1| |K2|) with Frobenius norms. For the 2 by 2 identity against a
// matrix of ones, the inner sum is 2 and the norms are sqrt(2) and 2, giving about 0.707.
nb::object kernel_alignment(Args &a) {
    nb::handle K1 = a[AlignmentArgs::K1], K2 = a[AlignmentArgs::K2];
    // numpy's element-wise ufuncs: Python's * would repeat a list K1 K2 times
    // (or multiply np.matrix objects as matrices).
    nb::object inner = np().attr("sum")(np().attr("multiply")(K1, K2));
    nb::object two = nb::int_(2), zero = nb::int_(0);
    nb::object n1 = np().attr("sqrt")(np().attr("sum")(np().attr("power")(K1, two)));
    nb::object n2 = np().attr("sqrt")(np().attr("sum")(np().attr("power")(K2, two)));
    // An all-zero matrix has no direction, so the result is defined as 0.0 and the division is
    // avoided. A nan norm isn't equal to zero and carries through to the result.
    if (rt::equal(n1, zero) || rt::equal(n2, zero)) return nb::float_(0.0);
    return rt::div(inner, rt::mul(n1, n2));
}

LUMORA_ARGS(TargetAlignmentArgs, K, y);
// Labels of any shape are flattened first. For y = [1, -1] the ideal matrix is [[1, -1], [-1, 1]]:
// positive where labels agree, negative where they differ.
nb::object kernel_target_alignment(Args &a) {
    // The ideal kernel y y^T as an outer product: numpy's object-dtype matmul reads a freed
    // product when a multiplication fails part-way (labels holding non-numbers), and corrupts
    // the heap; the element-wise ufunc gives the same matrix and fails cleanly.
    nb::object y = np().attr("array")(a[TargetAlignmentArgs::y]).attr("reshape")(-1);
    nb::object Y = np().attr("multiply").attr("outer")(y, y);
    // Looked up on the module at each call, so a rebound kernel_alignment is the one used.
    return rt::call_method(S.module.get(), N.kernel_alignment, {a[TargetAlignmentArgs::K].ptr(), Y.ptr()});
}

LUMORA_ARGS(KernelArgs, K);
// numpy's default is the population variance: the entries 1, 0, 0, 1 give 0.25.
nb::object compute_kernel_variance(Args &a) { return np().attr("var")(a[KernelArgs::K]); }

// Scales a kernel to a unit diagonal. K = [[4, 2], [2, 1]] has diagonal [4, 1], so the divisors
// are [[4, 2], [2, 1]] and every entry becomes 1.
nb::object normalize_kernel(Args &a) {
    nb::handle K = a[KernelArgs::K];
    nb::object d = np().attr("diag")(K);
    nb::object ds = np().attr("sqrt")(np().attr("outer")(d, d));
    // Zero divisors are replaced by 1, so those entries keep their value instead of becoming nan
    // or inf. A negative diagonal product gives nan in the square root, which isn't equal to 0 and
    // so stays nan.
    nb::object is0 = rt::steal_or_throw(PyObject_RichCompare(ds.ptr(), nb::int_(0).ptr(), Py_EQ));
    ds = np().attr("where")(is0, 1, ds);
    return rt::div(K, ds);
}

// Computes K - 1K - K1 + 1K1, where 1 is the n by n matrix filled with 1/n. Afterwards each row
// and column sums to zero, up to rounding: [[2, 0], [0, 2]] becomes [[1, -1], [-1, 1]]. n is read
// from the first dimension, so K has to be square.
nb::object center_kernel(Args &a) {
    nb::object n = rt::getattr(a[KernelArgs::K], N.shape)[0];
    nb::object K = rt::numeric_operand(a[KernelArgs::K]);
    nb::object one_n = rt::div(np().attr("ones")(nb::make_tuple(n, n)), n);
    auto mm = [](nb::handle x, nb::handle y) { return rt::steal_or_throw(PyNumber_MatrixMultiply(x.ptr(), y.ptr())); };
    // C reuses A, so three matrix products are enough for the four terms.
    nb::object A = mm(one_n, K), B = mm(K, one_n), C = mm(A, one_n);
    return rt::add(rt::sub(rt::sub(K, A), B), C);
}

// The default map: a new ZZ map (read from this module at each call) over the
// bound qubit count, two repetitions, encoding the sample.
LUMORA_ARGS(DefaultMapArgs, n_qubits, x);
// n_qubits arrives as the bound first argument of the method object made in create_default_kernel,
// so callers pass just the sample.
nb::object default_map(Args &a) {
    nb::object zz = rt::getattr(S.module.get(), N.ZZFeatureMap);
    nb::object fmap = zz(nb::arg("n_features") = a[DefaultMapArgs::n_qubits], nb::arg("reps") = 2);
    return rt::call_method(fmap, N.encode, {a[DefaultMapArgs::x].ptr()});
}

LUMORA_ARGS(DefaultKernelArgs, n_features, n_qubits);
nb::object create_default_kernel(Args &a) {
    using P = DefaultKernelArgs;
    // An explicit n_qubits wins over n_features: (4, None) gives 4 and (4, 6) gives 6. The same
    // number is bound into the map and handed to the kernel.
    nb::object n = nb::borrow(a.is_none(P::n_qubits) ? a[P::n_features] : a[P::n_qubits]);
    // A bound method over the shared default_fn is what is_default_map looks for; another kind of
    // callable would lose the fast route in base_path.
    nb::object fm = rt::steal_or_throw(PyMethod_New(S.default_fn.ptr(), n.ptr()));
    return S.globals("QuantumKernel")(fm, n);
}

// Subclass modules hand in their own matrix path: a callable (self, X, Y) that
// gives the matrix, or None for the per-entry path.
LUMORA_ARGS(RegisterArgs, cls, path);
// Registering a class again replaces its earlier path. The dict holds references to both the class
// and the callable.
nb::object register_path(Args &a) {
    rt::set_item(S.matrix_paths.get(), a[RegisterArgs::cls], a[RegisterArgs::path]);
    return nb::none();
}

} // namespace

LUMORA_MODULE(gramcore, m) {
    m.attr("__doc__") = "Quantum kernel base: kernel values and Gram matrices, plus kernel-matrix utilities.";
    S.globals.bind(m);
    N.intern_all();
    m.attr("np") = rt::numpy();
    nb::object typing = rt::import("typing");
    for (const char *n : {"Callable", "Optional", "List"}) m.attr(n) = typing.attr(n);
    m.attr("UnifiedCircuit") = rt::import("lumora.core").attr("UnifiedCircuit");
    {
        nb::object emb = rt::import("lumora.embeddings");
        // A failed lookup is turned into ImportError, the exception a Python from-import gives for
        // a missing name.
        PyObject *zz = PyObject_GetAttrString(emb.ptr(), "ZZFeatureMap");
        if (!zz) {
            PyErr_Clear();
            rt::raise(PyExc_ImportError, "cannot import name 'ZZFeatureMap' from 'lumora.embeddings'");
        }
        m.attr("ZZFeatureMap") = nb::steal(zz);
    }
    S.module.set(m);
    // Has to exist before a kernel module imports this one and registers its path.
    S.matrix_paths.set(nb::dict());

    rt::ClassBuilder cb(m, "QuantumKernel", {},
                        "Base quantum kernel: the squared overlap of the states that a feature map's\n"
                        "circuits prepare, and Gram matrices of every pair of samples.");
    cb.method("__init__", rt::sig<InitArgs>({Arg("feature_map"), Arg("n_qubits", Kind::Int).none()}), qk_init,
              "Kernel over `feature_map`, a callable from one sample to a UnifiedCircuit; n_qubits None\n"
              "is taken from the first circuit evaluated.")
        .method("evaluate", rt::sig<EvaluateArgs>({Arg("x1"), Arg("x2")}), qk_evaluate,
                "Kernel value |<psi(x1)|psi(x2)>|^2.")
        .method("compute_matrix", rt::sig<MatrixArgs>({Arg("X", Kind::Array), Arg("Y", Kind::Array).none()}),
                qk_compute_matrix, "Kernel matrix of shape (len(X), len(Y)); Y None means X.")
        .method("_compute_overlap", rt::sig<OverlapArgs>({Arg("circuit1"), Arg("circuit2")}), qk_overlap,
                "Complex overlap <psi1|psi2> of the states of two circuits.");
    nb::object cls = cb.build();
    // Taken from the finished class, so they are the same objects that later lookups on an
    // unmodified class find.
    S.cls.set(cls);
    S.evaluate.set(cls.attr("evaluate"));
    S.overlap.set(cls.attr("_compute_overlap"));

    rt::def(m, "compute_kernel_matrix",
            rt::sig<KernelMatrixArgs>({Arg("X", Kind::Array), Arg("feature_map"), Arg("Y", Kind::Array).none()}),
            compute_kernel_matrix, "Kernel matrix of a new QuantumKernel over the feature map.");
    rt::def(m, "kernel_alignment", rt::sig<AlignmentArgs>({Arg("K1"), Arg("K2")}), kernel_alignment,
            "Frobenius cosine of two matrices; 0.0 when either norm is zero.");
    rt::def(m, "kernel_target_alignment", rt::sig<TargetAlignmentArgs>({Arg("K", Kind::Array), Arg("y", Kind::Array)}),
            kernel_target_alignment, "Alignment of K with the label matrix y y^T.");
    rt::def(m, "compute_kernel_variance", rt::sig<KernelArgs>({Arg("K", Kind::Array)}), compute_kernel_variance,
            "Variance of all entries.");
    rt::def(m, "normalize_kernel", rt::sig<KernelArgs>({Arg("K", Kind::Array)}), normalize_kernel,
            "K[i, j] / sqrt(K[i, i] K[j, j]).");
    rt::def(m, "center_kernel", rt::sig<KernelArgs>({Arg("K", Kind::Array)}), center_kernel,
            "Kernel centred in feature space.");
    {
        // This function isn't added to the module; it is reached through the bound methods of
        // create_default_kernel. Its first argument must stay n_qubits, because that is the one
        // the binding fills.
        rt::FunctionSpec s;
        s.name = "feature_map";
        s.qualname = "create_default_kernel.<locals>.feature_map";
        s.module = kModule;
        s.doc = "ZZ feature map circuit of one sample.";
        s.args = rt::sig<DefaultMapArgs>({Arg("n_qubits"), Arg("x")});
        S.default_fn.set(rt::make_function(std::move(s), default_map));
    }
    rt::def(m, "create_default_kernel",
            rt::sig<DefaultKernelArgs>({Arg("n_features", Kind::Int), Arg("n_qubits", Kind::Int).none()}),
            create_default_kernel,
            "A QuantumKernel over ZZFeatureMap(n_qubits, reps=2); n_qubits None means n_features.");
    rt::def(m, "_register_matrix_path", rt::sig<RegisterArgs>({Arg("cls"), Arg("path")}), register_path,
            "Registers a kernel class's matrix path (used by the kernel modules).");
}
