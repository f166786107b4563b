// A framework-free optimisation loop: update rules (gradient descent, momentum,
// Adam), stopping rules and the loop tying them to a caller's loss function.
//
// The update rules follow NumPy's arithmetic operation by operation. Float64
// arrays of one shape take a native loop that performs the same IEEE
// operations in the same order (results are bit-identical to the NumPy
// expressions); every other input runs the same expressions through the
// interpreter's number protocol, so NumPy's broadcasting and dtype rules hold.
#include <lumora/runtime/runtime.hpp>
#include <lumora/workflows/calls.hpp>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace rt = lumora::rt;
namespace nb = nanobind;
using lumora::workflows::call1;
using lumora::workflows::call_kw;
using lumora::workflows::name_is;
using rt::Arg;
using rt::Args;
using rt::Kind;

namespace {

// Only make_fd_gradient uses this, to give the function it creates at run time a module name.
constexpr const char *kModule = "lumora.workflows.cyclewright";

// Decay rates and their complements, the complements rounded as Python's
// `1 - 0.9` and `1 - 0.999` are.
constexpr double kMomentum = 0.9;
constexpr double kBeta1 = 0.9;
constexpr double kBeta2 = 0.999;
constexpr double kEps = 1e-8;
// Derived at compile time in double arithmetic, so this is 0.09999999999999998 rather than 0.1.
// Writing 0.1 here would change the last bits of each momentum step.
constexpr double kOneMinusMomentum = 1.0 - kMomentum;
constexpr double kOneMinusBeta1 = 1.0 - kBeta1;
constexpr double kOneMinusBeta2 = 1.0 - kBeta2;
// Finite-difference step of run_cyclewright without a gradient function,
// scaled by max(1, |x|) per component.
constexpr double kFdStep = 1e-6;

// Attribute and method names reached through N. The module initialiser calls N.intern_all() before
// it does anything else, so a new name has to be listed here before code can use it as N.name.
LUMORA_NAMES(learning_rate, method, velocity, m, v, t, tolerance, patience, check_gradient, best_loss,
             no_improvement_count, loss_history, loss_function, parameter_updater, convergence_checker, max_iterations,
             copy, ravel, append, update, check, run);

// Process-wide handles and constants, filled once by the module initialiser. The functions below
// read them without checking, so a new member must be set there before anything can call in.
struct State {
    // Module-level functions read the module's classes when they run, as Python
    // code does, so a class rebound on the module is the one they build.
    rt::Globals globals;
    rt::Immortal ndarray, zeros_like, empty_like, sqrt, norm, float64, array;
    rt::Immortal checker_cls;
    rt::Immortal beta1, beta2, one_minus_beta1, one_minus_beta2, momentum, one_minus_momentum, eps, float_one, one,
        zero;
    // Keyword-name tuples for calls that pass arguments by name. The values at each call site must
    // follow the order in which the names were given to rt::kwnames.
    PyObject *kw_gradients = nullptr, *kw_gradient_function = nullptr, *kw_updater = nullptr, *kw_checker = nullptr,
             *kw_loop = nullptr, *kw_dtype = nullptr;
};
State S;

using rt::add;
using rt::div;
using rt::mul;
using rt::sub;

// ------------------------------------------------------------------ float64 fast path

// A read-only C-contiguous float64 view of an exact numpy array, or nothing.
class F64 {
public:
    explicit F64(nb::handle o) {
        // The type must match exactly: an ndarray subclass may redefine arithmetic, so it goes to
        // the general path, where its own operators run.
        if (Py_TYPE(o.ptr()) != (PyTypeObject *) S.ndarray.ptr()) return;
        // Writability is not requested, so read-only arrays qualify. A transposed or strided array
        // that is not C-contiguous makes the request fail. The error is cleared because that only
        // means "take the general path"; left pending, it would surface in a later, unrelated
        // call.
        if (PyObject_GetBuffer(o.ptr(), &v_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
            PyErr_Clear();
            return;
        }
        // Kept apart from ok_ because a buffer of the wrong dtype has still been acquired and must
        // be released by the destructor.
        held_ = true;
        // The format test separates float64 from other 8-byte types such as int64, and from
        // byte-swapped float64, whose format carries a byte-order prefix.
        ok_ = v_.itemsize == 8 && v_.format && std::strcmp(v_.format, "d") == 0;
    }
    ~F64() {
        if (held_) PyBuffer_Release(&v_);
    }
    // Copying is disabled because two objects would release the same buffer.
    F64(const F64 &) = delete;
    F64 &operator=(const F64 &) = delete;
    bool ok() const { return ok_; }
    const double *data() const { return static_cast<const double *>(v_.buf); }
    // Element count, meaningful only when ok() is true. A zero-dimensional array holds 8 bytes and
    // gives 1, so the loops handle it as a single element.
    Py_ssize_t size() const { return v_.len / 8; }
    int ndim() const { return v_.ndim; }
    const Py_ssize_t *shape() const { return v_.shape; }

private:
    Py_buffer v_{};
    bool held_ = false, ok_ = false;
};

// Compares the number of dimensions first, since shape() has only ndim() entries. Shapes (3,) and
// (3, 1) differ here even though NumPy would broadcast them; such pairs take the general path. Two
// zero-dimensional arrays match.
bool same_shape(const F64 &a, const F64 &b) {
    if (a.ndim() != b.ndim()) return false;
    for (int i = 0; i < a.ndim(); ++i)
        if (a.shape()[i] != b.shape()[i]) return false;
    return true;
}

// A fresh float64 array shaped like `like` (itself C-contiguous float64), with
// a writable pointer into it.
struct Out {
    // Owns the memory that data points into, so data is valid only while this reference or another
    // one to the array lives.
    nb::object array;
    double *data = nullptr;
};
Out new_like(nb::handle like) {
    Out o;
    // empty_like leaves the contents uninitialised, so the caller must write each element before
    // handing the array out.
    o.array = call1(S.empty_like.get(), like);
    Py_buffer b{};
    rt::check(PyObject_GetBuffer(o.array.ptr(), &b, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE) == 0);
    o.data = static_cast<double *>(b.buf);
    PyBuffer_Release(&b); // the array keeps the memory; it is referenced by o.array
    return o;
}

// A Python float's value (false for anything else).
bool exact_double(nb::handle o, double &out) {
    // Subclasses of float pass too, NumPy's float64 scalar among them. An int is refused and sends
    // the caller to the general path. On false, out is left untouched.
    if (!PyFloat_Check(o.ptr())) return false;
    out = PyFloat_AS_DOUBLE(o.ptr());
    return true;
}

// ------------------------------------------------------------------ ParameterUpdate

nb::object gradient_descent(nb::handle params, nb::handle grads, nb::handle lr) {
    double r;
    F64 p(params), g(grads);
    // r is set only when the last test succeeds, so the order of the && chain matters: the loop
    // below runs only with r filled in.
    if (p.ok() && g.ok() && same_shape(p, g) && exact_double(lr, r)) {
        Out o = new_like(params);
        const double *pp = p.data(), *gg = g.data();
        // With p = 1.0, g = 0.5 and r = 0.01 the new value is 1.0 - 0.005 = 0.995. The result goes
        // to a new array, so the caller's parameters keep their values.
        for (Py_ssize_t i = 0, n = p.size(); i < n; ++i) o.data[i] = pp[i] - r * gg[i];
        return o.array;
    }
    return sub(params, mul(lr, grads));
}

nb::object momentum(nb::handle self, nb::handle params, nb::handle grads, nb::handle lr) {
    nb::object vel = rt::getattr(self, N.velocity);
    // None marks a rule that has not stepped since construction or reset; the average then starts
    // from zero.
    bool fresh = vel.is_none();
    double r;
    {
        // The inner scope releases the buffer views before the general path below calls back into
        // Python.
        F64 p(params), g(grads);
        // On a fresh start params stands in for the velocity so that the shape test passes. Its
        // values are never used as velocity, because the loop takes 0.0 when fresh is set.
        F64 v(fresh ? params : vel.ptr());
        if (p.ok() && g.ok() && v.ok() && same_shape(p, g) && same_shape(p, v) && exact_double(lr, r)) {
            Out nv = new_like(params), res = new_like(params);
            const double *pp = p.data(), *gg = g.data(), *vv = v.data();
            const Py_ssize_t n = p.size();
            for (Py_ssize_t i = 0; i < n; ++i) {
                double v0 = fresh ? 0.0 : vv[i];
                // An exponential average: a fresh start with gradient 2.0 gives about 0.2, and a
                // second gradient of 2.0 gives 0.9 * 0.2 + 0.1 * 2.0, about 0.38. The step uses
                // this new average, not the raw gradient.
                double v1 = kMomentum * v0 + kOneMinusMomentum * gg[i];
                nv.data[i] = v1;
                res.data[i] = pp[i] - r * v1;
            }
            // Stored only after both arrays are complete. The velocity is a new array on each
            // step, so a reference taken earlier still shows the older values.
            rt::setattr(self, N.velocity, nv.array);
            return res.array;
        }
    }
    if (fresh) vel = call1(S.zeros_like.get(), params);
    // Same formula in the same order as the native loop. The attribute is written only after the
    // subtraction below succeeds, so a shape or type error leaves the old velocity in place.
    nb::object v1 = add(mul(S.momentum.get(), vel), mul(S.one_minus_momentum.get(), grads));
    nb::object res = sub(params, mul(lr, v1));
    rt::setattr(self, N.velocity, v1);
    return res;
}

// Borrowed pointers into arrays that adam keeps alive for the duration of the loop. On a fresh
// start m and v point at the parameters and must not be read. bias1 and bias2 are the divisors 1 -
// beta ** t.
struct AdamStep {
    const double *p, *g, *m, *v;
    double *m_out, *v_out, *out;
    double lr, bias1, bias2;
};

// The NumPy expressions element by element: the same IEEE operations in the
// same order (no reciprocal tricks, no fused multiply-add), so results match
// bit for bit whatever the vector width. Two lanes at a time where SSE2 is
// there: the scalar loop does not vectorise, since sqrt may set errno.
template <bool Fresh> void adam_loop(const AdamStep &s, Py_ssize_t n) {
    Py_ssize_t i = 0;
#if defined(__SSE2__)
    const __m128d b1 = _mm_set1_pd(kBeta1), c1 = _mm_set1_pd(kOneMinusBeta1), b2 = _mm_set1_pd(kBeta2),
                  c2 = _mm_set1_pd(kOneMinusBeta2), lr = _mm_set1_pd(s.lr), bias1 = _mm_set1_pd(s.bias1),
                  bias2 = _mm_set1_pd(s.bias2), eps = _mm_set1_pd(kEps);
    // Takes pairs while two elements remain. With n = 5 it handles indices 0 to 3 and leaves index
    // 4 to the scalar loop, which continues from the same i.
    for (; i + 2 <= n; i += 2) {
        // Unaligned loads and stores, because an array's data need not start on a 16-byte
        // boundary.
        const __m128d g = _mm_loadu_pd(s.g + i);
        const __m128d m0 = Fresh ? _mm_setzero_pd() : _mm_loadu_pd(s.m + i);
        const __m128d v0 = Fresh ? _mm_setzero_pd() : _mm_loadu_pd(s.v + i);
        const __m128d m1 = _mm_add_pd(_mm_mul_pd(b1, m0), _mm_mul_pd(c1, g));
        const __m128d v1 = _mm_add_pd(_mm_mul_pd(b2, v0), _mm_mul_pd(c2, _mm_mul_pd(g, g)));
        _mm_storeu_pd(s.m_out + i, m1);
        _mm_storeu_pd(s.v_out + i, v1);
        // The grouping is lr * (m1 / bias1), then divided by denom, exactly as in the scalar loop.
        // Regrouping would change the rounding, and elements would then depend on which loop
        // handled them.
        const __m128d step = _mm_mul_pd(lr, _mm_div_pd(m1, bias1));
        const __m128d denom = _mm_add_pd(_mm_sqrt_pd(_mm_div_pd(v1, bias2)), eps);
        _mm_storeu_pd(s.out + i, _mm_sub_pd(_mm_loadu_pd(s.p + i), _mm_div_pd(step, denom)));
    }
#endif
    for (; i < n; ++i) {
        const double gi = s.g[i];
        // The product with 0.0 is kept on a fresh start: adding 0.0 turns a negative zero into a
        // positive one, as the general path does with its zeros_like arrays.
        const double m1 = kBeta1 * (Fresh ? 0.0 : s.m[i]) + kOneMinusBeta1 * gi;
        const double v1 = kBeta2 * (Fresh ? 0.0 : s.v[i]) + kOneMinusBeta2 * (gi * gi);
        s.m_out[i] = m1;
        s.v_out[i] = v1;
        // On a first step with gradient 4 and lr 0.01, m1 is 0.4 and v1 is 0.016. Dividing by 0.1
        // and 0.001 gives 4 and 16, so the step is 0.01 * 4 / 4 = 0.01, whatever the gradient's
        // scale. kEps is added outside the root, so a zero gradient gives 0 / 1e-8 = 0 and not
        // NaN.
        s.out[i] = s.p[i] - (s.lr * (m1 / s.bias1)) / (std::sqrt(v1 / s.bias2) + kEps);
    }
}

nb::object adam(nb::handle self, nb::handle params, nb::handle grads, nb::handle lr) {
    nb::object m0 = rt::getattr(self, N.m);
    const bool fresh = m0.is_none();
    // m alone decides whether this is a fresh start, so m and v must be set and cleared together.
    nb::object v0 = fresh ? nb::none() : rt::getattr(self, N.v);
    // The step number is raised before use, so the first step has t = 1. With t = 0 both
    // corrections would be 1 - 1 = 0 and the step would divide by zero. The attribute itself is
    // written only at the end.
    nb::object t1 = add(rt::getattr(self, N.t), S.one.get());
    // Bias corrections as Python computes `1 - beta ** t`.
    nb::object bc1 = sub(S.float_one.get(), rt::power(S.beta1.get(), t1));
    nb::object bc2 = sub(S.float_one.get(), rt::power(S.beta2.get(), t1));
    double r, c1, c2;
    {
        F64 p(params), g(grads);
        // On a fresh start params stands in for both moments to satisfy the shape tests;
        // adam_loop<true> never reads through these two pointers.
        F64 mv(fresh ? params : m0.ptr()), vv(fresh ? params : v0.ptr());
        if (p.ok() && g.ok() && mv.ok() && vv.ok() && same_shape(p, g) && same_shape(p, mv) && same_shape(p, vv) &&
            exact_double(lr, r) && exact_double(bc1, c1) && exact_double(bc2, c2)) {
            Out nm = new_like(params), nv = new_like(params), res = new_like(params);
            const AdamStep step{p.data(), g.data(), mv.data(), vv.data(), nm.data, nv.data, res.data, r, c1, c2};
            if (fresh) adam_loop<true>(step, p.size());
            else adam_loop<false>(step, p.size());
            // The loop has already filled all three arrays, so m, v and t advance together to the
            // same step.
            rt::setattr(self, N.m, nm.array);
            rt::setattr(self, N.v, nv.array);
            rt::setattr(self, N.t, t1);
            return res.array;
        }
    }
    if (fresh) {
        m0 = call1(S.zeros_like.get(), params);
        v0 = call1(S.zeros_like.get(), params);
    }
    nb::object m1 = add(mul(S.beta1.get(), m0), mul(S.one_minus_beta1.get(), grads));
    // NumPy evaluates an exponent of 2 as a square, which is what lets the native loop use gi *
    // gi.
    nb::object g2 = rt::power(grads, nb::int_(2));
    nb::object v1 = add(mul(S.beta2.get(), v0), mul(S.one_minus_beta2.get(), g2));
    nb::object m_hat = div(m1, bc1);
    nb::object v_hat = div(v1, bc2);
    nb::object denom = add(call1(S.sqrt.get(), v_hat), S.eps.get());
    nb::object res = sub(params, div(mul(lr, m_hat), denom));
    // State changes only once the whole step has succeeded.
    rt::setattr(self, N.m, m1);
    rt::setattr(self, N.v, v1);
    rt::setattr(self, N.t, t1);
    return res;
}

LUMORA_ARGS(UpdateArgs, self, parameters, gradients, loss_change);
// The method name is read from the object on each call, so it can be changed between steps. The
// constructor does not check it: an unknown name raises here, before the gradients are looked at.
nb::object pu_update(Args &a) {
    nb::handle self = a.self(), params = a[UpdateArgs::parameters], grads = a[UpdateArgs::gradients];
    nb::object method = rt::getattr(self, N.method);
    if (name_is(method, "gradient_descent")) {
        if (grads.is_none()) rt::raise_value_error("Gradient descent requires gradients");
        return gradient_descent(params, grads, rt::getattr(self, N.learning_rate));
    }
    if (name_is(method, "momentum")) {
        if (grads.is_none()) rt::raise_value_error("Momentum requires gradients");
        return momentum(self, params, grads, rt::getattr(self, N.learning_rate));
    }
    if (name_is(method, "adam")) {
        if (grads.is_none()) rt::raise_value_error("Adam requires gradients");
        return adam(self, params, grads, rt::getattr(self, N.learning_rate));
    }
    lumora::workflows::raise_value_with("Unknown update method: ", method);
}

// Creates or resets the rule's state. None in velocity and m is what momentum and adam test to
// start from zero, and t = 0 makes Adam's next step number 1.
void pu_clear(nb::handle self) {
    rt::setattr(self, N.velocity, nb::none());
    rt::setattr(self, N.m, nb::none());
    rt::setattr(self, N.v, nb::none());
    rt::setattr(self, N.t, S.zero.get());
}

LUMORA_ARGS(UpdaterInitArgs, self, learning_rate, method);

void build_parameter_update(nb::module_ m) {
    rt::ClassBuilder cb(m, "ParameterUpdate", {},
                        "Parameter update rule.\n\n"
                        "Methods: 'gradient_descent', 'momentum' (beta 0.9, an exponential\n"
                        "moving average of the gradients) or 'adam' (beta1 0.9, beta2 0.999, eps 1e-8).\n"
                        "The rule's state (velocity, m, v, t) persists across calls until reset().");
    cb.method("__init__",
              rt::sig<UpdaterInitArgs>(
                  {Arg("learning_rate", Kind::Float).def(0.01), Arg("method", Kind::Str).def("gradient_descent")}),
              [](Args &a) -> nb::object {
                  nb::handle self = a.self();
                  rt::setattr(self, N.learning_rate, a[UpdaterInitArgs::learning_rate]);
                  rt::setattr(self, N.method, a[UpdaterInitArgs::method]);
                  // Creates the state attributes, which update reads without testing whether they
                  // exist.
                  pu_clear(self);
                  return nb::none();
              })
        .method(
            "update",
            rt::sig<UpdateArgs>({Arg("parameters"), Arg("gradients").none(), Arg("loss_change", Kind::Float).none()}),
            pu_update, "One step of the current method; returns new parameters and leaves the inputs untouched.")
        .method(
            "reset", {},
            [](Args &a) -> nb::object {
                pu_clear(a.self());
                return nb::none();
            },
            "Forget the velocity and moment estimates and the step counter.");
    cb.build();
}

// ------------------------------------------------------------------ ConvergenceChecker

LUMORA_ARGS(CheckArgs, self, loss, parameters, gradients);
// Records the loss, then tries the stopping rules in turn: patience, gradient norm, loss change.
// The first that holds returns True.
nb::object cc_check(Args &a) {
    nb::handle self = a.self(), loss_obj = a[CheckArgs::loss], grads = a[CheckArgs::gradients];
    const double loss = a.to_double(CheckArgs::loss);
    nb::object history = rt::getattr(self, N.loss_history);
    // Appended before any rule runs, so the newest loss is the last entry when the change test
    // below compares the final two.
    rt::call_method(history, N.append, {loss_obj.ptr()});

    const double best = rt::to_double(rt::getattr(self, N.best_loss));
    const double tol = rt::to_double(rt::getattr(self, N.tolerance));
    // The gain must exceed the tolerance. With best 1.0 and tolerance 0.1, a loss of 0.95 counts
    // as no improvement and best stays 1.0; a later 0.88 is below 0.9 and resets the count.
    // Because best does not follow small gains, slow progress can still add up to an improvement.
    // A NaN loss compares false and counts as no improvement.
    if (loss < best - tol) {
        rt::setattr(self, N.best_loss, loss_obj);
        rt::setattr(self, N.no_improvement_count, S.zero.get());
    } else {
        rt::setattr(self, N.no_improvement_count, add(rt::getattr(self, N.no_improvement_count), S.one.get()));
    }
    nb::object count = rt::getattr(self, N.no_improvement_count);
    nb::object patience = rt::getattr(self, N.patience);
    // Compared as Python objects, so a patience of any size works. A patience of 0 stops at the
    // first check, even if the loss has just improved.
    if (rt::compare(count, patience, Py_GE)) return rt::py_bool(true);

    if (rt::truthy(rt::getattr(self, N.check_gradient)) && !grads.is_none()) {
        // Without an order argument this is the root of the summed squares over the array.
        // Gradients 3e-7 and 4e-7 give 5e-7, which is below a tolerance of 1e-6.
        const double norm = rt::to_double(call1(S.norm.get(), grads));
        if (norm < rt::to_double(rt::getattr(self, N.tolerance))) return rt::py_bool(true);
    }

    Py_ssize_t n = rt::length(history);
    // One loss has nothing to compare with. Since the history outlives a run, the first check of a
    // second run without reset compares against the last loss of the first.
    if (n >= 2) {
        nb::object last = rt::steal_or_throw(PySequence_GetItem(history.ptr(), n - 1));
        nb::object prev = rt::steal_or_throw(PySequence_GetItem(history.ptr(), n - 2));
        const double change = std::fabs(rt::to_double(last) - rt::to_double(prev));
        // The size of the change counts, not its direction. The test is strict, so a tolerance of
        // 0 switches this rule off even for equal losses.
        if (change < rt::to_double(rt::getattr(self, N.tolerance))) return rt::py_bool(true);
    }
    return rt::py_bool(false);
}

void cc_clear(nb::handle self) {
    // Starting at infinity makes the first finite loss an improvement.
    rt::setattr(self, N.best_loss, rt::py_float(std::numeric_limits<double>::infinity()));
    rt::setattr(self, N.no_improvement_count, S.zero.get());
    // A new list rather than an emptied one, so a history that someone already holds keeps its
    // entries.
    rt::setattr(self, N.loss_history, nb::list());
}

LUMORA_ARGS(CheckerInitArgs, self, tolerance, patience, check_gradient);

void build_convergence_checker(nb::module_ m) {
    rt::ClassBuilder cb(m, "ConvergenceChecker", {},
                        "Convergence test of an optimisation run.\n\n"
                        "Stopping rules: `patience` checks without a loss improvement of more than\n"
                        "`tolerance`, an optional gradient-norm test, and a loss change below `tolerance`.\n"
                        "State accumulates across runs until reset().");
    cb.method("__init__",
              rt::sig<CheckerInitArgs>({Arg("tolerance", Kind::Float).def(1e-6), Arg("patience", Kind::Int).def(10),
                                        Arg("check_gradient", Kind::Bool).def(false)}),
              [](Args &a) -> nb::object {
                  using P = CheckerInitArgs;
                  nb::handle self = a.self();
                  rt::setattr(self, N.tolerance, a[P::tolerance]);
                  rt::setattr(self, N.patience, a[P::patience]);
                  rt::setattr(self, N.check_gradient, a[P::check_gradient]);
                  cc_clear(self);
                  return nb::none();
              })
        .method("check",
                rt::sig<CheckArgs>({Arg("loss", Kind::Float), Arg("parameters").none(), Arg("gradients").none()}),
                cc_check, "Record the loss; True when the run should stop.")
        .method(
            "reset", {},
            [](Args &a) -> nb::object {
                cc_clear(a.self());
                return nb::none();
            },
            "Forget the best loss, the count and the history; settings stay.");
    // Kept so that OptimizationLoop can create a default checker when it is given none.
    S.checker_cls.set(cb.build());
}

// ------------------------------------------------------------------ OptimizationLoop

// The bound as a C++ count: beyond 64 bits it is as good as endless, and
// below zero no iteration runs.
long long iteration_bound(nb::handle bound) {
    // Accepts integers and objects with __index__; a float raises TypeError here rather than being
    // truncated.
    nb::object as_int = rt::steal_or_throw(PyNumber_Index(bound.ptr()));
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
    // -1 is both a legal value and the error result, so the pending exception has to be consulted
    // as well.
    if (n == -1 && PyErr_Occurred()) throw nb::python_error();
    // A bound of 2**70 becomes LLONG_MAX and -2**70 becomes 0. Negative values that fit are
    // returned as they are, and the caller's it < bound test fails at once for them.
    if (overflow > 0) return LLONG_MAX;
    if (overflow < 0) return 0;
    return n;
}

LUMORA_ARGS(RunArgs, self, initial_parameters, gradient_function, callback);
nb::object loop_run(Args &a) {
    nb::handle self = a.self(), gradient_function = a[RunArgs::gradient_function], callback = a[RunArgs::callback];
    // Uses the object's own copy method, so initial_parameters must have one.
    nb::object params = rt::call_method(a[RunArgs::initial_parameters], N.copy);
    nb::object history = nb::list();
    const long long bound = iteration_bound(rt::getattr(self, N.max_iterations));
    // Index of the last pass entered; -1 means that no pass ran.
    long long iteration = -1;
    for (long long it = 0; it < bound; ++it) {
        // Lets Ctrl-C interrupt a long run between passes.
        rt::check_signals();
        iteration = it;
        // The loss function, checker and updater are looked up on the object in each pass, so a
        // callback that replaces one of them affects the next pass.
        nb::object loss = call1(rt::getattr(self, N.loss_function), params);
        // The run keeps its own history, separate from the checker's, which may hold losses from
        // earlier runs.
        rt::check(PyList_Append(history.ptr(), loss.ptr()) == 0);
        nb::object grads = gradient_function.is_none() ? nb::none() : call1(gradient_function, params);
        nb::object checker = rt::getattr(self, N.convergence_checker);
        nb::object stop = rt::call_method(checker, N.check, {loss.ptr(), params.ptr(), grads.ptr()});
        // Leaves before the update, so the returned parameters are the ones that produced the last
        // loss. When the bound ends the run instead, they are one update newer than that loss.
        if (rt::truthy(stop)) break;
        nb::object updater = rt::getattr(self, N.parameter_updater);
        params = rt::call_method(updater, N.update, {params.ptr(), grads.ptr()}, S.kw_gradients);
        if (!callback.is_none()) {
            nb::object idx = rt::py_int(it);
            // The callback sees the updated parameters with the loss measured before that update.
            // It is not called on the pass that stops the run.
            rt::vcall(callback, {idx.ptr(), params.ptr(), loss.ptr()});
        }
    }
    const Py_ssize_t n = PyList_GET_SIZE(history.ptr());
    bool converged = false;
    if (iteration >= 0) {
        // Converged means the run stopped before the last permitted pass. With max_iterations 100,
        // a stop at index 42 gives True with 43 iterations, while ending at index 99 gives False
        // whether or not the checker asked to stop. The subtraction is done in Python, so bounds
        // beyond 64 bits work too.
        nb::object last_allowed = sub(rt::getattr(self, N.max_iterations), S.one.get());
        converged = rt::less(rt::py_int(iteration), last_allowed);
    }
    nb::dict result;
    result["parameters"] = params;
    // None when no pass ran. The list entry is a borrowed reference, so nb::borrow takes a new one
    // for the result.
    result["loss"] = n > 0 ? nb::borrow(PyList_GET_ITEM(history.ptr(), n - 1)) : nb::none();
    result["loss_history"] = history;
    result["iterations"] = rt::steal_or_throw(PyLong_FromSsize_t(n));
    result["converged"] = rt::py_bool(converged);
    return std::move(result);
}

LUMORA_ARGS(LoopInitArgs, self, loss_function, parameter_updater, convergence_checker, max_iterations);

void build_loop(nb::module_ m) {
    rt::ClassBuilder cb(m, "OptimizationLoop", {},
                        "Parameter optimisation loop.\n\n"
                        "Evaluate the loss, check convergence, update, repeat; at most max_iterations\n"
                        "loss evaluations. A max_iterations of 0 or less runs nothing and reports\n"
                        "converged False.");
    cb.method("__init__",
              rt::sig<LoopInitArgs>({Arg("loss_function"), Arg("parameter_updater"), Arg("convergence_checker").none(),
                                     Arg("max_iterations", Kind::Int).def(100)}),
              [](Args &a) -> nb::object {
                  using P = LoopInitArgs;
                  nb::handle self = a.self();
                  rt::setattr(self, N.loss_function, a[P::loss_function]);
                  rt::setattr(self, N.parameter_updater, a[P::parameter_updater]);
                  nb::object checker = nb::borrow(a[P::convergence_checker]);
                  // Any falsy checker, not only None, is replaced by a default one with tolerance
                  // 1e-6 and patience 10.
                  if (!rt::truthy(checker)) checker = rt::steal_or_throw(PyObject_CallNoArgs(S.checker_cls.ptr()));
                  rt::setattr(self, N.convergence_checker, checker);
                  rt::setattr(self, N.max_iterations, a[P::max_iterations]);
                  return nb::none();
              })
        .method("run",
                rt::sig<RunArgs>({Arg("initial_parameters"), Arg("gradient_function").none(), Arg("callback").none()}),
                loop_run,
                "Run the loop from a copy of initial_parameters.\n\n"
                "Returns {'parameters', 'loss',\n"
                "'loss_history', 'iterations', 'converged'}.");
    cb.build();
}

// ------------------------------------------------------------------ run_cyclewright

// Central differences, one component at a time, each evaluation on a fresh
// float64 array shaped like the parameters (the loss may keep what it gets).
// The step is kFdStep * max(1, |x|); dividing by the difference of the two
// rounded points keeps the quotient honest for large components.
double *writable(nb::handle array) {
    Py_buffer b{};
    rt::check(PyObject_GetBuffer(array.ptr(), &b, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE) == 0);
    double *p = static_cast<double *>(b.buf);
    PyBuffer_Release(&b); // the caller holds the array
    return p;
}

// Calls the loss twice per component, so three parameters cost six evaluations for each gradient,
// on top of the loop's own one.
nb::object fd_gradient(nb::handle loss_function, nb::handle params) {
    // Makes a separate float64 copy, so integer parameters can take fractional steps and the
    // caller's array is not touched.
    nb::object base = rt::vcall(S.array.get(), {params.ptr(), S.float64.ptr()}, S.kw_dtype);
    // Copied only for its shape and dtype; the loop overwrites each element.
    nb::object grad = rt::call_method(base, N.copy);
    double *g = writable(grad);
    const double *x = writable(base);
    const Py_ssize_t n = rt::length(rt::call_method(base, N.ravel));
    for (Py_ssize_t i = 0; i < n; ++i) {
        rt::check_signals();
        // For x = 0.5 the step is 1e-6 and for x = 200 it is 2e-4. The floor of 1 keeps the step
        // from vanishing near zero.
        const double xi = x[i], h = kFdStep * std::fmax(1.0, std::fabs(xi));
        const double hi = xi + h, lo = xi - h;
        // Starts from the unchanged base, so only component i differs from the parameters at each
        // evaluation.
        nb::object up = rt::call_method(base, N.copy);
        writable(up)[i] = hi;
        const double f_up = rt::to_double(call1(loss_function, up));
        nb::object down = rt::call_method(base, N.copy);
        writable(down)[i] = lo;
        const double f_down = rt::to_double(call1(loss_function, down));
        // For a loss of x * x at x = 3, the step is 3e-6 and the quotient is about 6, the exact
        // slope.
        g[i] = (f_up - f_down) / (hi - lo);
    }
    return grad;
}

LUMORA_ARGS(GradientArgs, parameters);

nb::object make_fd_gradient(nb::handle loss_function) {
    rt::FunctionSpec s;
    s.name = "finite_difference_gradient";
    s.qualname = "run_cyclewright.<locals>.finite_difference_gradient";
    s.module = kModule;
    s.doc = "Central finite-difference gradient of the loss (step 1e-6 * max(1, |x|) per component).";
    s.args = rt::sig<GradientArgs>({Arg("parameters")});
    // The returned function can outlive this call, so the closure holds its own reference instead
    // of the borrowed handle.
    nb::object lf = nb::borrow(loss_function);
    return rt::make_function(std::move(s), [lf](Args &a) { return fd_gradient(lf, a[GradientArgs::parameters]); });
}

LUMORA_ARGS(RunCyclewrightArgs, loss_function, initial_parameters, learning_rate, max_iterations, tolerance,
            gradient_function);
nb::object run_cyclewright(Args &a) {
    using P = RunCyclewrightArgs;
    nb::handle loss_function = a[P::loss_function], initial = a[P::initial_parameters], lr = a[P::learning_rate],
               max_it = a[P::max_iterations], tol = a[P::tolerance], gf = a[P::gradient_function];
    // The update rule is chosen by truthiness, but the finite-difference fallback below tests for
    // None. A falsy callable therefore runs plain gradient descent on the caller's own gradients.
    const bool has_gradient = rt::truthy(gf);
    nb::object method = nb::str(has_gradient ? "adam" : "gradient_descent");
    // Looked up on the module at call time, so a replacement class must accept these keyword
    // arguments.
    nb::object updater = call_kw(S.globals("ParameterUpdate"), S.kw_updater, {lr.ptr(), method.ptr()});
    nb::object patience = nb::int_(10);
    nb::object checker = call_kw(S.globals("ConvergenceChecker"), S.kw_checker, {tol.ptr(), patience.ptr()});
    nb::object loop = call_kw(S.globals("OptimizationLoop"), S.kw_loop,
                              {loss_function.ptr(), updater.ptr(), checker.ptr(), max_it.ptr()});
    // Without a gradient function the loop would stop at its first update:
    // descend on finite differences instead (a falsy function is still the caller's).
    nb::object gradient = gf.is_none() ? make_fd_gradient(loss_function) : nb::borrow(gf);
    return rt::call_method(loop, N.run, {initial.ptr(), gradient.ptr()}, S.kw_gradient_function);
}

} // namespace

LUMORA_MODULE(cyclewright, m) {
    N.intern_all();
    S.globals.bind(m);
    nb::handle np = rt::numpy();
    m.attr("np") = np;
    S.ndarray.set(np.attr("ndarray"));
    S.zeros_like.set(np.attr("zeros_like"));
    S.empty_like.set(np.attr("empty_like"));
    S.sqrt.set(np.attr("sqrt"));
    S.norm.set(np.attr("linalg").attr("norm"));
    S.array.set(np.attr("array"));
    S.float64.set(np.attr("float64"));
    S.beta1.set(rt::py_float(kBeta1));
    S.beta2.set(rt::py_float(kBeta2));
    S.one_minus_beta1.set(rt::py_float(kOneMinusBeta1));
    S.one_minus_beta2.set(rt::py_float(kOneMinusBeta2));
    S.momentum.set(rt::py_float(kMomentum));
    S.one_minus_momentum.set(rt::py_float(kOneMinusMomentum));
    S.eps.set(rt::py_float(kEps));
    S.float_one.set(rt::py_float(1.0));
    S.one.set(nb::int_(1));
    S.zero.set(nb::int_(0));
    // The order inside each tuple is a contract with its call site: kw_updater, for example, is
    // used with the learning rate first and the method second.
    S.kw_gradients = rt::kwnames({"gradients"});
    S.kw_gradient_function = rt::kwnames({"gradient_function"});
    S.kw_dtype = rt::kwnames({"dtype"});
    S.kw_updater = rt::kwnames({"learning_rate", "method"});
    S.kw_checker = rt::kwnames({"tolerance", "patience"});
    S.kw_loop = rt::kwnames({"loss_function", "parameter_updater", "convergence_checker", "max_iterations"});
    m.attr("__doc__") = "Parameter optimisation loop: update rules, stopping rules and the loop.";

    // The class names registered by these builders are the ones run_cyclewright looks up through
    // S.globals, so renaming a class means changing the lookup too.
    build_parameter_update(m);
    build_convergence_checker(m);
    build_loop(m);
    rt::def(m, "run_cyclewright",
            rt::sig<RunCyclewrightArgs>({Arg("loss_function"), Arg("initial_parameters"),
                                         Arg("learning_rate", Kind::Float).def(0.01),
                                         Arg("max_iterations", Kind::Int).def(100),
                                         Arg("tolerance", Kind::Float).def(1e-6), Arg("gradient_function").none()}),
            run_cyclewright,
            "Optimise a loss function from initial_parameters.\n\n"
            "Adam with gradient_function when given, else\n"
            "gradient descent on a central finite-difference gradient (step 1e-6 * max(1, |x|)),\n"
            "whose loss evaluations stay out of the history. Patience 10.");
}
