// Zero-noise extrapolation: global unitary folding of a UnifiedCircuit, the
// caller's executor at each noise factor, and a fit back to zero noise.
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
using lumora::circuit::kind_index;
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

// Used both as the logger's name and as the module recorded on exp_func.
constexpr const char *kModule = "lumora.mitigation.hushreach";
rt::Logger logger(kModule);
// Folded circuits beyond this many gates are refused before anything is built.
constexpr double kMaxFoldedGates = 1e9;

// These become the interned attribute and keyword names reached through N. The module body runs
// N.intern_all() before anything looks a name up, so a new attribute used below has to be added
// here first.
LUMORA_NAMES(noise_factors, extrapolation_method, polynomial_degree, gates, n_qubits, gate_type, targets, controls,
             parameters, angle, value, name, _get_inverse_gate, amplify_noise, extrapolate, _linear_extrapolation,
             _polynomial_extrapolation, _exponential_extrapolation, _richardson_extrapolation);

// Python objects the functions need at run time, filled in while the module body executes and only
// read afterwards. The enum members are what the configured method is compared with. The two own_
// entries hold plain functions taken from the class dictionary, not bound methods, because is_own
// compares function identity.
struct State {
    rt::Immortal method_cls, result_cls, curve_fit, exp_func;
    // ExtrapolationMethod's members.
    rt::Immortal linear, polynomial, exponential, richardson;
    // The class's own _get_inverse_gate and amplify_noise, to tell overrides apart.
    rt::Immortal own_inverse, own_amplify;
};
State S;

// Set when the exponential fit fell back to the linear one on this thread, so
// mitigate can report the method that produced its value.
thread_local int g_fallbacks = 0;

// An integer setting read back from an attribute: any number, truncated as
// the argument rules truncate it (rt::as_int refuses floats); beyond 64 bits
// an OverflowError naming it.
long long setting_int(nb::handle v, const char *what) {
    // Conversion comes first so that floats are truncated to a Python int. The 64-bit narrowing is
    // a separate step with its own overflow test.
    nb::object i = rt::convert_int(v, what);
    int overflow = 0;
    long long out = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    // -1 is also a legal setting, so it counts as a failure only when an exception is pending.
    if (out == -1 && PyErr_Occurred()) throw nb::python_error();
    // The C API reports overflow through the flag without setting an exception, so one has to be
    // raised here.
    if (overflow) rt::raise(PyExc_OverflowError, std::string(what) + " is too large");
    return out;
}

// Copies the sequence into a private list before converting. Conversion of an element can run
// Python code, and the copy keeps the items alive and the length fixed while that happens. An
// empty sequence gives an empty vector.
std::vector<double> doubles_of(nb::handle seq) {
    nb::object snap = rt::steal_or_throw(PySequence_List(seq.ptr()));
    std::vector<double> out;
    out.reserve((size_t) PyList_GET_SIZE(snap.ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(snap.ptr()); ++i)
        out.push_back(rt::to_double(PyList_GET_ITEM(snap.ptr(), i)));
    return out;
}

nb::object float_list(const std::vector<double> &v) {
    nb::list out;
    for (double d : v) out.append(nb::float_(d));
    return out;
}

// Going through a Python list and its repr makes the factors in error messages read as Python
// would print them.
std::string list_text(const std::vector<double> &v) { return rt::repr(float_list(v)); }

// Works on its by-value copy, so the caller's order survives. Sorting must come first because
// std::unique drops only neighbouring equals: {3, 1, 1} becomes {1, 1, 3} and then {1, 3}.
// Equality is exact, with no tolerance for nearly equal factors.
std::vector<double> distinct(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

// to_numpy takes its vector by move, so a copy is handed over and the caller's data stays usable.
// The length is read before the move.
nb::object array_of(const std::vector<double> &v) {
    std::vector<double> copy = v;
    size_t n = copy.size();
    return rt::to_numpy(std::move(copy), {n});
}

// ------------------------------------------------------------------ construction

LUMORA_ARGS(InitArgs, self, noise_factors, extrapolation_method, polynomial_degree);
// Validates the factors one by one, adds the baseline 1.0 if needed, and stores them sorted
// without duplicates. amplify, achieved_factor and the grouping in mitigate all build on that
// form. noise_factors is written last, once every factor has passed.
nb::object extrapolator_init(Args &a) {
    using P = InitArgs;
    nb::handle self = a.self(), given = a[P::noise_factors];
    nb::object factors;
    // None and an empty list both select the default. The None test has to come first, since
    // PyList_GET_SIZE may only be applied to a list.
    if (given.is_none() || PyList_GET_SIZE(given.ptr()) == 0) {
        factors = float_list({1.0, 2.0, 3.0});
    } else {
        // A separate copy is walked below, so a comparison that runs Python code cannot resize the
        // list during the loop.
        factors = rt::snapshot(given);
    }
    setattr(self, N.extrapolation_method, a[P::extrapolation_method]);
    setattr(self, N.polynomial_degree, a[P::polynomial_degree]);
    std::vector<double> values;
    nb::object one = nb::float_(1.0);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(factors.ptr()); ++i) {
        nb::object f = nb::borrow(PyList_GET_ITEM(factors.ptr(), i));
        int ge = PyObject_RichCompareBool(f.ptr(), one.ptr(), Py_GE);
        // An element that cannot be compared with a float gives TypeError, which is cleared so
        // that it ends in the same ValueError as a factor that is too small. Other exceptions pass
        // through unchanged.
        if (ge < 0) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
            PyErr_Clear();
        }
        // Testing for anything but 1 covers both "false" and the cleared error. It also rejects
        // NaN, because NaN >= 1.0 is false.
        if (ge != 1) rt::raise_value_error("All noise factors must be >= 1.0");
        values.push_back(rt::to_double(f));
    }
    // The unfolded circuit is wanted as a measured point: [3, 5] is stored as [1.0, 3.0, 5.0].
    // With 1.0 in front after sorting, mitigate can report its first value as the raw one.
    if (std::find(values.begin(), values.end(), 1.0) == values.end()) {
        logger.warning("Adding baseline noise factor 1.0");
        values.insert(values.begin(), 1.0);
    }
    setattr(self, N.noise_factors, float_list(distinct(values)));
    return nb::none();
}

// ------------------------------------------------------------------ folding

bool is_self_inverse(int k) {
    // These gates undo themselves, so inverse_gate can hand back the same object. Any kind not
    // listed, including a value outside the enum, falls to the default and is not treated as its
    // own inverse.
    switch ((GateKind) k) {
        case GateKind::H:
        case GateKind::X:
        case GateKind::Y:
        case GateKind::Z:
        case GateKind::CNOT:
        case GateKind::CZ:
        case GateKind::SWAP: return true;
        default: return false;
    }
}
// Rotations about a fixed axis are inverted by negating the angle, so RX(0.3) is undone by
// RX(-0.3).
bool is_rotation(int k) { return k == (int) GateKind::RX || k == (int) GateKind::RY || k == (int) GateKind::RZ; }

// A mapping's "angle" entry, or an invalid object when it has none.
nb::object angle_of(nb::handle params) {
    if (PyDict_Check(params.ptr())) {
        // The result is a borrowed reference, and null means either "absent" or "lookup failed".
        // Only the pending exception tells the two apart.
        PyObject *v = PyDict_GetItemWithError(params.ptr(), N.angle.ptr());
        if (!v && PyErr_Occurred()) throw nb::python_error();
        return v ? nb::borrow(v) : nb::object();
    }
    // For mappings that are not dicts, KeyError is the one error that means there is no angle.
    // Everything else propagates.
    PyObject *v = PyObject_GetItem(params.ptr(), N.angle.ptr());
    if (v) return nb::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
    PyErr_Clear();
    return nb::object();
}

// Resolves the angle to a value and negates it: 0.3 gives -0.3, and a parameter bound to 0.3 gives
// -0.3 as well. A missing angle counts as zero, hence -0.0. An unbound parameter raises
// ValueError, since there is no number to negate.
nb::object negated_angle(nb::handle gate_type, nb::handle params) {
    nb::object angle = angle_of(params);
    if (!angle.is_valid()) return nb::float_(-0.0);
    if (lumora::circuit::is_parameter(angle)) {
        nb::object bound = getattr(angle, N.value);
        if (bound.is_none())
            rt::raise_value_error("Cannot fold " + rt::str(getattr(gate_type, N.value)) + " gate: parameter '" +
                                  rt::str(getattr(angle, N.name)) + "' is not bound");
        angle = bound;
    }
    // Python's own negation is used so that the angle keeps its numeric type; an int 2 becomes the
    // int -2.
    return rt::steal_or_throw(PyNumber_Negative(angle.ptr()));
}

// The inverse of one gate, or an invalid object when its type has none here.
nb::object inverse_gate(nb::handle gate) {
    nb::object gt = getattr(gate, N.gate_type);
    int k = kind_index(gt);
    // Returns the gate object itself, so a folded circuit may hold the same object many times
    // over. Changing one such entry changes all of them.
    if (is_self_inverse(k)) return nb::borrow(gate);
    if (is_rotation(k)) {
        nb::object params = getattr(gate, N.parameters);
        nb::object new_params = nb::none();
        // Absent or empty parameters stay None on the inverse; negated_angle is reached only when
        // there is something to read.
        if (!params.is_none() && rt::truthy(params)) {
            // A fresh dict keeps the source gate's parameters untouched.
            nb::dict d;
            d[nb::handle(N.angle.get())] = negated_angle(gt, params);
            new_params = d;
        }
        // Built once and reused. The values in argv must stay in the same order as these names,
        // because the call passes no positional arguments and matches them by position in this
        // tuple.
        static PyObject *kw = rt::kwnames({"gate_type", "targets", "controls", "parameters", "name"});
        nb::object targets = getattr(gate, N.targets), controls = getattr(gate, N.controls);
        PyObject *argv[] = {gt.ptr(), targets.ptr(), controls.ptr(), new_params.ptr(), Py_None};
        return rt::steal_or_throw(PyObject_Vectorcall(Model::get().gate.ptr(), argv, 0, kw));
    }
    // The level is tested first to avoid building the text for nothing, as this can run once per
    // repetition of every gate that has no inverse here.
    if (logger.enabled(rt::Logger::DEBUG)) logger.debug("Cannot fold gate " + rt::str(gt) + ", skipping");
    return nb::object();
}

// True only if the looked-up attribute is a bound method wrapping the class's original function
// and bound to this very object. An override in a subclass, or a replacement set on the instance,
// fails the test; a subclass that merely inherits the method passes.
bool is_own(nb::handle bound, nb::handle self, const rt::Immortal &original) {
    return PyMethod_Check(bound.ptr()) && PyMethod_GET_FUNCTION(bound.ptr()) == original.ptr() &&
           PyMethod_GET_SELF(bound.ptr()) == self.ptr();
}

// Fold count for a factor, with int()'s errors for infinities and NaN.
long long fold_count(double factor) {
    // Each fold adds two copies of a gate, so a factor f needs (f - 1) / 2 folds, rounded towards
    // zero: 2 gives 0, 3 gives 1, 4 gives 1 and 5 gives 2.
    double n = std::trunc((factor - 1.0) / 2.0);
    if (std::isnan(n)) rt::raise_value_error("cannot convert float NaN to integer");
    if (std::isinf(n)) rt::raise(PyExc_OverflowError, "cannot convert float infinity to integer");
    if (n < 1.0) return 0;
    // This check has to precede the cast below, because converting a double outside the range of
    // long long is undefined behaviour.
    if (n > kMaxFoldedGates)
        rt::raise(PyExc_MemoryError, "noise factor " + rt::repr_float(factor) + " folds too often");
    return (long long) n;
}

// Builds the folded circuit gate by gate, or returns the given circuit when nothing would be
// folded. Callers therefore cannot assume that they own the result.
nb::object amplify(nb::handle self, nb::handle circuit, double factor) {
    if (factor == 1.0) return nb::borrow(circuit);
    long long n = fold_count(factor);
    if (n < 1) {
        // Reached for factors below 3 other than exactly 1.0; 2.0, for instance, gives zero folds.
        logger.warning("Noise factor " + rt::repr_float(factor) + " too small, using factor 1.0");
        return nb::borrow(circuit);
    }
    // Folding reads from this copy, so an overridden _get_inverse_gate that alters the circuit's
    // list cannot disturb the loop.
    nb::object source = rt::steal_or_throw(PySequence_List(getattr(circuit, N.gates).ptr()));
    Py_ssize_t count = PyList_GET_SIZE(source.ptr());
    // The upper bound on the result's size, with every gate taken as foldable: 10 gates at factor
    // 5 have n = 2 and give 10 * 5 = 50. Computing it in double avoids integer overflow in the
    // product.
    if ((double) count * (2.0 * (double) n + 1.0) > kMaxFoldedGates)
        rt::raise(PyExc_MemoryError, "a folded circuit of " + std::to_string(count) + " gates folded " +
                                         std::to_string(n) + " times is too large");
    static PyObject *kw = rt::kwnames({"n_qubits"});
    nb::object nq = getattr(circuit, N.n_qubits);
    PyObject *argv[] = {nq.ptr()};
    nb::object out = rt::steal_or_throw(PyObject_Vectorcall(Model::get().circuit.ptr(), argv, 0, kw));
    nb::object lookup = getattr(self, N._get_inverse_gate);
    // With the class's own method in place, the C++ function is called directly and the Python
    // call per repetition is saved. An override is still honoured through lookup.
    bool fast = is_own(lookup, self, S.own_inverse);
    nb::object gates = rt::steal_or_throw(PyList_New(0));
    long long steps = 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
        nb::handle g = PyList_GET_ITEM(source.ptr(), i);
        rt::check(PyList_Append(gates.ptr(), g.ptr()) == 0);
        for (long long r = 0; r < n; ++r) {
            // Every 4096 repetitions pending signals are handled, so Ctrl-C can stop a long fold.
            if ((++steps & 0xfff) == 0) rt::check(PyErr_CheckSignals() == 0);
            // The inverse is requested anew for each repetition, so rotations get a separate
            // inverse gate object per pair.
            nb::object inv = fast ? inverse_gate(g) : rt::steal_or_throw(PyObject_CallOneArg(lookup.ptr(), g.ptr()));
            // The direct path signals "no inverse" with an invalid object and the Python path with
            // None. Either way the gate already appended stays single.
            if (!inv.is_valid() || inv.is_none()) continue;
            // The order inverse, then gate, keeps the product equal to G. With n = 2 the list
            // reads G, G^-1, G, G^-1, G, which is five gates for a factor of 5.
            rt::check(PyList_Append(gates.ptr(), inv.ptr()) == 0);
            rt::check(PyList_Append(gates.ptr(), g.ptr()) == 0);
        }
    }
    setattr(out, N.gates, gates);
    return out;
}

// The factor a configured one is run at: folding reaches only odd factors.
double achieved_factor(double f) {
    // Follows the same branches as amplify, and the two must change together, or the fit would use
    // x values that were not run. Configured factors 2, 4 and 5 are achieved as 1, 3 and 5.
    if (f == 1.0) return 1.0;
    long long n = fold_count(f);
    return n < 1 ? 1.0 : 2.0 * (double) n + 1.0;
}

// ------------------------------------------------------------------ fits

double r_squared(const std::vector<double> &y, const std::vector<double> &fit) {
    // One minus the residual sum of squares over the total sum about the mean. It can be negative
    // when the fit is worse than the mean. Both vectors must be non-empty and of equal length.
    double mean = 0.0;
    for (double v : y) mean += v;
    mean /= (double) y.size();
    double ss_res = 0.0, ss_tot = 0.0;
    for (size_t i = 0; i < y.size(); ++i) {
        ss_res += (y[i] - fit[i]) * (y[i] - fit[i]);
        ss_tot += (y[i] - mean) * (y[i] - mean);
    }
    // Values that are all equal leave no variation to explain and would divide by zero, so the
    // quality is reported as 0.0 even if the fit matches them.
    return ss_tot > 0.0 ? 1.0 - ss_res / ss_tot : 0.0;
}

// Counts distinct factors, not points: {1, 1} holds one and cannot fix a line. The message shows
// the list as given, duplicates included.
void need_points(const std::vector<double> &x, size_t needed, const std::string &what) {
    std::vector<double> d = distinct(x);
    if (d.size() < needed)
        rt::raise_value_error(what + " needs at least " + std::to_string(needed) + " distinct noise factors, got " +
                              list_text(x));
}

// A negative degree is left to the least-squares routine, which refuses it.
void need_degree(const std::vector<double> &x, long long deg) {
    if (deg < 0) return;
    size_t have = distinct(x).size();
    // A polynomial of degree d has d + 1 coefficients, so degree 2 passes with three distinct
    // factors and fails with two. The unsigned cast is sound because negative degrees have already
    // returned.
    if ((unsigned long long) deg >= have)
        rt::raise_value_error("A degree-" + std::to_string(deg) + " polynomial fit needs at least " +
                              std::to_string((unsigned long long) deg + 1ull) + " distinct noise factors, got " +
                              list_text(x));
}

// Has to run before any loop that indexes both vectors by one counter.
void same_length(const std::vector<double> &x, const std::vector<double> &y) {
    if (x.size() != y.size())
        rt::raise_value_error("noise_factors and measured_values must have the same length (" +
                              std::to_string(x.size()) + " != " + std::to_string(y.size()) + ")");
}

nb::object pair(double v, double q) { return nb::make_tuple(nb::float_(v), nb::float_(q)); }

// Ordinary least squares around the means, returning the intercept as the value at zero noise. For
// x = {1, 3} and y = {0.9, 0.7} the means are 2 and 0.8, sxy is -0.2 and sxx is 2, so the slope is
// -0.1 and the intercept 1.0.
nb::object linear_fit(const std::vector<double> &x, const std::vector<double> &y) {
    same_length(x, y);
    need_points(x, 2, "The linear fit");
    double n = (double) x.size(), mx = 0.0, my = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
        mx += x[i];
        my += y[i];
    }
    mx /= n;
    my /= n;
    double sxy = 0.0, sxx = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
        sxy += (x[i] - mx) * (y[i] - my);
        sxx += (x[i] - mx) * (x[i] - mx);
    }
    // sxx is non-zero here because need_points has demanded two distinct factors.
    double slope = sxy / sxx, intercept = my - slope * mx;
    std::vector<double> fit(x.size());
    for (size_t i = 0; i < x.size(); ++i) fit[i] = slope * x[i] + intercept;
    return pair(intercept, r_squared(y, fit));
}

// The degree is read from the instance at fit time, so a later change to the attribute takes
// effect.
nb::object polynomial_fit(nb::handle self, const std::vector<double> &x, const std::vector<double> &y) {
    same_length(x, y);
    nb::object deg_obj = getattr(self, N.polynomial_degree);
    long long deg = setting_int(deg_obj, "polynomial_degree");
    need_degree(x, deg);
    nb::handle np = rt::numpy();
    nb::object xa = array_of(x), ya = array_of(y);
    // polyfit orders coefficients from the highest power down, so the last one is the constant
    // term, which is the polynomial's value at zero.
    nb::object coeffs = np.attr("polyfit")(xa, ya, nb::int_(deg));
    std::vector<double> fit = rt::from_array<double>(np.attr("polyval")(coeffs, xa), "float64");
    std::vector<double> c = rt::from_array<double>(coeffs, "float64");
    return pair(c.back(), r_squared(y, fit));
}

LUMORA_ARGS(ExpFuncArgs, x, a, b, c);
// The model a * exp(-b * x) + c that curve_fit evaluates while searching. A positive b means decay
// with growing noise.
nb::object exp_func(Args &a) {
    nb::handle np = rt::numpy();
    nb::object x = np.attr("asarray")(a[ExpFuncArgs::x], nb::arg("dtype") = "float64");
    double ca = a.to_double(ExpFuncArgs::a), cb = a.to_double(ExpFuncArgs::b), cc = a.to_double(ExpFuncArgs::c);
    std::vector<double> v = rt::from_array<double>(x, "float64");
    for (double &t : v) t = ca * std::exp(-cb * t) + cc;
    size_t n = v.size();
    // The values were computed as a flat vector, so the input's shape is put back.
    return rt::to_numpy(std::move(v), {n}).attr("reshape")(x.attr("shape"));
}

// Fits three parameters with SciPy and hands over to the linear method when that fails. The length
// check stands outside the try so that mismatched input is reported instead of triggering the
// fallback.
nb::object exponential_fit(nb::handle self, const std::vector<double> &x, const std::vector<double> &y) {
    same_length(x, y);
    try {
        std::vector<double> d = distinct(x);
        // Raised inside the try on purpose: with only two distinct factors the linear fallback
        // still gives an answer. The check also ensures that front() and back() below have
        // elements to read.
        if (d.size() < 3) rt::raise_value_error("the fit needs at least 3 distinct noise factors, got " + list_text(x));
        nb::list p0;
        // Starting guesses: the total drop as amplitude, 0.5 as rate and the last value as offset.
        // For y = {0.9, 0.7, 0.6} that is 0.3, 0.5 and 0.6.
        p0.append(nb::float_(y.front() - y.back()));
        p0.append(nb::float_(0.5));
        p0.append(nb::float_(y.back()));
        nb::object res = S.curve_fit.get()(S.exp_func.get(), array_of(x), array_of(y), nb::arg("p0") = p0,
                                           nb::arg("maxfev") = 10000);
        // curve_fit returns the parameters first and their covariance second; only the parameters
        // are used.
        std::vector<double> p = rt::from_array<double>(res[0], "float64");
        if (p.size() != 3) rt::raise_value_error("unexpected fit result");
        for (double v : p)
            if (!std::isfinite(v)) rt::raise_value_error("the fit gave non-finite parameters");
        std::vector<double> fit(x.size());
        // Finite parameters can still overflow in exp, so the fitted values get a check of their
        // own below.
        for (size_t i = 0; i < x.size(); ++i) fit[i] = p[0] * std::exp(-p[1] * x[i]) + p[2];
        for (double v : fit)
            if (!std::isfinite(v)) rt::raise_value_error("the fit gave non-finite values");
        // At zero noise the exponential is 1, which leaves a + c.
        return pair(p[0] + p[2], r_squared(y, fit));
    } catch (nb::python_error &e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception and must not be swallowed
        // by the fallback.
        if (!e.matches(PyExc_Exception)) throw;
        std::string msg = rt::str(e.value());
        logger.warning("Exponential fit failed: " + msg + ", falling back to linear");
        // Raised before the linear call, so that mitigate sees the change and can name the method
        // really used.
        ++g_fallbacks;
        // Called as a Python method, so a subclass's own linear fit serves as the fallback too.
        return call_method(self, N._linear_extrapolation, {array_of(x).ptr(), array_of(y).ptr()});
    }
}

// Refines neighbouring estimates column by column and returns the top entry of the last column.
// For x = {1, 2, 3} and y = {0.9, 0.8, 0.7} the first column gives 1.0 and 1.0, and the second (9
// * 1.0 - 1.0) / 8 = 1.0.
nb::object richardson(const std::vector<double> &x, const std::vector<double> &y) {
    same_length(x, y);
    size_t n = y.size();
    if (n == 0) rt::raise_value_error("Richardson extrapolation needs at least one point");
    // A single point cannot be refined, so it is returned as it is, with quality 1.0.
    if (n < 2) return pair(y[0], 1.0);
    // Two equal factors would make the ratio 1 and the divisor rj - 1 zero.
    if (distinct(x).size() != n)
        rt::raise_value_error("Richardson extrapolation needs distinct noise factors, got " + list_text(x));
    // Column by column: only the current column and the top entries are kept.
    std::vector<double> col = y, top(n);
    top[0] = y[0];
    for (size_t j = 1; j < n; ++j) {
        rt::check(PyErr_CheckSignals() == 0);
        for (size_t i = 0; i + j < n; ++i) {
            double r = x[i + j] / x[i];
            double rj = std::pow(r, (double) j);
            // Overwriting in place works only with i ascending: col[i + 1] still holds the
            // previous column's entry when it is read.
            col[i] = (rj * col[i] - col[i + 1]) / (rj - 1.0);
        }
        top[j] = col[0];
    }
    double value = top[n - 1], quality;
    if (n > 2) {
        // Relative change between the last two top entries; a small change counts as convergence.
        // The 1e-10 keeps the division defined when the value is zero. The quality is then cut off
        // at 0, so it lies between 0 and 1 for finite input.
        double improvement = std::fabs(value - top[n - 2]) / (std::fabs(value) + 1e-10);
        quality = 1.0 - improvement > 0.0 ? 1.0 - improvement : 0.0;
    } else {
        // With two points there is only one refinement step, so a fixed figure stands in for the
        // convergence measure.
        quality = 0.8;
    }
    return pair(value, quality);
}

// Converts both sequences to float arrays, then dispatches on the configured method. The fits are
// called by name on self, so subclass overrides are used.
nb::object extrapolate(nb::handle self, nb::handle factors, nb::handle values) {
    nb::object method = getattr(self, N.extrapolation_method);
    nb::object x = array_of(doubles_of(factors)), y = array_of(doubles_of(values));
    if (rt::length(x) != rt::length(y))
        rt::raise_value_error("noise_factors and measured_values must have the same length (" +
                              std::to_string(rt::length(x)) + " != " + std::to_string(rt::length(y)) + ")");
    const std::pair<rt::Immortal *, rt::Immortal *> table[] = {{&S.linear, &N._linear_extrapolation},
                                                               {&S.polynomial, &N._polynomial_extrapolation},
                                                               {&S.exponential, &N._exponential_extrapolation},
                                                               {&S.richardson, &N._richardson_extrapolation}};
    for (auto &[member, name] : table)
        if (rt::equal(method, member->get())) return call_method(self, *name, {x.ptr(), y.ptr()});
    rt::raise_value_error("Unknown extrapolation method: " + rt::str(method));
}

// ------------------------------------------------------------------ mitigation

nb::object method_text(nb::handle method) {
    // An enum member yields its value, such as "polynomial". Something without a value attribute,
    // like a plain string, is turned into text directly.
    nb::object v = rt::optional_attr(method, "value");
    return v.is_valid() ? nb::object(nb::str(v)) : nb::object(nb::str(method));
}

// Refuses, before any executor call, factors that cannot determine the fit.
void check_determined(nb::handle self, nb::handle method, const std::vector<double> &x) {
    // The exponential method asks for only two distinct factors because it can fall back to the
    // linear fit. Richardson is not checked, since mitigate merges repeated factors before
    // fitting. An unknown method passes here and is rejected by extrapolate.
    if (rt::equal(method, S.linear.get()) || rt::equal(method, S.exponential.get())) {
        need_points(x, 2, "The linear fit");
    } else if (rt::equal(method, S.polynomial.get())) {
        long long deg = setting_int(getattr(self, N.polynomial_degree), "polynomial_degree");
        need_degree(x, deg);
    }
}

LUMORA_ARGS(MitigateArgs, self, circuit, executor, metadata);
// Runs the executor once per configured factor, fits the results against the factors really
// reached, and packs both into a result object. Overrides of amplify_noise and extrapolate are
// respected throughout.
nb::object mitigate(Args &a) {
    nb::handle self = a.self(), circuit = a[MitigateArgs::circuit], executor = a[MitigateArgs::executor];
    std::vector<double> factors = doubles_of(getattr(self, N.noise_factors));
    nb::object method = getattr(self, N.extrapolation_method);
    nb::object amp = getattr(self, N.amplify_noise);
    bool own_folding = is_own(amp, self, S.own_amplify);
    std::vector<double> achieved;
    // The rounding to odd factors is known only for the class's own folding. An overridden
    // amplify_noise is taken to reach the factor it was asked for.
    for (double f : factors) achieved.push_back(own_folding ? achieved_factor(f) : f);
    // With the default factors 1, 2, 3 the achieved ones are 1, 1, 3. That is enough for a line
    // but not for a degree-2 polynomial, which is refused here before the executor has done any
    // work.
    check_determined(self, method, achieved);

    nb::list raw;
    std::vector<double> values;
    for (double f : factors) {
        nb::object folded = rt::steal_or_throw(PyObject_CallFunction(amp.ptr(), "Od", circuit.ptr(), f));
        nb::object v = rt::call1(executor, folded);
        // The executor's own object is kept for the result, while the fit uses its double value.
        raw.append(v);
        values.push_back(rt::to_double(v));
        if (logger.enabled(rt::Logger::DEBUG))
            logger.debug("Noise factor " + rt::repr_float(f) + ": value = " + rt::str(v));
    }

    std::vector<double> fx = achieved, fy = values;
    if (rt::equal(method, S.richardson.get())) {
        // The table needs distinct factors: one mean value per achieved factor.
        fx.clear();
        fy.clear();
        // Averages runs of equal neighbours: factors {1, 1, 3} with values {0.9, 0.88, 0.7} become
        // {1, 3} and {0.89, 0.7}. Looking only at neighbours is enough because __init__ stores the
        // factors sorted and achieved_factor keeps that order.
        for (size_t i = 0; i < achieved.size();) {
            size_t j = i;
            double sum = 0.0;
            while (j < achieved.size() && achieved[j] == achieved[i]) sum += values[j++];
            fx.push_back(achieved[i]);
            fy.push_back(sum / (double) (j - i));
            i = j;
        }
    }
    // The counter is compared before and after rather than reset, so only a fallback during this
    // extrapolate call is noticed.
    int before = g_fallbacks;
    nb::object fx_list = float_list(fx), fy_list = float_list(fy);
    nb::object fitted = call_method(self, N.extrapolate, {fx_list.ptr(), fy_list.ptr()});
    bool fell_back = g_fallbacks != before;
    // extrapolate may be overridden, so its result is checked before the tuple items are read
    // directly.
    if (!PyTuple_Check(fitted.ptr()) || PyTuple_GET_SIZE(fitted.ptr()) != 2)
        rt::raise_type_error("extrapolate must return a pair (value, fit quality)");
    nb::object value = nb::borrow(PyTuple_GET_ITEM(fitted.ptr(), 0));
    nb::object quality = nb::borrow(PyTuple_GET_ITEM(fitted.ptr(), 1));
    // The first value belongs to the smallest factor when the list is sorted. With no factors
    // there is no raw value, and NaN is logged.
    double v = rt::to_double(value), r = values.empty() ? NAN : values[0];
    logger.info("ZNE: raw=" + rt::fixed(r, 4) + ", mitigated=" + rt::fixed(v, 4) +
                ", improvement=" + rt::fixed(std::fabs(v - r), 4));
    // "linear" is reported only if the exponential method was configured and its fit gave way.
    nb::object text =
        fell_back && rt::equal(method, S.exponential.get()) ? nb::object(nb::str("linear")) : method_text(method);
    nb::handle given = a[MitigateArgs::metadata];
    // A non-empty metadata dict is passed on as the same object, not copied; None or an empty dict
    // is replaced by a new one.
    nb::object meta =
        (!given.is_none() && PyDict_GET_SIZE(given.ptr()) > 0) ? nb::borrow(given) : nb::object(nb::dict());
    static PyObject *kw = rt::kwnames(
        {"mitigated_value", "raw_values", "noise_factors", "extrapolation_method", "fit_quality", "metadata"});
    // The result lists the achieved factors before any averaging, so they pair one to one with
    // raw_values.
    nb::object achieved_list = float_list(achieved);
    PyObject *argv[] = {value.ptr(), raw.ptr(), achieved_list.ptr(), text.ptr(), quality.ptr(), meta.ptr()};
    return rt::steal_or_throw(PyObject_Vectorcall(S.result_cls.ptr(), argv, 0, kw));
}

LUMORA_ARGS(CreateArgs, noise_factors, method, polynomial_degree);
nb::object create_mitigator(Args &a) {
    using P = CreateArgs;
    nb::object method;
    nb::object method_cls = globals("ExtrapolationMethod");
    // Calling the enum class with a string looks a member up by value, so "richardson" finds
    // RICHARDSON. An unknown string raises ValueError.
    PyObject *found = PyObject_CallOneArg(method_cls.ptr(), a[P::method].ptr());
    if (found) {
        method = nb::steal(found);
    } else {
        // Only an unknown method name leads to the linear default; any other failure reaches the
        // caller.
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw nb::python_error();
        PyErr_Clear();
        logger.warning("Unknown method '" + a.to_string(P::method) + "', using 'linear'");
        method = nb::borrow(S.linear.get());
    }
    return globals("ZeroNoiseExtrapolator")(a[P::noise_factors], method, a[P::polynomial_degree]);
}

// The argument structs give the slots that the method bodies index. Their names follow the order
// of the matching rt::sig lists below, which leave out self.
LUMORA_ARGS(AmplifyArgs, self, circuit, noise_factor);
LUMORA_ARGS(InverseArgs, self, gate);
LUMORA_ARGS(ExtrapolateArgs, self, noise_factors, measured_values);
// The four fits take the factors and values as x and y.
LUMORA_ARGS(FitArgs, self, x, y);

} // namespace

// Order matters here: names are interned first, the enum is built before the extrapolator class
// that uses LINEAR as a default, and the original methods are recorded once that class exists.
LUMORA_MODULE(hushreach, m) {
    m.attr("__doc__") = "Zero-noise extrapolation by global unitary folding.";
    globals.bind(m);
    N.intern_all();

    nb::object typing = rt::import("typing");
    for (const char *n : {"Any", "Callable", "Dict", "List", "Optional", "Tuple"}) m.attr(n) = typing.attr(n);
    m.attr("np") = rt::import("numpy");
    m.attr("logging") = rt::import("logging");
    m.attr("logger") = logger.logger();
    // The fit calls this stored reference, so rebinding curve_fit on the module later does not
    // affect it.
    S.curve_fit.set(rt::import("scipy.optimize").attr("curve_fit"));
    m.attr("curve_fit") = S.curve_fit.get();
    nb::object core = rt::import("lumora.core");
    m.attr("UnifiedCircuit") = core.attr("UnifiedCircuit");
    m.attr("GateType") = core.attr("GateType");
    Model::get();

    {
        nb::object enum_mod = rt::import("enum");
        rt::ClassBuilder cb(m, "ExtrapolationMethod", {nb::handle((PyObject *) &PyUnicode_Type), enum_mod.attr("Enum")},
                            "Methods for extrapolating to zero noise.");
        cb.attr("LINEAR", nb::str("linear"))
            .attr("POLYNOMIAL", nb::str("polynomial"))
            .attr("EXPONENTIAL", nb::str("exponential"))
            .attr("RICHARDSON", nb::str("richardson"));
        nb::object cls = cb.build();
        // The members are captured right after the build, for extrapolate, check_determined and
        // mitigate to compare with.
        S.method_cls.set(cls);
        S.linear.set(cls.attr("LINEAR"));
        S.polynomial.set(cls.attr("POLYNOMIAL"));
        S.exponential.set(cls.attr("EXPONENTIAL"));
        S.richardson.set(cls.attr("RICHARDSON"));
    }
    {
        rt::ClassBuilder cb(m, "ZNEResult", {}, "Result from zero-noise extrapolation.");
        // These field names must match the keyword names mitigate passes when it builds the
        // result.
        cb.field("mitigated_value", "float")
            .field("raw_values", "List[float]")
            .field("noise_factors", "List[float]")
            .field("extrapolation_method", "str")
            .field("fit_quality", "float")
            .field("metadata", "Dict[str, Any]");
        S.result_cls.set(cb.build_dataclass());
    }
    {
        // Made as a Python callable because curve_fit needs one. It is not set on the module and
        // is reached only through S.exp_func.
        rt::FunctionSpec s;
        s.name = "exp_func";
        s.qualname = "ZeroNoiseExtrapolator._exponential_extrapolation.<locals>.exp_func";
        s.module = kModule;
        s.args = rt::sig<ExpFuncArgs>({Arg("x"), Arg("a", Kind::Float), Arg("b", Kind::Float), Arg("c", Kind::Float)});
        S.exp_func.set(rt::make_function(std::move(s), exp_func));
    }
    {
        // A fit method's body: the points flattened to doubles, then the fit itself.
        auto on_points = [](auto fit) {
            // The fit is captured by value because the returned lambda outlives the call to
            // on_points. ravel lets callers pass arrays of any shape.
            return [fit](Args &a) -> nb::object {
                std::vector<double> x = doubles_of(rt::numpy().attr("ravel")(a[FitArgs::x]));
                std::vector<double> y = doubles_of(rt::numpy().attr("ravel")(a[FitArgs::y]));
                return fit(a.self(), x, y);
            };
        };
        const auto xy_sig = rt::sig<FitArgs>({Arg("x"), Arg("y")});
        rt::ClassBuilder cb(m, "ZeroNoiseExtrapolator", {}, "Zero-Noise Extrapolation (ZNE) error mitigation.");
        cb.method("__init__",
                  rt::sig<InitArgs>({Arg("noise_factors", Kind::List).none(),
                                     Arg("extrapolation_method").def(S.linear.get()),
                                     Arg("polynomial_degree", Kind::Int).def(2)}),
                  extrapolator_init,
                  "Configure the extrapolator.\n\n"
                  "noise_factors (default [1.0, 2.0, 3.0]) must all be >= 1.0 (ValueError otherwise); 1.0\n"
                  "is added when missing, and the stored list is sorted and duplicate-free.\n"
                  "extrapolation_method is an ExtrapolationMethod; polynomial_degree is used by\n"
                  "POLYNOMIAL.")
            .method(
                "amplify_noise", rt::sig<AmplifyArgs>({Arg("circuit"), Arg("noise_factor", Kind::FloatStrict)}),
                [](Args &a) {
                    return amplify(a.self(), a[AmplifyArgs::circuit], a.to_double(AmplifyArgs::noise_factor));
                },
                "Amplify noise by folding the circuit.\n\n"
                "Each gate G with an inverse here (H, X, Y, Z, CNOT, CZ, SWAP, RX, RY, RZ) becomes\n"
                "G followed by n pairs (G^-1, G), n = int((noise_factor - 1) / 2), so only odd factors\n"
                "are reached (4 folds like 3). Other gates stay single. A factor that folds less than\n"
                "once returns the circuit itself; otherwise a new circuit, the input unchanged.")
            .method(
                "_get_inverse_gate", rt::sig<InverseArgs>({Arg("gate")}),
                [](Args &a) {
                    nb::object g = inverse_gate(a[InverseArgs::gate]);
                    // Python callers see None where C++ uses an invalid object; amplify accepts
                    // both.
                    return g.is_valid() ? g : nb::none();
                },
                "Get inverse of a gate for folding.")
            .method(
                "extrapolate",
                rt::sig<ExtrapolateArgs>({Arg("noise_factors", Kind::List), Arg("measured_values", Kind::List)}),
                [](Args &a) {
                    return extrapolate(a.self(), a[ExtrapolateArgs::noise_factors],
                                       a[ExtrapolateArgs::measured_values]);
                },
                "Extrapolate measured values to zero noise.\n\n"
                "Fits the values against the noise factors with the configured method and returns\n"
                "(value at zero noise, fit quality): R^2 for the linear, polynomial and exponential\n"
                "fits (the exponential falls back to linear when it fails), a convergence figure for\n"
                "Richardson. Richardson is exact only for values linear in the noise factor; for\n"
                "curved data POLYNOMIAL of degree len(noise_factors) - 1 gives the Lagrange value.")
            .method("_linear_extrapolation", xy_sig,
                    on_points([](nb::handle, const std::vector<double> &x, const std::vector<double> &y) {
                        return linear_fit(x, y);
                    }),
                    "Linear extrapolation: y = a + b*x, return y(0).")
            .method("_polynomial_extrapolation", xy_sig,
                    on_points([](nb::handle self, const std::vector<double> &x, const std::vector<double> &y) {
                        return polynomial_fit(self, x, y);
                    }),
                    "Polynomial extrapolation of specified degree.")
            .method("_exponential_extrapolation", xy_sig,
                    on_points([](nb::handle self, const std::vector<double> &x, const std::vector<double> &y) {
                        return exponential_fit(self, x, y);
                    }),
                    "Exponential extrapolation: y = a * exp(-b*x) + c\n\nThis assumes exponential decay with noise.")
            .method("_richardson_extrapolation", xy_sig,
                    on_points([](nb::handle, const std::vector<double> &x, const std::vector<double> &y) {
                        return richardson(x, y);
                    }),
                    "Richardson extrapolation (successive refinement).\n\n"
                    "The table weights neighbouring estimates by (x[i+j] / x[i])^j, which cancels a linear\n"
                    "error term exactly but not higher powers: the value is exact for values linear in\n"
                    "the noise factor only. POLYNOMIAL of degree len(x) - 1 gives the Lagrange value.")
            .method("mitigate",
                    rt::sig<MitigateArgs>({Arg("circuit"), Arg("executor"), Arg("metadata", Kind::Dict).none()}),
                    mitigate, "Apply zero-noise extrapolation.");
        nb::object cls = cb.build();
        // Reading from __dict__ gives the plain functions that is_own compares with the function
        // inside a bound method.
        nb::object d = cls.attr("__dict__");
        S.own_inverse.set(d["_get_inverse_gate"]);
        S.own_amplify.set(d["amplify_noise"]);
    }
    rt::def(m, "create_zne_mitigator",
            rt::sig<CreateArgs>({Arg("noise_factors", Kind::List).none(), Arg("method", Kind::Str).def("linear"),
                                 Arg("polynomial_degree", Kind::Int).def(2)}),
            create_mitigator, "Factory function to create ZNE mitigator.");
}
