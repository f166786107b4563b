// Pieces shared by the searches of lumora.ml.tuning: the trial record, the
// strict improvement test, the declared-float result and the result queries.
#pragma once
#include <lumora/runtime/runtime.hpp>

#include <cmath>
#include <string>

namespace lumora::tuning {
namespace nb = nanobind;
namespace rt = lumora::rt;

inline nb::object attr(nb::handle o, const char *name) {
    return nb::steal(rt::check(PyObject_GetAttrString(o.ptr(), name)));
}
inline void set_attr(nb::handle o, const char *name, nb::handle v) {
    rt::check(PyObject_SetAttrString(o.ptr(), name, v.ptr()) == 0);
}

inline nb::object worst_score(bool minimize) { return rt::py_float(minimize ? INFINITY : -INFINITY); }

inline bool is_min(nb::handle self) {
    nb::object s = attr(self, "scoring");
    return rt::equal(s, nb::str("min"));
}

// The strict test: the earliest of equal scores stays best, NaN never wins.
inline bool better(nb::handle score, nb::handle best, bool minimize) {
    int r = PyObject_RichCompareBool(score.ptr(), best.ptr(), minimize ? Py_LT : Py_GT);
    rt::check(r >= 0);
    return r == 1;
}

// format(x, ".6f"), through the object's own __format__.
inline std::string fmt6(nb::handle x) {
    nb::object spec = nb::str(".6f");
    return rt::str(rt::steal_or_throw(PyObject_Format(x.ptr(), spec.ptr())));
}

inline nb::object shallow_copy(nb::handle d) {
    if (PyDict_Check(d.ptr())) return rt::steal_or_throw(PyDict_Copy(d.ptr()));
    return rt::steal_or_throw(PyObject_CallMethod(d.ptr(), "copy", nullptr));
}

inline void append(nb::handle list, nb::handle item) {
    if (PyList_CheckExact(list.ptr())) rt::check(PyList_Append(list.ptr(), item.ptr()) == 0);
    else {
        nb::object name = nb::str("append");
        rt::steal_or_throw(PyObject_CallMethodOneArg(list.ptr(), name.ptr(), item.ptr()));
    }
}

// A declared float result: numbers become a plain float, None stays None.
inline nb::object declared_float(nb::handle v) {
    if (v.is_none()) return nb::none();
    if (PyFloat_CheckExact(v.ptr())) return nb::borrow(v);
    if (!PyNumber_Check(v.ptr()) || PyComplex_Check(v.ptr()))
        rt::raise_type_error(std::string("Expected float, got ") + Py_TYPE(v.ptr())->tp_name);
    return rt::steal_or_throw(PyNumber_Float(v.ptr()));
}

inline nb::object declared(nb::handle v, PyTypeObject *type, const char *name) {
    if (v.is_none() || Py_IS_TYPE(v.ptr(), type)) return nb::borrow(v);
    rt::raise_type_error(std::string("Expected ") + name + ", got " + Py_TYPE(v.ptr())->tp_name);
}

inline nb::object query_results(rt::Args &a) { return attr(a.self(), "results"); }
inline nb::object query_best_params(rt::Args &a) { return attr(a.self(), "best_params"); }
inline nb::object query_best_score(rt::Args &a) { return declared_float(attr(a.self(), "best_score")); }

LUMORA_ARGS(TopKArgs, self, k);

// The k best records, best first; a stable sort keeps equal scores in
// evaluation order in both directions, and k takes slice semantics.
inline nb::object query_top_k(rt::Args &a) {
    nb::handle self = a.self();
    nb::object results = attr(self, "results");
    if (rt::length(results) == 0) return nb::list();
    nb::object copy = rt::snapshot(results);
    nb::object key = rt::import("operator").attr("itemgetter")(nb::str("score"));
    bool minimize = is_min(self);
    nb::object sort = attr(copy, "sort");
    sort(nb::arg("key") = key, nb::arg("reverse") = nb::bool_(!minimize));
    long long k = a.to_int(TopKArgs::k);
    nb::object stop = rt::py_int(k);
    nb::object slice = rt::steal_or_throw(PySlice_New(nullptr, stop.ptr(), nullptr));
    return rt::item(copy, slice);
}

inline nb::object trial_record(nb::handle params, nb::handle score, long long trial) {
    nb::object rec = rt::steal_or_throw(PyDict_New());
    rt::check(PyDict_SetItemString(rec.ptr(), "params", params.ptr()) == 0);
    rt::check(PyDict_SetItemString(rec.ptr(), "score", score.ptr()) == 0);
    if (trial >= 0) rt::check(PyDict_SetItemString(rec.ptr(), "trial", rt::py_int(trial).ptr()) == 0);
    return rec;
}

[[noreturn]] inline void bad_scoring(nb::handle scoring) {
    rt::raise_value_error("scoring must be 'min' or 'max', got: " + rt::str(scoring));
}
inline void check_scoring(nb::handle scoring) {
    if (!rt::equal(scoring, nb::str("min")) && !rt::equal(scoring, nb::str("max"))) bad_scoring(scoring);
}

} // namespace lumora::tuning
