// The framework-neutral circuit model: gate kinds, parameters, gates and
// UnifiedCircuit with its builders, depth, binding and dict/JSON forms.
#include <lumora/circuit/builder.hpp>
#include <lumora/runtime/runtime.hpp>

#include <algorithm>
#include <climits>
#include <unordered_map>
#include <vector>

namespace rt = lumora::rt;
namespace nb = nanobind;
using rt::Arg;
using rt::Args;
using rt::call_method;
using rt::getattr;
using rt::is_instance;
using rt::Kind;
using rt::setattr;
using rt::truthy;

namespace {

constexpr const char *kGateNames[] = {"H",    "X",  "Y",    "Z",   "S",    "T",  "RX",  "RY",   "RZ",
                                      "CNOT", "CZ", "SWAP", "GPI", "GPI2", "MS", "CCX", "CSWAP"};
constexpr int kNumGates = 17;
// Indices into kGateNames of the kinds with an arity rule.
constexpr int kOneTarget[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 13};
constexpr int kTwoTargets[] = {9, 10, 11, 14};

LUMORA_NAMES(gate_type, targets, controls, parameters, name, value, is_symbolic, n_qubits, gates, _metadata, _depth,
             to_dict, _validate_gate, add_gate, copy, from_dict, angle, __init__, __post_init__);

struct State {
    rt::Immortal gate_type_cls, parameter_cls, gate_cls, circuit_cls;
    rt::Immortal members[kNumGates]; // GateType members, in kGateNames order
    rt::Immortal json_loads, deepcopy;
    // Gate's own methods, to see whether the class was patched.
    rt::Immortal gate_init, gate_post_init, gate_validate;
};
State S;

// The exact-dict argument rule of the from_dict class methods.
void require_dict(nb::handle data) {
    if (!PyDict_CheckExact(data.ptr())) rt::raise_arg_type("data", "dict", data, PyDict_Check(data.ptr()) != 0);
}

bool is_member_in(nb::handle gt, const int *idx, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        PyObject *m = S.members[idx[i]].ptr();
        if (gt.ptr() == m) return true;
    }
    for (size_t i = 0; i < n; ++i)
        if (rt::equal(gt, S.members[idx[i]].get())) return true;
    return false;
}

// Rough memory of one Gate with its lists and dict, for size checks before building layers.
constexpr double kGateBytes = 600;

[[noreturn]] void raise_qubit_range(nb::handle n_qubits) {
    rt::raise_value_error("Qubit indices must be in range [0, " + rt::str(n_qubits) + ")");
}

// ------------------------------------------------------------------ Parameter

nb::object from_dict_kwargs(nb::handle cls, nb::handle data) { return rt::call_kw(cls, data); }

nb::dict parameter_record(nb::handle self) {
    nb::dict d;
    d["name"] = getattr(self, N.name);
    d["value"] = getattr(self, N.value);
    d["is_symbolic"] = getattr(self, N.is_symbolic);
    return d;
}

nb::object parameter_to_dict(Args &a) { return parameter_record(a.self()); }

// to_dict() of a Parameter; the method itself unless the object's class may override it.
nb::object parameter_to_dict_of(nb::handle p) {
    if (Py_TYPE(p.ptr()) == (PyTypeObject *) S.parameter_cls.ptr()) return parameter_record(p);
    return call_method(p, N.to_dict);
}

nb::object parameter_from_dict(nb::handle data) {
    require_dict(data);
    return from_dict_kwargs(S.parameter_cls.get(), data);
}

// ------------------------------------------------------------------ Gate

// The arity errors. The two-target one carries a note with the accepted form, since a
// controlled gate written as `add_gate(GateType.CNOT, 1, controls=[0])` is the usual slip.
[[noreturn]] void raise_arity(nb::handle gt, bool two) {
    if (!two) rt::raise_value_error(rt::str(gt) + " requires exactly 1 target qubit");
    nb::object err = rt::steal_or_throw(
        PyObject_CallOneArg(PyExc_ValueError, rt::text(rt::str(gt) + " requires exactly 2 target qubits").ptr()));
    err.attr("add_note")(nb::str("a two-qubit gate takes both qubits as targets: "
                                 "add_gate(GateType.CNOT, [control, target]); controls are not targets"));
    rt::raise_object(err);
}

nb::object gate_validate(Args &a);
void gate_validate_impl(nb::handle self);

void gate_post_init_impl(nb::handle self, bool own_validate) {
    nb::object gt = getattr(self, N.gate_type);
    if (PyUnicode_Check(gt.ptr())) {
        bool member = false;
        for (int i = 0; i < kNumGates && !member; ++i) member = gt.ptr() == S.members[i].ptr();
        if (!member) setattr(self, N.gate_type, S.gate_type_cls.get()(gt));
    }
    nb::object targets = getattr(self, N.targets);
    if (PyLong_Check(targets.ptr())) {
        nb::list l;
        l.append(targets);
        setattr(self, N.targets, l);
    }
    if (own_validate) gate_validate_impl(self);
    else call_method(self, N._validate_gate);
}

nb::object gate_post_init(Args &a) {
    gate_post_init_impl(a.self(), false);
    return nb::none();
}

void gate_validate_impl(nb::handle self) {
    nb::object gt = getattr(self, N.gate_type);
    bool one = is_member_in(gt, kOneTarget, std::size(kOneTarget));
    bool two = !one && is_member_in(gt, kTwoTargets, std::size(kTwoTargets));
    if (!one && !two) return;
    Py_ssize_t n = rt::length(getattr(self, N.targets));
    if (one && n != 1) raise_arity(gt, false);
    if (two && n != 2) raise_arity(gt, true);
}

nb::object gate_validate(Args &a) {
    gate_validate_impl(a.self());
    return nb::none();
}

// The generated Gate.__init__ assigns the five fields in order and then calls
// __post_init__. While Gate still has the module's own __init__, __post_init__
// and _validate_gate, a Gate is built here directly, without the interpreted
// __init__; otherwise (a patched class) it is called as usual.
bool gate_is_own() {
    // Any change to the class's attributes gives it a new version tag, so an
    // answer stays good while the tag is the one it was found under.
    static unsigned int verified_tag = 0;
    PyTypeObject *tp = (PyTypeObject *) S.gate_cls.ptr();
    if (verified_tag && tp->tp_version_tag == verified_tag && PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG))
        return true;
    PyObject *d = tp->tp_dict;
    bool own = PyDict_GetItemWithError(d, N.__init__.ptr()) == S.gate_init.ptr() &&
               PyDict_GetItemWithError(d, N.__post_init__.ptr()) == S.gate_post_init.ptr() &&
               PyDict_GetItemWithError(d, N._validate_gate.ptr()) == S.gate_validate.ptr();
    verified_tag = own && PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG) ? tp->tp_version_tag : 0;
    return own;
}

// Index into kGateNames of a GateType member, -1 for anything else.
int member_index(PyObject *gt) {
    for (int i = 0; i < kNumGates; ++i)
        if (gt == S.members[i].ptr()) return i;
    return -1;
}

// fields: gate_type, targets, controls, parameters, name (each non-null).
nb::object new_gate(PyObject *const fields[5]) {
    if (!gate_is_own()) {
        if (PyErr_Occurred()) throw nb::python_error();
        static PyObject *kw = nullptr;
        if (!kw) kw = Py_BuildValue("(sssss)", "gate_type", "targets", "controls", "parameters", "name");
        return rt::steal_or_throw(PyObject_Vectorcall(S.gate_cls.ptr(), fields, 0, kw));
    }
    nb::object empty = nb::steal(rt::check(PyTuple_New(0)));
    nb::object gate =
        rt::steal_or_throw(PyBaseObject_Type.tp_new((PyTypeObject *) S.gate_cls.ptr(), empty.ptr(), nullptr));
    const rt::Immortal *names[5] = {&N.gate_type, &N.targets, &N.controls, &N.parameters, &N.name};
    if (Py_TYPE(gate.ptr())->tp_setattro == PyObject_GenericSetAttr) {
        for (int i = 0; i < 5; ++i) rt::check(PyObject_GenericSetAttr(gate.ptr(), names[i]->ptr(), fields[i]) == 0);
    } else {
        for (int i = 0; i < 5; ++i) setattr(gate, *names[i], nb::handle(fields[i]));
    }
    // The usual case, a member and a list of targets, needs no conversion: its
    // arity is checked from the values just stored, without reading them back.
    int k = member_index(fields[0]);
    if (k >= 0 && PyList_CheckExact(fields[1])) {
        Py_ssize_t n = PyList_GET_SIZE(fields[1]);
        bool one = std::find(std::begin(kOneTarget), std::end(kOneTarget), k) != std::end(kOneTarget);
        bool two = std::find(std::begin(kTwoTargets), std::end(kTwoTargets), k) != std::end(kTwoTargets);
        if (one && n != 1) raise_arity(fields[0], false);
        if (two && n != 2) raise_arity(fields[0], true);
        return gate;
    }
    gate_post_init_impl(gate, true);
    return gate;
}

nb::dict gate_record(nb::handle self) {
    nb::dict d;
    nb::object gt = getattr(self, N.gate_type);
    if (is_instance(gt, S.gate_type_cls)) gt = gt.attr("value");
    d["gate_type"] = gt;
    d["targets"] = getattr(self, N.targets);
    nb::object controls = getattr(self, N.controls);
    if (!controls.is_none()) d["controls"] = controls;
    nb::object params = getattr(self, N.parameters);
    if (!params.is_none()) {
        nb::dict out;
        nb::object items = rt::steal_or_throw(PyObject_CallMethod(params.ptr(), "items", nullptr));
        for (nb::handle kv : items) {
            nb::object k = kv[0], v = kv[1];
            out[k] = is_instance(v, S.parameter_cls) ? parameter_to_dict_of(v) : v;
        }
        d["parameters"] = out;
    }
    nb::object name = getattr(self, N.name);
    if (!name.is_none()) d["name"] = name;
    return d;
}

nb::object gate_to_dict(Args &a) { return gate_record(a.self()); }

nb::object gate_from_dict(nb::handle cls, nb::handle data) {
    require_dict(data);
    nb::dict copy = nb::steal<nb::dict>(rt::check(PyDict_Copy(data.ptr())));
    nb::object params = rt::dict_get(copy, N.parameters);
    if (params.is_valid() && !params.is_none()) {
        nb::dict out;
        nb::object items = rt::steal_or_throw(PyObject_CallMethod(params.ptr(), "items", nullptr));
        for (nb::handle kv : items) {
            nb::object k = kv[0], v = kv[1];
            if (PyDict_Check(v.ptr()) && PyDict_Contains(v.ptr(), N.name.ptr()) == 1) out[k] = parameter_from_dict(v);
            else out[k] = v;
        }
        copy[N.parameters.get()] = out;
    }
    if (cls.ptr() == S.gate_cls.ptr()) {
        // Records holding only field names, the required ones included, are built directly.
        PyObject *fields[5] = {nullptr, nullptr, Py_None, Py_None, Py_None};
        const rt::Immortal *names[5] = {&N.gate_type, &N.targets, &N.controls, &N.parameters, &N.name};
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        bool plain = true;
        while (plain && PyDict_Next(copy.ptr(), &pos, &key, &value)) {
            int i = 0;
            while (i < 5 && !(PyUnicode_Check(key) && PyUnicode_Compare(key, names[i]->ptr()) == 0)) ++i;
            if (i == 5) plain = false;
            else fields[i] = value;
        }
        if (plain && fields[0] && fields[1]) return new_gate(fields);
    }
    return from_dict_kwargs(cls, copy);
}

// ------------------------------------------------------------------ UnifiedCircuit

LUMORA_ARGS(InitArgs, self, n_qubits);
nb::object circuit_init(Args &a) {
    nb::handle self = a.self();
    if (a.to_int(InitArgs::n_qubits) < 1) rt::raise_value_error("Circuit must have at least 1 qubit");
    setattr(self, N.n_qubits, a[InitArgs::n_qubits]);
    setattr(self, N.gates, nb::list());
    setattr(self, N.parameters, nb::dict());
    setattr(self, N._metadata, nb::dict());
    setattr(self, N._depth, nb::none());
    return nb::none();
}

// Index check of one qubit against n_qubits, with Python comparison semantics;
// an index that cannot be compared is refused naming where it came from.
void check_qubit(nb::handle q, nb::handle n_qubits, const char *where) {
    if (PyLong_CheckExact(q.ptr()) && PyLong_CheckExact(n_qubits.ptr())) {
        int of1 = 0, of2 = 0;
        long long v = PyLong_AsLongLongAndOverflow(q.ptr(), &of1);
        long long n = PyLong_AsLongLongAndOverflow(n_qubits.ptr(), &of2);
        if (!of1 && !of2) {
            if (v >= n || v < 0) raise_qubit_range(n_qubits);
            return;
        }
    }
    nb::object zero = nb::int_(0);
    int ge = PyObject_RichCompareBool(q.ptr(), n_qubits.ptr(), Py_GE);
    int lt = ge ? 0 : (ge < 0 ? -1 : PyObject_RichCompareBool(q.ptr(), zero.ptr(), Py_LT));
    if (ge < 0 || lt < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        rt::raise_type_error(std::string("Argument '") + where +
                             "' has incorrect type (expected int qubit indices, got an index of type " +
                             rt::short_type_name(Py_TYPE(q.ptr())) + ")");
    }
    if (ge || lt) raise_qubit_range(n_qubits);
}

// Whether every value of a dict is a number (int or float, subclasses included).
// Reads the dict without running Python code.
bool all_numbers(PyObject *d) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(d, &pos, &key, &value))
        if (!PyFloat_Check(value) && !PyLong_Check(value)) return false;
    return true;
}

// add_gate on arguments already parsed; returns the new gate.
nb::object add_gate_body(nb::handle self, nb::handle gate_type, nb::handle targets_in, nb::handle controls_in,
                         nb::handle parameters, nb::handle name) {
    nb::object targets = nb::borrow(targets_in);
    nb::object controls = nb::borrow(controls_in);
    if (PyLong_Check(targets.ptr())) {
        nb::list l;
        l.append(targets);
        targets = l;
    }
    if (!controls.is_none() && PyLong_Check(controls.ptr())) {
        nb::list l;
        l.append(controls);
        controls = l;
    }
    bool has_controls = !controls.is_none() && truthy(controls);
    nb::object n_qubits = getattr(self, N.n_qubits);
    if (PyList_CheckExact(targets.ptr()) && (!has_controls || PyList_CheckExact(controls.ptr()))) {
        // Lists, as nearly always: their items are checked in place of the
        // concatenation `targets + controls` (a check may run Python code, so by index).
        for (int k = 0; k < 2; ++k) {
            nb::handle seq = k == 0 ? nb::handle(targets) : has_controls ? nb::handle(controls) : nb::handle();
            if (!seq.is_valid()) continue;
            const char *where = k == 0 ? "targets" : "controls";
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq.ptr()); ++i)
                check_qubit(nb::borrow(PyList_GET_ITEM(seq.ptr(), i)), n_qubits, where);
        }
    } else {
        nb::object extra = has_controls ? controls : nb::object(nb::list());
        PyObject *joined = PyNumber_Add(targets.ptr(), extra.ptr());
        if (!joined && PyErr_ExceptionMatches(PyExc_TypeError)) {
            // The concatenation's own text ("can only concatenate str ...") names neither argument.
            PyErr_Clear();
            const bool targets_wrong = !PyList_Check(targets.ptr());
            rt::raise_arg_type(targets_wrong ? "targets" : "controls", "int or list",
                               targets_wrong ? targets : controls, false);
        }
        nb::object all = rt::steal_or_throw(joined);
        for (nb::handle q : all) check_qubit(q, n_qubits, has_controls ? "targets' or 'controls" : "targets");
    }

    nb::object gate_params = nb::none();
    if (PyDict_CheckExact(parameters.ptr()) && all_numbers(parameters.ptr())) {
        // Numbers only, the usual case: the copy key by key is the dict's copy.
        gate_params = rt::steal_or_throw(PyDict_Copy(parameters.ptr()));
    } else if (!parameters.is_none()) {
        nb::object registry = getattr(self, N.parameters);
        nb::dict out;
        // A snapshot with owned references: the registry's __contains__ or
        // __setitem__ may change or clear the caller's dict while we read it.
        for (auto &[key_obj, value_obj] : rt::dict_items(parameters)) {
            PyObject *key = key_obj.ptr(), *value = value_obj.ptr();
            nb::handle v(value);
            if (PyFloat_CheckExact(value)) {
                out[nb::handle(key)] = v;
            } else if (PyUnicode_Check(value)) {
                int has = PySequence_Contains(registry.ptr(), value);
                rt::check(has >= 0);
                if (!has) {
                    nb::object p = S.parameter_cls.get()(nb::handle(value), nb::none(), nb::bool_(true));
                    rt::check(PyObject_SetItem(registry.ptr(), value, p.ptr()) == 0);
                }
                out[nb::handle(key)] = rt::steal_or_throw(PyObject_GetItem(registry.ptr(), value));
            } else if (PyLong_Check(value) || PyFloat_Check(value)) {
                out[nb::handle(key)] = v;
            } else if (is_instance(v, S.parameter_cls)) {
                out[nb::handle(key)] = v;
                if (truthy(getattr(v, N.is_symbolic))) {
                    nb::object pname = getattr(v, N.name);
                    int has = PySequence_Contains(registry.ptr(), pname.ptr());
                    rt::check(has >= 0);
                    if (!has) rt::check(PyObject_SetItem(registry.ptr(), pname.ptr(), value) == 0);
                }
            }
        }
        gate_params = out;
    }

    PyObject *argv[] = {gate_type.ptr(), targets.ptr(), controls.ptr(), gate_params.ptr(), name.ptr()};
    nb::object gate = new_gate(argv);
    nb::object gates = getattr(self, N.gates);
    if (PyList_CheckExact(gates.ptr())) rt::check(PyList_Append(gates.ptr(), gate.ptr()) == 0);
    else gates.attr("append")(gate);
    setattr(self, N._depth, nb::none());
    return gate;
}

LUMORA_ARGS(AddGateArgs, self, gate_type, targets, controls, parameters, name);
nb::object circuit_add_gate(Args &a) {
    using P = AddGateArgs;
    add_gate_body(a.self(), a[P::gate_type], a[P::targets], a[P::controls], a[P::parameters], a[P::name]);
    return nb::borrow(a.self());
}

// The exact-type tests add_gate's argument parser makes of these two.
void check_exact(const char *arg, PyTypeObject *want, PyObject *o) {
    if (o != Py_None && Py_TYPE(o) != want) rt::raise_arg_type(arg, want->tp_name, o, PyObject_TypeCheck(o, want) != 0);
}

// add_gate's arguments as the builder API passes them: AddGateArgs without self.
int api_add_gate(PyObject *circuit, PyObject *const args[5]) noexcept {
    auto arg = [args](size_t position) { return args[position - 1]; };
    using P = AddGateArgs;
    try {
        check_exact("parameters", &PyDict_Type, arg(P::parameters));
        check_exact("name", &PyUnicode_Type, arg(P::name));
        add_gate_body(circuit, arg(P::gate_type), arg(P::targets), arg(P::controls), arg(P::parameters), arg(P::name));
        return 0;
    } catch (...) {
        rt::set_python_error(std::current_exception());
        return -1;
    }
}

PyObject *api_new_gate(PyObject *const fields[5]) noexcept {
    try {
        return new_gate(fields).release().ptr();
    } catch (...) {
        rt::set_python_error(std::current_exception());
        return nullptr;
    }
}

lumora::circuit::BuilderApi builder_api{lumora::circuit::BuilderApi::kVersion, api_add_gate, api_new_gate, nullptr};

LUMORA_ARGS(LayerArgs, self, gate_type, param_prefix, qubits);
nb::object circuit_add_parameterized_layer(Args &a) {
    nb::handle self = a.self();
    nb::object qubits = nb::borrow(a[LayerArgs::qubits]);
    if (qubits.is_none()) {
        long long n = rt::as_int(getattr(self, N.n_qubits), "n_qubits");
        rt::check_memory("a layer of " + std::to_string(n) + " gates", double(n) * kGateBytes);
        nb::list l;
        for (long long q = 0; q < n; ++q) l.append(nb::int_(q));
        qubits = l;
    }
    std::string prefix = a.to_string(LayerArgs::param_prefix);
    static PyObject *kw = nullptr;
    if (!kw) kw = Py_BuildValue("(sss)", "gate_type", "targets", "parameters");
    for (nb::handle q : qubits) {
        std::string pname = prefix + "_" + rt::str(q);
        nb::list t;
        t.append(q);
        nb::dict p;
        p[N.angle.get()] = rt::text(pname);
        call_method(self, N.add_gate, {a[LayerArgs::gate_type].ptr(), t.ptr(), p.ptr()}, kw);
    }
    return nb::borrow(self);
}

LUMORA_ARGS(EntanglingArgs, self, gate_type, pattern);
nb::object circuit_add_entangling_layer(Args &a) {
    nb::handle self = a.self();
    std::string pattern = a.to_string(EntanglingArgs::pattern);
    long long n = rt::as_int(getattr(self, N.n_qubits), "n_qubits");
    const double count = pattern == "full" ? double(n) * double(n - 1) / 2 : double(n);
    if (n > 1)
        rt::check_memory("an entangling layer of " + std::to_string((long long) count) + " gates", count * kGateBytes);
    std::vector<std::pair<long long, long long>> pairs;
    if (pattern == "linear" || pattern == "circular") {
        for (long long i = 0; i + 1 < n; ++i) pairs.emplace_back(i, i + 1);
        if (pattern == "circular" && n > 2) pairs.emplace_back(n - 1, 0);
    } else if (pattern == "full") {
        for (long long i = 0; i < n; ++i)
            for (long long j = i + 1; j < n; ++j) pairs.emplace_back(i, j);
    } else {
        rt::raise_value_error("Unknown entanglement pattern: " + pattern);
    }
    static PyObject *kw = nullptr;
    if (!kw) kw = Py_BuildValue("(s)", "targets");
    for (auto [x, y] : pairs) {
        nb::list t;
        t.append(nb::int_(x));
        t.append(nb::int_(y));
        call_method(self, N.add_gate, {a[EntanglingArgs::gate_type].ptr(), t.ptr()}, kw);
    }
    return nb::borrow(self);
}

// Index of a gate's qubit for the depth count. Loaded circuits may hold
// anything: the error names the gate (its position and kind) and the field.
long long qubit_index(nb::handle q, long long n, nb::handle n_qubits, size_t gate_no, nb::handle gate,
                      const char *field) {
    if (!PyLong_Check(q.ptr())) {
        nb::object gt = rt::optional_attr(gate, "gate_type");
        std::string kind = gt.is_valid() ? rt::str(gt) : std::string("?");
        rt::raise_type_error("Gate " + std::to_string(gate_no) + " (" + kind + ") has a non-integer qubit in '" +
                             field + "': " + std::string(Py_TYPE(q.ptr())->tp_name));
    }
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(q.ptr(), &overflow);
    if (overflow || v < 0 || v >= n) raise_qubit_range(n_qubits);
    return v;
}

nb::object circuit_depth(Args &a) {
    nb::handle self = a.self();
    nb::object cached = getattr(self, N._depth);
    if (!cached.is_none()) {
        if (PyLong_CheckExact(cached.ptr())) return cached;
        return rt::steal_or_throw(PyNumber_Long(cached.ptr()));
    }
    nb::object n_qubits = getattr(self, N.n_qubits);
    // Qubit counts beyond 64 bits are accepted as "no upper bound" for the range check.
    long long n;
    {
        int overflow = 0;
        nb::object idx = rt::steal_or_throw(PyNumber_Index(n_qubits.ptr()));
        n = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
        if (overflow > 0) n = LLONG_MAX;
        else if (overflow < 0) n = 0;
    }
    // Time step of each qubit a gate touched: memory follows the gates, not n_qubits.
    std::unordered_map<long long, long long> ready;
    std::vector<long long> qs;
    long long depth = 0;
    nb::object gates = getattr(self, N.gates);
    size_t gate_no = 0;
    for (nb::handle g : gates) {
        rt::check_signals_every(gate_no, 65536);
        qs.clear();
        for (nb::handle q : getattr(g, N.targets)) qs.push_back(qubit_index(q, n, n_qubits, gate_no, g, "targets"));
        nb::object controls = getattr(g, N.controls);
        if (!controls.is_none() && truthy(controls))
            for (nb::handle q : controls) qs.push_back(qubit_index(q, n, n_qubits, gate_no, g, "controls"));
        ++gate_no;
        if (qs.empty()) continue; // a gate on no qubit occupies no time step
        long long start = 0;
        for (long long q : qs) {
            auto it = ready.find(q);
            if (it != ready.end()) start = std::max(start, it->second);
        }
        for (long long q : qs) ready[q] = start + 1;
        depth = std::max(depth, start + 1);
    }
    nb::object result = nb::int_(depth);
    setattr(self, N._depth, result);
    return result;
}

nb::object circuit_n_parameters(Args &a) { return nb::int_(rt::length(getattr(a.self(), N.parameters))); }

nb::object circuit_get_parameter_names(Args &a) { return rt::snapshot(getattr(a.self(), N.parameters)); }

LUMORA_ARGS(BindArgs, self, values);
nb::object circuit_bind_parameters(Args &a) {
    nb::object copy = call_method(a.self(), N.copy);
    nb::object registry = getattr(copy, N.parameters);
    for (auto &[key_obj, value_obj] : rt::dict_items(a[BindArgs::values])) {
        PyObject *key = key_obj.ptr(), *value = value_obj.ptr();
        int has = PySequence_Contains(registry.ptr(), key);
        rt::check(has >= 0);
        if (!has) continue;
        nb::object p = rt::steal_or_throw(PyObject_GetItem(registry.ptr(), key));
        setattr(p, N.value, nb::handle(value));
        setattr(p, N.is_symbolic, nb::handle(Py_False));
    }
    return copy;
}

// copy.deepcopy, done natively for the objects a circuit is made of (exact
// lists, dicts, Gates, Parameters, GateType members and atomic values); any
// other object goes to copy.deepcopy with a memo holding every copy made so
// far, so sharing across the whole graph is kept exactly as copy.deepcopy keeps
// it. The memo is a C++ map until the first such object; originals are held
// strongly, so no id is reused while the copy runs.
class DeepCopier {
public:
    // Every caller holds exactly one reference of its own to `o` besides the
    // container it came from: a count of 2 means nothing else can reach it, so
    // it needs no memo entry (most lists and dicts of a circuit).
    // `extra`: further references the caller knows it holds.
    nb::object copy(PyObject *o, Py_ssize_t extra = 0) {
        if (is_atomic(o)) return nb::borrow(o);
        shared_ = Py_REFCNT(o) > 2 + extra;
        if (shared_)
            if (PyObject *seen = lookup(o)) return nb::borrow(seen);
        nb::object hold = nb::borrow(o);
        rt::RecursionGuard guard(" while copying a circuit");
        PyTypeObject *tp = Py_TYPE(o);
        if (tp == &PyList_Type) {
            const Py_ssize_t n = PyList_GET_SIZE(o);
            nb::object out = nb::steal(rt::check(PyList_New(0)));
            remember(hold, out);
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
                nb::object original = nb::borrow(PyList_GET_ITEM(o, i));
                nb::object item = copy(original.ptr());
                rt::check(PyList_Append(out.ptr(), item.ptr()) == 0);
            }
            (void) n;
            return out;
        }
        if (tp == &PyDict_Type) return copy_dict(hold);
        if (tp == (PyTypeObject *) S.gate_cls.ptr() || tp == (PyTypeObject *) S.parameter_cls.ptr() ||
            tp == (PyTypeObject *) S.circuit_cls.ptr()) {
            // As copyreg's reconstruction does: a bare instance, then its state.
            nb::object empty = nb::steal(rt::check(PyTuple_New(0)));
            nb::object out = nb::steal(rt::check(PyBaseObject_Type.tp_new(tp, empty.ptr(), nullptr)));
            remember(hold, out);
            nb::object original = nb::steal(rt::check(PyObject_GenericGetDict(o, nullptr)));
            if (PyDict_GET_SIZE(original.ptr()) > 0) {
                // Updated in place, as copyreg's reconstruction does: replacing the dict of an
                // instance whose attributes live inline (3.13) leaves lookups reading the old ones.
                nb::object state = copy(original.ptr());
                nb::object target = nb::steal(rt::check(PyObject_GenericGetDict(out.ptr(), nullptr)));
                rt::check(PyDict_Update(target.ptr(), state.ptr()) == 0);
            }
            return out;
        }
        return S.deepcopy.get()(hold, python_memo());
    }

private:
    bool is_atomic(PyObject *o) const {
        PyTypeObject *tp = Py_TYPE(o);
        return o == Py_None || tp == &PyLong_Type || tp == &PyFloat_Type || tp == &PyUnicode_Type ||
               tp == &PyBool_Type || tp == &PyComplex_Type || tp == &PyBytes_Type ||
               tp == (PyTypeObject *) S.gate_type_cls.ptr();
    }

    PyObject *lookup(PyObject *o) {
        auto it = memo_.find(o);
        if (it != memo_.end()) return it->second.ptr();
        if (!py_memo_.is_valid()) return nullptr;
        nb::object key = nb::steal(rt::check(PyLong_FromVoidPtr(o)));
        PyObject *seen = PyDict_GetItemWithError(py_memo_.ptr(), key.ptr());
        if (!seen && PyErr_Occurred()) throw nb::python_error();
        return seen;
    }

    // Called right after copy() decided `shared_` for this object, before any
    // nested copy.
    void remember(const nb::object &original, const nb::object &copy) {
        if (!shared_) return;
        memo_.emplace(original.ptr(), copy);
        originals_.push_back(original);
        if (py_memo_.is_valid()) python_remember(original, copy);
    }

    void python_remember(const nb::object &original, const nb::object &copy) {
        nb::object key = nb::steal(rt::check(PyLong_FromVoidPtr(original.ptr())));
        rt::check(PyDict_SetItem(py_memo_.ptr(), key.ptr(), copy.ptr()) == 0);
        // copy.deepcopy keeps the originals alive in the memo under id(memo).
        rt::check(PyList_Append(keep_.ptr(), original.ptr()) == 0);
    }

    // The memo copy.deepcopy expects, built the first time it is needed.
    nb::object python_memo() {
        if (!py_memo_.is_valid()) {
            py_memo_ = nb::dict();
            keep_ = nb::steal(rt::check(PyList_New(0)));
            nb::object keep_key = nb::steal(rt::check(PyLong_FromVoidPtr(py_memo_.ptr())));
            rt::check(PyDict_SetItem(py_memo_.ptr(), keep_key.ptr(), keep_.ptr()) == 0);
            for (const nb::object &original : originals_) python_remember(original, memo_.at(original.ptr()));
        }
        return py_memo_;
    }

    // String keys (the usual case) are atomic: the dict is copied whole and only
    // its non-atomic values are replaced by their copies. Other keys are copied
    // too, as copy.deepcopy does.
    nb::object copy_dict(const nb::object &src) {
        std::vector<std::pair<nb::object, nb::object>> items = rt::dict_items(src);
        bool atomic_keys = true;
        for (auto &kv : items)
            if (!is_atomic(kv.first.ptr())) {
                atomic_keys = false;
                break;
            }
        if (atomic_keys) {
            nb::object out = nb::steal(rt::check(PyDict_Copy(src.ptr())));
            remember(src, out);
            for (auto &[k, v] : items) {
                if (is_atomic(v.ptr())) continue;
                nb::object c = copy(v.ptr(), 1); // `out` holds it too, until replaced
                rt::check(PyDict_SetItem(out.ptr(), k.ptr(), c.ptr()) == 0);
            }
            return out;
        }
        nb::object out = nb::steal(rt::check(PyDict_New()));
        remember(src, out);
        for (auto &[k, v] : items) {
            nb::object ck = copy(k.ptr());
            nb::object cv = copy(v.ptr());
            rt::check(PyDict_SetItem(out.ptr(), ck.ptr(), cv.ptr()) == 0);
        }
        return out;
    }

    std::unordered_map<PyObject *, nb::object> memo_{1024};
    bool shared_ = true;
    std::vector<nb::object> originals_;
    nb::object py_memo_; // a dict once created
    nb::object keep_;
};

// The cyclic collector is paused while a copy allocates its burst of
// containers (they are all reachable; collecting them mid-copy finds nothing).
struct GcPause {
    int was = PyGC_Disable();
    ~GcPause() {
        if (was) PyGC_Enable();
    }
};

nb::object circuit_copy(Args &a) {
    // Subclasses may customise copying (__deepcopy__, __reduce_ex__): leave them to copy.deepcopy.
    if (Py_TYPE(a.self().ptr()) != (PyTypeObject *) S.circuit_cls.ptr()) return S.deepcopy.get()(a.self());
    GcPause pause;
    return DeepCopier().copy(a.self().ptr());
}

nb::object circuit_len(Args &a) { return nb::int_(rt::length(getattr(a.self(), N.gates))); }

nb::object circuit_repr(Args &a) {
    nb::handle self = a.self();
    std::string s = "UnifiedCircuit(n_qubits=" + rt::str(getattr(self, N.n_qubits)) +
                    ", n_gates=" + std::to_string(rt::length(getattr(self, N.gates))) +
                    ", n_parameters=" + rt::str(nb::handle(self).attr("n_parameters")) +
                    ", depth=" + rt::str(nb::handle(self).attr("depth")) + ")";
    return rt::text(s);
}

nb::object circuit_str(Args &a) {
    nb::handle self = a.self();
    std::string s = "UnifiedCircuit:\n  Qubits: " + rt::str(getattr(self, N.n_qubits)) +
                    "\n  Gates: " + std::to_string(rt::length(getattr(self, N.gates))) +
                    "\n  Depth: " + rt::str(nb::handle(self).attr("depth")) +
                    "\n  Parameters: " + rt::str(nb::handle(self).attr("n_parameters"));
    nb::object registry = getattr(self, N.parameters);
    if (rt::length(registry) > 0) {
        s += "\n  Parameter names:";
        nb::object names = rt::snapshot(registry);
        rt::check(PyList_Sort(names.ptr()) == 0);
        for (nb::handle n : names) s += "\n    - " + rt::str(n);
    }
    return rt::text(s);
}

nb::dict circuit_form(nb::handle self) {
    nb::dict d;
    d["n_qubits"] = getattr(self, N.n_qubits);
    nb::list gates;
    for (nb::handle g : getattr(self, N.gates))
        gates.append(Py_TYPE(g.ptr()) == (PyTypeObject *) S.gate_cls.ptr() ? gate_record(g)
                                                                           : call_method(g, N.to_dict));
    d["gates"] = gates;
    nb::dict params;
    nb::object registry = getattr(self, N.parameters);
    nb::object items = rt::steal_or_throw(PyObject_CallMethod(registry.ptr(), "items", nullptr));
    for (nb::handle kv : items) params[nb::handle(kv[0])] = parameter_to_dict_of(kv[1]);
    d["parameters"] = params;
    d["metadata"] = getattr(self, N._metadata);
    return d;
}

nb::object circuit_to_dict(Args &a) { return circuit_form(a.self()); }

nb::object circuit_to_json(Args &a) { return rt::json_dumps(circuit_form(a.self()), 2); }

// Reading re-links each gate's Parameter to the registry entry of the same name
// when the two records agree, so binding a restored circuit binds its gates.
void relink_parameters(nb::handle circuit) {
    nb::object registry = getattr(circuit, N.parameters);
    if (!PyDict_Check(registry.ptr()) || PyDict_GET_SIZE(registry.ptr()) == 0) return;
    for (nb::handle g : getattr(circuit, N.gates)) {
        nb::object params = getattr(g, N.parameters);
        if (!PyDict_Check(params.ptr())) continue;
        // Snapshot and owned references: a value's __eq__ may empty the
        // registry or the gate's parameters while they are linked.
        for (auto &[key, value] : rt::dict_items(params)) {
            if (!is_instance(value, S.parameter_cls)) continue;
            nb::object pname = getattr(value, N.name);
            nb::object entry = rt::dict_get(registry, pname);
            if (!entry.is_valid() || entry.ptr() == value.ptr()) continue;
            if (rt::equal(entry, value)) rt::check(PyDict_SetItem(params.ptr(), key.ptr(), entry.ptr()) == 0);
        }
    }
}

// The from_dict class methods of all three classes.
LUMORA_ARGS(FromDictArgs, cls, data);

nb::object circuit_from_dict(Args &a) {
    nb::handle cls = a[FromDictArgs::cls];
    nb::handle data = a[FromDictArgs::data];
    nb::dict kw;
    kw["n_qubits"] = rt::item(data, N.n_qubits);
    nb::object circuit = nb::borrow(cls)(**kw);

    nb::object param_records = rt::item(data, N.parameters);
    nb::dict registry;
    nb::object items = rt::steal_or_throw(PyObject_CallMethod(param_records.ptr(), "items", nullptr));
    for (nb::handle kv : items) registry[nb::handle(kv[0])] = parameter_from_dict(kv[1]);
    setattr(circuit, N.parameters, registry);

    nb::object gate_records = rt::item(data, N.gates);
    nb::list gates;
    for (nb::handle rec : gate_records) gates.append(gate_from_dict(S.gate_cls.get(), rec));
    setattr(circuit, N.gates, gates);

    nb::object metadata = rt::dict_get(data, "metadata");
    setattr(circuit, N._metadata, metadata.is_valid() ? metadata : nb::dict());
    relink_parameters(circuit);
    return circuit;
}

LUMORA_ARGS(FromJsonArgs, cls, json_str);
nb::object circuit_from_json(Args &a) {
    nb::object data = S.json_loads.get()(a[FromJsonArgs::json_str]);
    return call_method(a[FromJsonArgs::cls], N.from_dict, {data.ptr()});
}

} // namespace

LUMORA_MODULE(weavex, m) {
    m.attr("__doc__") = "The circuit model: gate kinds, parameters, gates and UnifiedCircuit with its dict/JSON forms.";
    rt::import("json");
    rt::import("copy");
    nb::object enum_mod = rt::import("enum");
    rt::import("typing");
    rt::import("dataclasses");
    S.json_loads.set(rt::import("json").attr("loads"));
    S.deepcopy.set(rt::import("copy").attr("deepcopy"));
    N.intern_all();

    // GateType: (str, Enum), each value its own name.
    {
        rt::ClassBuilder cb(m, "GateType", {nb::handle((PyObject *) &PyUnicode_Type), enum_mod.attr("Enum")},
                            "Supported quantum gate types");
        for (const char *g : kGateNames) cb.attr(g, nb::str(g));
        nb::object cls = cb.build();
        S.gate_type_cls.set(cls);
        for (int i = 0; i < kNumGates; ++i) S.members[i].set(cls.attr(kGateNames[i]));
    }

    // Parameter
    {
        rt::ClassBuilder cb(m, "Parameter", {}, "Quantum circuit parameter");
        cb.field("name", "str")
            .field("value", "Optional[float]", nb::none())
            .field("is_symbolic", "bool", nb::bool_(false))
            .method("to_dict", {}, parameter_to_dict, "Convert to dictionary")
            .classmethod(
                "from_dict", rt::sig<FromDictArgs>({Arg("data", Kind::Dict)}),
                [](Args &a) { return from_dict_kwargs(a[FromDictArgs::cls], a[FromDictArgs::data]); },
                "Create from dictionary");
        S.parameter_cls.set(cb.build_dataclass());
    }

    // Gate
    {
        rt::ClassBuilder cb(m, "Gate", {}, "Quantum gate representation");
        cb.field("gate_type", "GateType")
            .field("targets", "List[int]")
            .field("controls", "Optional[List[int]]", nb::none())
            .field("parameters", "Optional[Dict[str, Union[float, Parameter]]]", nb::none())
            .field("name", "Optional[str]", nb::none())
            .method("__post_init__", {}, gate_post_init)
            .method("_validate_gate", {}, gate_validate, "Validate gate configuration")
            .method("to_dict", {}, gate_to_dict, "Convert to dictionary")
            .classmethod(
                "from_dict", rt::sig<FromDictArgs>({Arg("data", Kind::Dict)}),
                [](Args &a) { return gate_from_dict(a[FromDictArgs::cls], a[FromDictArgs::data]); },
                "Create from dictionary");
        S.gate_cls.set(cb.build_dataclass());
        PyObject *d = ((PyTypeObject *) S.gate_cls.ptr())->tp_dict;
        S.gate_init.set(PyDict_GetItem(d, N.__init__.ptr()));
        S.gate_post_init.set(PyDict_GetItem(d, N.__post_init__.ptr()));
        S.gate_validate.set(PyDict_GetItem(d, N._validate_gate.ptr()));
    }

    // UnifiedCircuit
    {
        rt::ClassBuilder cb(m, "UnifiedCircuit", {}, "Framework-agnostic quantum circuit representation");
        cb.method("__init__", rt::sig<InitArgs>({Arg("n_qubits", Kind::Int)}), circuit_init,
                  "An empty circuit on n_qubits qubits (at least 1, else ValueError).")
            .method("add_gate",
                    rt::sig<AddGateArgs>({Arg("gate_type"), Arg("targets"), Arg("controls").none(),
                                          Arg("parameters", Kind::Dict).none(), Arg("name", Kind::Str).none()}),
                    circuit_add_gate,
                    "Add a gate to the circuit and return the circuit.\n\n"
                    "gate_type: a GateType member or its name (\"RX\").\n"
                    "targets: the qubit (an int) or the list of qubits the gate acts on. Two-qubit gates\n"
                    "    take both: [control, target] for CNOT and CZ, the pair for SWAP and MS\n"
                    "    (add_gate(GateType.CNOT, [0, 1])); CCX and CSWAP take all three.\n"
                    "controls: further control qubits (an int or a list): the gate acts where all of them are\n"
                    "    1 (add_gate(GateType.RX, 1, controls=[0], parameters={\"angle\": 0.5})); they\n"
                    "    are not counted as targets.\n"
                    "parameters: a dict; rotations (RX, RY, RZ) read \"angle\" in radians, and a\n"
                    "    missing \"angle\" is 0.0 (no rotation); GPI and GPI2 read \"phi\", MS \"phi0\", \"phi1\"\n"
                    "    and \"theta\" (default pi/4). A value is a number, a Parameter, or a\n"
                    "    string naming a symbolic parameter to bind later ({\"angle\": \"theta\"}).\n"
                    "name: an optional label.\n\n"
                    "Every qubit must lie in [0, n_qubits); a wrong number of targets raises ValueError.")
            .method("add_parameterized_layer",
                    rt::sig<LayerArgs>(
                        {Arg("gate_type"), Arg("param_prefix", Kind::Str), Arg("qubits", Kind::List).none()}),
                    circuit_add_parameterized_layer, "Add a layer of parameterized gates")
            .method("add_entangling_layer",
                    rt::sig<EntanglingArgs>(
                        {Arg("gate_type").def(S.members[9].get()), Arg("pattern", Kind::Str).def("linear")}),
                    circuit_add_entangling_layer, "Add an entangling layer")
            .property("depth", circuit_depth, nullptr, "Circuit depth")
            .property("n_parameters", circuit_n_parameters, nullptr, "Number of parameters")
            .method("get_parameter_names", {}, circuit_get_parameter_names, "Get list of parameter names")
            .method("bind_parameters", rt::sig<BindArgs>({Arg("values", Kind::Dict)}), circuit_bind_parameters,
                    "Bind values to parameters")
            .method("copy", {}, circuit_copy, "Create a deep copy of the circuit")
            .method("__len__", {}, circuit_len)
            .method("__repr__", {}, circuit_repr)
            .method("__str__", {}, circuit_str)
            .method("to_dict", {}, circuit_to_dict, "Convert circuit to dictionary")
            .method("to_json", {}, circuit_to_json, "Convert circuit to JSON string")
            .classmethod("from_dict", rt::sig<FromDictArgs>({Arg("data", Kind::Dict)}), circuit_from_dict,
                         "Create circuit from dictionary")
            .classmethod("from_json", rt::sig<FromJsonArgs>({Arg("json_str", Kind::Str)}), circuit_from_json,
                         "Create circuit from JSON string");
        S.circuit_cls.set(cb.build());
    }
    PyObject *own_add = PyDict_GetItemWithError(((PyTypeObject *) S.circuit_cls.ptr())->tp_dict, N.add_gate.ptr());
    if (!own_add) throw nb::python_error();
    // A member or its name: the argument table has no kind for that, so the hint is added here.
    nb::handle(own_add).attr("__annotations__")["gate_type"] =
        rt::steal_or_throw(PyNumber_Or(S.gate_type_cls.ptr(), (PyObject *) &PyUnicode_Type));
    builder_api.add_gate_function = Py_NewRef(own_add);
    nb::object capsule =
        rt::steal_or_throw(PyCapsule_New(&builder_api, lumora::circuit::BuilderApi::kCapsule, nullptr));
    m.attr("_builder_api") = capsule;
}
