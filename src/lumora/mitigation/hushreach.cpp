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
using rt::Kind;
using rt::call_method;
using rt::getattr;
using rt::setattr;

namespace {

// Module-level functions read the module's classes when they run, as Python
// code does, so a class rebound on the module is the one they build.
rt::Immortal own_globals;
nb::object own_class(const char *name) { return rt::module_global(own_globals.get(), name); }

constexpr const char *kModule = "lumora.mitigation.hushreach";
rt::Logger logger(kModule);
// Folded circuits beyond this many gates are refused before anything is built.
constexpr double kMaxFoldedGates = 1e9;

struct State {
    rt::Immortal method_cls, result_cls, curve_fit, exp_func;
    rt::Immortal linear, polynomial, exponential, richardson;
    rt::Immortal f_inverse, f_amplify;
    rt::Immortal s_noise_factors, s_method, s_degree, s_gates, s_n_qubits, s_gate_type, s_targets, s_controls,
        s_parameters, s_angle, s_value, s_name, s_inverse, s_amplify, s_extrapolate, s_lin, s_poly, s_exp, s_rich;
};
State S;

// Set when the exponential fit fell back to the linear one on this thread, so
// mitigate can report the method that produced its value.
thread_local int g_fallbacks = 0;

// An integer setting read back from an attribute: any number, truncated as
// the argument rules truncate it (rt::as_int refuses floats); beyond 64 bits
// an OverflowError naming it.
long long setting_int(nb::handle v, const char *what) {
    nb::object i = rt::convert_int(v, what);
    int overflow = 0;
    long long out = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (out == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow) rt::raise(PyExc_OverflowError, std::string(what) + " is too large");
    return out;
}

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

std::string list_text(const std::vector<double> &v) { return rt::repr(float_list(v)); }

std::vector<double> distinct(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

nb::object array_of(const std::vector<double> &v) {
    std::vector<double> copy = v;
    size_t n = copy.size();
    return rt::to_numpy(std::move(copy), {n});
}

// ------------------------------------------------------------------ construction

nb::object extrapolator_init(Args &a) {
    nb::handle self = a.self();
    nb::object factors;
    if (a.is_none(1) || PyList_GET_SIZE(a[1].ptr()) == 0) {
        factors = float_list({1.0, 2.0, 3.0});
    } else {
        factors = rt::steal_or_throw(PySequence_List(a[1].ptr()));
    }
    setattr(self, S.s_method, a[2]);
    setattr(self, S.s_degree, a[3]);
    std::vector<double> values;
    nb::object one = nb::float_(1.0);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(factors.ptr()); ++i) {
        nb::object f = nb::borrow(PyList_GET_ITEM(factors.ptr(), i));
        int ge = PyObject_RichCompareBool(f.ptr(), one.ptr(), Py_GE);
        if (ge < 0) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
            PyErr_Clear();
        }
        if (ge != 1) rt::raise_value_error("All noise factors must be >= 1.0");
        values.push_back(rt::to_double(f));
    }
    if (std::find(values.begin(), values.end(), 1.0) == values.end()) {
        logger.warning("Adding baseline noise factor 1.0");
        values.insert(values.begin(), 1.0);
    }
    setattr(self, S.s_noise_factors, float_list(distinct(values)));
    return nb::none();
}

// ------------------------------------------------------------------ folding

bool is_self_inverse(int k) {
    switch ((GateKind) k) {
        case GateKind::H: case GateKind::X: case GateKind::Y: case GateKind::Z: case GateKind::CNOT:
        case GateKind::CZ: case GateKind::SWAP: return true;
        default: return false;
    }
}
bool is_rotation(int k) { return k == (int) GateKind::RX || k == (int) GateKind::RY || k == (int) GateKind::RZ; }

// A mapping's "angle" entry, or an invalid object when it has none.
nb::object angle_of(nb::handle params) {
    if (PyDict_Check(params.ptr())) {
        PyObject *v = PyDict_GetItemWithError(params.ptr(), S.s_angle.ptr());
        if (!v && PyErr_Occurred()) throw nb::python_error();
        return v ? nb::borrow(v) : nb::object();
    }
    PyObject *v = PyObject_GetItem(params.ptr(), S.s_angle.ptr());
    if (v) return nb::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
    PyErr_Clear();
    return nb::object();
}

nb::object negated_angle(nb::handle gate_type, nb::handle params) {
    nb::object angle = angle_of(params);
    if (!angle.is_valid()) return nb::float_(-0.0);
    if (lumora::circuit::is_parameter(angle)) {
        nb::object bound = getattr(angle, S.s_value);
        if (bound.is_none())
            rt::raise_value_error("Cannot fold " + rt::str(getattr(gate_type, S.s_value)) + " gate: parameter '" +
                                  rt::str(getattr(angle, S.s_name)) + "' is not bound");
        angle = bound;
    }
    return rt::steal_or_throw(PyNumber_Negative(angle.ptr()));
}

// The inverse of one gate, or an invalid object when its type has none here.
nb::object inverse_gate(nb::handle gate) {
    nb::object gt = getattr(gate, S.s_gate_type);
    int k = kind_index(gt);
    if (is_self_inverse(k)) return nb::borrow(gate);
    if (is_rotation(k)) {
        nb::object params = getattr(gate, S.s_parameters);
        nb::object new_params = nb::none();
        if (!params.is_none() && rt::truthy(params)) {
            nb::dict d;
            d[nb::handle(S.s_angle.get())] = negated_angle(gt, params);
            new_params = d;
        }
        static PyObject *kw = rt::kwnames({"gate_type", "targets", "controls", "parameters", "name"});
        nb::object targets = getattr(gate, S.s_targets), controls = getattr(gate, S.s_controls);
        PyObject *argv[] = {gt.ptr(), targets.ptr(), controls.ptr(), new_params.ptr(), Py_None};
        return rt::steal_or_throw(PyObject_Vectorcall(Model::get().gate.ptr(), argv, 0, kw));
    }
    if (logger.enabled(rt::Logger::DEBUG)) logger.debug("Cannot fold gate " + rt::str(gt) + ", skipping");
    return nb::object();
}

bool is_own(nb::handle bound, nb::handle self, const rt::Immortal &original) {
    return PyMethod_Check(bound.ptr()) && PyMethod_GET_FUNCTION(bound.ptr()) == original.ptr() &&
           PyMethod_GET_SELF(bound.ptr()) == self.ptr();
}

// Fold count for a factor, with int()'s errors for infinities and NaN.
long long fold_count(double factor) {
    double n = std::trunc((factor - 1.0) / 2.0);
    if (std::isnan(n)) rt::raise_value_error("cannot convert float NaN to integer");
    if (std::isinf(n)) rt::raise(PyExc_OverflowError, "cannot convert float infinity to integer");
    if (n < 1.0) return 0;
    if (n > kMaxFoldedGates) rt::raise(PyExc_MemoryError, "noise factor " + rt::repr_float(factor) + " folds too often");
    return (long long) n;
}

nb::object amplify(nb::handle self, nb::handle circuit, double factor) {
    if (factor == 1.0) return nb::borrow(circuit);
    long long n = fold_count(factor);
    if (n < 1) {
        logger.warning("Noise factor " + rt::repr_float(factor) + " too small, using factor 1.0");
        return nb::borrow(circuit);
    }
    nb::object source = rt::steal_or_throw(PySequence_List(getattr(circuit, S.s_gates).ptr()));
    Py_ssize_t count = PyList_GET_SIZE(source.ptr());
    if ((double) count * (2.0 * (double) n + 1.0) > kMaxFoldedGates)
        rt::raise(PyExc_MemoryError, "a folded circuit of " + std::to_string(count) + " gates folded " +
                                         std::to_string(n) + " times is too large");
    static PyObject *kw = rt::kwnames({"n_qubits"});
    nb::object nq = getattr(circuit, S.s_n_qubits);
    PyObject *argv[] = {nq.ptr()};
    nb::object out = rt::steal_or_throw(PyObject_Vectorcall(Model::get().circuit.ptr(), argv, 0, kw));
    nb::object lookup = getattr(self, S.s_inverse);
    bool fast = is_own(lookup, self, S.f_inverse);
    nb::object gates = rt::steal_or_throw(PyList_New(0));
    long long steps = 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
        nb::handle g = PyList_GET_ITEM(source.ptr(), i);
        rt::check(PyList_Append(gates.ptr(), g.ptr()) == 0);
        for (long long r = 0; r < n; ++r) {
            if ((++steps & 0xfff) == 0) rt::check(PyErr_CheckSignals() == 0);
            nb::object inv = fast ? inverse_gate(g) : rt::steal_or_throw(PyObject_CallOneArg(lookup.ptr(), g.ptr()));
            if (!inv.is_valid() || inv.is_none()) continue;
            rt::check(PyList_Append(gates.ptr(), inv.ptr()) == 0);
            rt::check(PyList_Append(gates.ptr(), g.ptr()) == 0);
        }
    }
    setattr(out, S.s_gates, gates);
    return out;
}

// The factor a configured one is run at: folding reaches only odd factors.
double achieved_factor(double f) {
    if (f == 1.0) return 1.0;
    long long n = fold_count(f);
    return n < 1 ? 1.0 : 2.0 * (double) n + 1.0;
}

// ------------------------------------------------------------------ fits

double r_squared(const std::vector<double> &y, const std::vector<double> &fit) {
    double mean = 0.0;
    for (double v : y) mean += v;
    mean /= (double) y.size();
    double ss_res = 0.0, ss_tot = 0.0;
    for (size_t i = 0; i < y.size(); ++i) {
        ss_res += (y[i] - fit[i]) * (y[i] - fit[i]);
        ss_tot += (y[i] - mean) * (y[i] - mean);
    }
    return ss_tot > 0.0 ? 1.0 - ss_res / ss_tot : 0.0;
}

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
    if ((unsigned long long) deg >= have)
        rt::raise_value_error("A degree-" + std::to_string(deg) + " polynomial fit needs at least " +
                              std::to_string((unsigned long long) deg + 1ull) + " distinct noise factors, got " + list_text(x));
}

void same_length(const std::vector<double> &x, const std::vector<double> &y) {
    if (x.size() != y.size())
        rt::raise_value_error("noise_factors and measured_values must have the same length (" +
                              std::to_string(x.size()) + " != " + std::to_string(y.size()) + ")");
}

nb::object pair(double v, double q) { return nb::make_tuple(nb::float_(v), nb::float_(q)); }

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
    double slope = sxy / sxx, intercept = my - slope * mx;
    std::vector<double> fit(x.size());
    for (size_t i = 0; i < x.size(); ++i) fit[i] = slope * x[i] + intercept;
    return pair(intercept, r_squared(y, fit));
}

nb::object polynomial_fit(nb::handle self, const std::vector<double> &x, const std::vector<double> &y) {
    same_length(x, y);
    nb::object deg_obj = getattr(self, S.s_degree);
    long long deg = setting_int(deg_obj, "polynomial_degree");
    need_degree(x, deg);
    nb::handle np = rt::numpy();
    nb::object xa = array_of(x), ya = array_of(y);
    nb::object coeffs = np.attr("polyfit")(xa, ya, nb::int_(deg));
    std::vector<double> fit = rt::from_array<double>(np.attr("polyval")(coeffs, xa), "float64");
    std::vector<double> c = rt::from_array<double>(coeffs, "float64");
    return pair(c.back(), r_squared(y, fit));
}

nb::object exp_func(Args &a) {
    nb::handle np = rt::numpy();
    nb::object x = np.attr("asarray")(a[0], nb::arg("dtype") = "float64");
    double ca = a.to_double(1), cb = a.to_double(2), cc = a.to_double(3);
    std::vector<double> v = rt::from_array<double>(x, "float64");
    for (double &t : v) t = ca * std::exp(-cb * t) + cc;
    size_t n = v.size();
    return rt::to_numpy(std::move(v), {n}).attr("reshape")(x.attr("shape"));
}

nb::object exponential_fit(nb::handle self, const std::vector<double> &x, const std::vector<double> &y) {
    same_length(x, y);
    try {
        std::vector<double> d = distinct(x);
        if (d.size() < 3)
            rt::raise_value_error("the fit needs at least 3 distinct noise factors, got " + list_text(x));
        nb::list p0;
        p0.append(nb::float_(y.front() - y.back()));
        p0.append(nb::float_(0.5));
        p0.append(nb::float_(y.back()));
        nb::object res = S.curve_fit.get()(S.exp_func.get(), array_of(x), array_of(y), nb::arg("p0") = p0,
                                           nb::arg("maxfev") = 10000);
        std::vector<double> p = rt::from_array<double>(res[0], "float64");
        if (p.size() != 3) rt::raise_value_error("unexpected fit result");
        for (double v : p)
            if (!std::isfinite(v)) rt::raise_value_error("the fit gave non-finite parameters");
        std::vector<double> fit(x.size());
        for (size_t i = 0; i < x.size(); ++i) fit[i] = p[0] * std::exp(-p[1] * x[i]) + p[2];
        for (double v : fit)
            if (!std::isfinite(v)) rt::raise_value_error("the fit gave non-finite values");
        return pair(p[0] + p[2], r_squared(y, fit));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        std::string msg = rt::str(e.value());
        logger.warning("Exponential fit failed: " + msg + ", falling back to linear");
        ++g_fallbacks;
        return call_method(self, S.s_lin, {array_of(x).ptr(), array_of(y).ptr()});
    }
}

nb::object richardson(const std::vector<double> &x, const std::vector<double> &y) {
    same_length(x, y);
    size_t n = y.size();
    if (n == 0) rt::raise_value_error("Richardson extrapolation needs at least one point");
    if (n < 2) return pair(y[0], 1.0);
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
            col[i] = (rj * col[i] - col[i + 1]) / (rj - 1.0);
        }
        top[j] = col[0];
    }
    double value = top[n - 1], quality;
    if (n > 2) {
        double improvement = std::fabs(value - top[n - 2]) / (std::fabs(value) + 1e-10);
        quality = 1.0 - improvement > 0.0 ? 1.0 - improvement : 0.0;
    } else {
        quality = 0.8;
    }
    return pair(value, quality);
}

nb::object extrapolate(nb::handle self, nb::handle factors, nb::handle values) {
    nb::object method = getattr(self, S.s_method);
    nb::object x = array_of(doubles_of(factors)), y = array_of(doubles_of(values));
    if (rt::length(x) != rt::length(y))
        rt::raise_value_error("noise_factors and measured_values must have the same length (" +
                              std::to_string(rt::length(x)) + " != " + std::to_string(rt::length(y)) + ")");
    const std::pair<rt::Immortal *, rt::Immortal *> table[] = {
        {&S.linear, &S.s_lin}, {&S.polynomial, &S.s_poly}, {&S.exponential, &S.s_exp}, {&S.richardson, &S.s_rich}};
    for (auto &[member, name] : table)
        if (rt::equal(method, member->get())) return call_method(self, *name, {x.ptr(), y.ptr()});
    rt::raise_value_error("Unknown extrapolation method: " + rt::str(method));
}

// ------------------------------------------------------------------ mitigation

nb::object method_text(nb::handle method) {
    nb::object v = rt::optional_attr(method, "value");
    return v.is_valid() ? nb::object(nb::str(v)) : nb::object(nb::str(method));
}

// Refuses, before any executor call, factors that cannot determine the fit.
void check_determined(nb::handle self, nb::handle method, const std::vector<double> &x) {
    if (rt::equal(method, S.linear.get()) || rt::equal(method, S.exponential.get())) {
        need_points(x, 2, "The linear fit");
    } else if (rt::equal(method, S.polynomial.get())) {
        long long deg = setting_int(getattr(self, S.s_degree), "polynomial_degree");
        need_degree(x, deg);
    }
}

nb::object mitigate(Args &a) {
    nb::handle self = a.self(), circuit = a[1], executor = a[2];
    std::vector<double> factors = doubles_of(getattr(self, S.s_noise_factors));
    nb::object method = getattr(self, S.s_method);
    nb::object amp = getattr(self, S.s_amplify);
    bool own_folding = is_own(amp, self, S.f_amplify);
    std::vector<double> achieved;
    for (double f : factors) achieved.push_back(own_folding ? achieved_factor(f) : f);
    check_determined(self, method, achieved);

    nb::list raw;
    std::vector<double> values;
    for (double f : factors) {
        nb::object folded = rt::steal_or_throw(PyObject_CallFunction(amp.ptr(), "Od", circuit.ptr(), f));
        nb::object v = rt::steal_or_throw(PyObject_CallOneArg(executor.ptr(), folded.ptr()));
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
        for (size_t i = 0; i < achieved.size();) {
            size_t j = i;
            double sum = 0.0;
            while (j < achieved.size() && achieved[j] == achieved[i]) sum += values[j++];
            fx.push_back(achieved[i]);
            fy.push_back(sum / (double) (j - i));
            i = j;
        }
    }
    int before = g_fallbacks;
    nb::object fx_list = float_list(fx), fy_list = float_list(fy);
    nb::object fitted = call_method(self, S.s_extrapolate, {fx_list.ptr(), fy_list.ptr()});
    bool fell_back = g_fallbacks != before;
    if (!PyTuple_Check(fitted.ptr()) || PyTuple_GET_SIZE(fitted.ptr()) != 2)
        rt::raise_type_error("extrapolate must return a pair (value, fit quality)");
    nb::object value = nb::borrow(PyTuple_GET_ITEM(fitted.ptr(), 0));
    nb::object quality = nb::borrow(PyTuple_GET_ITEM(fitted.ptr(), 1));
    double v = rt::to_double(value), r = values.empty() ? NAN : values[0];
    logger.info("ZNE: raw=" + rt::fixed(r, 4) + ", mitigated=" + rt::fixed(v, 4) +
                ", improvement=" + rt::fixed(std::fabs(v - r), 4));
    nb::object text = fell_back && rt::equal(method, S.exponential.get()) ? nb::object(nb::str("linear"))
                                                                            : method_text(method);
    nb::object meta = (!a.is_none(3) && PyDict_GET_SIZE(a[3].ptr()) > 0) ? nb::borrow(a[3]) : nb::object(nb::dict());
    static PyObject *kw = rt::kwnames({"mitigated_value", "raw_values", "noise_factors", "extrapolation_method",
                                       "fit_quality", "metadata"});
    nb::object achieved_list = float_list(achieved);
    PyObject *argv[] = {value.ptr(), raw.ptr(), achieved_list.ptr(), text.ptr(), quality.ptr(), meta.ptr()};
    return rt::steal_or_throw(PyObject_Vectorcall(S.result_cls.ptr(), argv, 0, kw));
}

nb::object create_mitigator(Args &a) {
    nb::object method;
    nb::object method_cls = own_class("ExtrapolationMethod");
    PyObject *found = PyObject_CallOneArg(method_cls.ptr(), a[1].ptr());
    if (found) {
        method = nb::steal(found);
    } else {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw nb::python_error();
        PyErr_Clear();
        logger.warning("Unknown method '" + a.to_string(1) + "', using 'linear'");
        method = nb::borrow(S.linear.get());
    }
    return own_class("ZeroNoiseExtrapolator")(a[0], method, a[2]);
}

} // namespace

LUMORA_MODULE(hushreach, m) {
    own_globals.set(m.attr("__dict__"));
    const std::pair<rt::Immortal *, const char *> names[] = {
        {&S.s_noise_factors, "noise_factors"}, {&S.s_method, "extrapolation_method"},
        {&S.s_degree, "polynomial_degree"}, {&S.s_gates, "gates"}, {&S.s_n_qubits, "n_qubits"},
        {&S.s_gate_type, "gate_type"}, {&S.s_targets, "targets"}, {&S.s_controls, "controls"},
        {&S.s_parameters, "parameters"}, {&S.s_angle, "angle"}, {&S.s_value, "value"}, {&S.s_name, "name"},
        {&S.s_inverse, "_get_inverse_gate"}, {&S.s_amplify, "amplify_noise"}, {&S.s_extrapolate, "extrapolate"},
        {&S.s_lin, "_linear_extrapolation"}, {&S.s_poly, "_polynomial_extrapolation"},
        {&S.s_exp, "_exponential_extrapolation"}, {&S.s_rich, "_richardson_extrapolation"}};
    for (auto &[slot, name] : names) rt::intern(*slot, name);

    nb::object typing = rt::import("typing");
    for (const char *n : {"Any", "Callable", "Dict", "List", "Optional", "Tuple"}) m.attr(n) = typing.attr(n);
    m.attr("np") = rt::import("numpy");
    m.attr("logging") = rt::import("logging");
    m.attr("logger") = logger.logger();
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
        S.method_cls.set(cls);
        S.linear.set(cls.attr("LINEAR"));
        S.polynomial.set(cls.attr("POLYNOMIAL"));
        S.exponential.set(cls.attr("EXPONENTIAL"));
        S.richardson.set(cls.attr("RICHARDSON"));
    }
    {
        rt::ClassBuilder cb(m, "ZNEResult", {}, "Result from zero-noise extrapolation.");
        cb.field("mitigated_value", "float")
            .field("raw_values", "List[float]")
            .field("noise_factors", "List[float]")
            .field("extrapolation_method", "str")
            .field("fit_quality", "float")
            .field("metadata", "Dict[str, Any]");
        S.result_cls.set(cb.build_dataclass());
    }
    {
        rt::FunctionSpec s;
        s.name = "exp_func";
        s.qualname = "ZeroNoiseExtrapolator._exponential_extrapolation.<locals>.exp_func";
        s.module = kModule;
        s.args = {Arg("x"), Arg("a", Kind::Float), Arg("b", Kind::Float), Arg("c", Kind::Float)};
        S.exp_func.set(rt::make_function(std::move(s), exp_func));
    }
    {
        auto xy = [](Args &a, std::vector<double> &x, std::vector<double> &y) {
            x = doubles_of(rt::numpy().attr("ravel")(a[1]));
            y = doubles_of(rt::numpy().attr("ravel")(a[2]));
        };
        rt::ClassBuilder cb(m, "ZeroNoiseExtrapolator", {}, "Zero-Noise Extrapolation (ZNE) error mitigation.");
        cb.method("__init__",
                  {Arg("noise_factors", Kind::List).none(), Arg("extrapolation_method").def(S.linear.get()),
                   Arg("polynomial_degree", Kind::Int).def(2)},
                  extrapolator_init)
            .method("amplify_noise", {Arg("circuit"), Arg("noise_factor", Kind::FloatStrict)},
                    [](Args &a) { return amplify(a.self(), a[1], a.to_double(2)); },
                    "Amplify noise by folding the circuit.")
            .method("_get_inverse_gate", {Arg("gate")},
                    [](Args &a) {
                        nb::object g = inverse_gate(a[1]);
                        return g.is_valid() ? g : nb::none();
                    },
                    "Get inverse of a gate for folding.")
            .method("extrapolate", {Arg("noise_factors", Kind::List), Arg("measured_values", Kind::List)},
                    [](Args &a) { return extrapolate(a.self(), a[1], a[2]); },
                    "Extrapolate measured values to zero noise.")
            .method("_linear_extrapolation", {Arg("x"), Arg("y")},
                    [xy](Args &a) {
                        std::vector<double> x, y;
                        xy(a, x, y);
                        return linear_fit(x, y);
                    },
                    "Linear extrapolation: y = a + b*x, return y(0).")
            .method("_polynomial_extrapolation", {Arg("x"), Arg("y")},
                    [xy](Args &a) {
                        std::vector<double> x, y;
                        xy(a, x, y);
                        return polynomial_fit(a.self(), x, y);
                    },
                    "Polynomial extrapolation of specified degree.")
            .method("_exponential_extrapolation", {Arg("x"), Arg("y")},
                    [xy](Args &a) {
                        std::vector<double> x, y;
                        xy(a, x, y);
                        return exponential_fit(a.self(), x, y);
                    },
                    "Exponential extrapolation: y = a * exp(-b*x) + c\n\nThis assumes exponential decay with noise.")
            .method("_richardson_extrapolation", {Arg("x"), Arg("y")},
                    [xy](Args &a) {
                        std::vector<double> x, y;
                        xy(a, x, y);
                        return richardson(x, y);
                    },
                    "Richardson extrapolation (successive refinement).\n\nAssumes error scales as a polynomial in noise.")
            .method("mitigate", {Arg("circuit"), Arg("executor"), Arg("metadata", Kind::Dict).none()}, mitigate,
                    "Apply zero-noise extrapolation.");
        nb::object cls = cb.build();
        nb::object d = cls.attr("__dict__");
        S.f_inverse.set(d["_get_inverse_gate"]);
        S.f_amplify.set(d["amplify_noise"]);
    }
    rt::def(m, "create_zne_mitigator",
            {Arg("noise_factors", Kind::List).none(), Arg("method", Kind::Str).def("linear"),
             Arg("polynomial_degree", Kind::Int).def(2)},
            create_mitigator, "Factory function to create ZNE mitigator.");
}
