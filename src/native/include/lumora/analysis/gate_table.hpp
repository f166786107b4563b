// One pass over a circuit's gate list into flat C++ arrays (qubits of each
// gate: targets, then controls when truthy), shared by the structural
// analysers so that every metric after the read is plain integer work.
#pragma once
#include <lumora/runtime/runtime.hpp>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace lumora::analysis {
namespace nb = nanobind;

// How qubit indices are read.
enum class IndexRule : std::uint8_t {
    // Python list positions: any __index__ value, negatives wrap once,
    // IndexError "list index out of range" otherwise.
    ListPosition,
    // Circuit-model rule: exact range [0, n_qubits), ValueError otherwise.
    CircuitRange,
    // Read as given (connectivity pairs keep any integer).
    Raw,
};

struct GateTable {
    std::vector<long long> qubits; // flat; gate g owns [offset[g], offset[g + 1])
    std::vector<std::size_t> offset{0};
    std::vector<std::uint32_t> n_targets;
    std::vector<std::uint8_t> has_controls; // controls truthy
    std::size_t size() const { return n_targets.size(); }
    std::size_t width(std::size_t g) const { return offset[g + 1] - offset[g]; }
    const long long *begin(std::size_t g) const { return qubits.data() + offset[g]; }
};

struct Names {
    rt::Immortal targets, controls, gates, n_qubits, gate_type, depth;
    static const Names &get() {
        static Names n;
        if (!n.targets) {
            rt::intern(n.targets, "targets");
            rt::intern(n.controls, "controls");
            rt::intern(n.gates, "gates");
            rt::intern(n.n_qubits, "n_qubits");
            rt::intern(n.gate_type, "gate_type");
            rt::intern(n.depth, "depth");
        }
        return n;
    }
};

// An index value held strongly while it is converted (conversion may run
// Python code that drops the container's reference).
inline long long read_index(PyObject *borrowed, long long n, IndexRule rule) {
    long long v;
    if (PyLong_CheckExact(borrowed)) {
        int overflow = 0;
        v = PyLong_AsLongLongAndOverflow(borrowed, &overflow);
        if (v == -1 && PyErr_Occurred()) throw nb::python_error();
        if (overflow) v = overflow > 0 ? (1LL << 62) : -(1LL << 62);
    } else {
        nb::object hold = nb::borrow(borrowed);
        PyObject *idx = PyNumber_Index(hold.ptr());
        if (!idx) {
            if (rule != IndexRule::ListPosition) throw nb::python_error();
            PyErr_Clear();
            rt::raise_type_error(std::string("list indices must be integers or slices, not ") +
                                 Py_TYPE(hold.ptr())->tp_name);
        }
        nb::object i = nb::steal(idx);
        int overflow = 0;
        v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw nb::python_error();
        if (overflow) v = overflow > 0 ? (1LL << 62) : -(1LL << 62);
    }
    switch (rule) {
        case IndexRule::ListPosition:
            if (v < 0) v += n;
            if (v < 0 || v >= n) {
                PyErr_SetString(PyExc_IndexError, "list index out of range");
                throw nb::python_error();
            }
            break;
        case IndexRule::CircuitRange:
            if (v < 0 || v >= n) rt::raise_value_error("Qubit indices must be in range [0, " + std::to_string(n) + ")");
            break;
        case IndexRule::Raw: break;
    }
    return v;
}

// Appends the items of a qubit list; the list may change while items are
// converted, so its size is read afresh on every step.
inline void read_list(PyObject *seq, long long n, IndexRule rule, std::vector<long long> &out) {
    if (PyList_Check(seq)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq); ++i)
            out.push_back(read_index(PyList_GET_ITEM(seq, i), n, rule));
        return;
    }
    if (PyTuple_Check(seq)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(seq); ++i)
            out.push_back(read_index(PyTuple_GET_ITEM(seq, i), n, rule));
        return;
    }
    nb::object it = rt::steal_or_throw(PyObject_GetIter(seq));
    while (PyObject *q = PyIter_Next(it.ptr())) {
        nb::object hold = nb::steal(q);
        out.push_back(read_index(hold.ptr(), n, rule));
    }
    if (PyErr_Occurred()) throw nb::python_error();
}

[[noreturn]] inline void raise_concat(nb::handle other) {
    rt::raise_type_error(std::string("can only concatenate list (not \"") + Py_TYPE(other.ptr())->tp_name +
                         "\") to list");
}

// Reads every gate of `gates` (a snapshot list is walked). With `lists_only`
// the qubit lists must be lists, as `targets + (controls or [])` requires.
inline GateTable read_gates(nb::handle gates, long long n_qubits, IndexRule rule, bool lists_only) {
    const Names &N = Names::get();
    nb::object snap = rt::steal_or_throw(PySequence_List(gates.ptr()));
    Py_ssize_t G = PyList_GET_SIZE(snap.ptr());
    GateTable t;
    t.qubits.reserve((size_t) G * 2);
    t.offset.reserve((size_t) G + 1);
    t.n_targets.reserve((size_t) G);
    t.has_controls.reserve((size_t) G);
    for (Py_ssize_t g = 0; g < G; ++g) {
        if ((g & 0xFFFF) == 0xFFFF && PyErr_CheckSignals() < 0) throw nb::python_error();
        PyObject *gate = PyList_GET_ITEM(snap.ptr(), g);
        nb::object targets = rt::getattr(gate, N.targets);
        nb::object controls = rt::getattr(gate, N.controls);
        if (lists_only && !PyList_Check(targets.ptr())) {
            // targets + [] or targets + controls
            rt::raise_type_error(std::string("unsupported operand type(s) for +: '") + Py_TYPE(targets.ptr())->tp_name +
                                 "' and 'list'");
        }
        size_t before = t.qubits.size();
        read_list(targets.ptr(), n_qubits, rule, t.qubits);
        t.n_targets.push_back((std::uint32_t) (t.qubits.size() - before));
        bool ctl = !controls.is_none() && rt::truthy(controls);
        if (ctl) {
            if (lists_only && !PyList_Check(controls.ptr())) raise_concat(controls);
            read_list(controls.ptr(), n_qubits, rule, t.qubits);
        }
        t.has_controls.push_back(ctl ? 1 : 0);
        t.offset.push_back(t.qubits.size());
    }
    return t;
}

// As-soon-as-possible time step (from 1) of every gate; gates on no qubit get
// 0 and occupy no step. Indices must already lie in [0, n_qubits).
inline std::vector<long long> asap_steps(const GateTable &t, long long n_qubits, long long *depth) {
    std::vector<long long> ready((size_t) std::max(0LL, n_qubits), 0), steps(t.size(), 0);
    long long d = 0;
    for (size_t g = 0; g < t.size(); ++g) {
        const long long *q = t.begin(g);
        size_t w = t.width(g);
        if (!w) continue;
        long long s = 0;
        for (size_t i = 0; i < w; ++i) s = std::max(s, ready[(size_t) q[i]]);
        ++s;
        for (size_t i = 0; i < w; ++i) ready[(size_t) q[i]] = s;
        steps[g] = s;
        d = std::max(d, s);
    }
    if (depth) *depth = d;
    return steps;
}

// Per-qubit tables hold one 64-bit entry per qubit; wider "circuits" are
// refused before anything is allocated.
inline constexpr long long kMaxTableQubits = 1LL << 22;

// circuit.n_qubits as a C++ integer (any int-like value; bounded so that
// per-qubit tables stay allocatable).
inline long long n_qubits_of(nb::handle circuit, const char *what = "n_qubits") {
    nb::object n = rt::getattr(circuit, Names::get().n_qubits);
    nb::object i = rt::steal_or_throw(PyNumber_Index(n.ptr()));
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow > 0 || v > kMaxTableQubits)
        rt::raise_value_error(std::string(what) + " is too large for a per-qubit table: " + rt::str(n));
    return overflow < 0 ? -1 : v;
}

// What an analyser's integer results pass through: None and exact ints as they
// are, other numbers through int(), anything else refused.
inline nb::object return_int(nb::object v) {
    PyObject *o = v.ptr();
    if (o == Py_None || PyLong_CheckExact(o)) return v;
    PyNumberMethods *nm = Py_TYPE(o)->tp_as_number;
    if (!PyUnicode_Check(o) && nm && (nm->nb_int || nm->nb_index || nm->nb_float))
        return rt::steal_or_throw(PyNumber_Long(o));
    rt::raise_type_error(std::string("Expected int, got ") + Py_TYPE(o)->tp_name);
}

} // namespace lumora::analysis
