// PyTorch autograd binding of circuit runs: an autograd Function, parameter-
// shift and adjoint gradient engines, and the choice between them. Circuits
// run through a PyTorchCircuitExecutor; on the engine's own executor the
// backward pass is the exact vector-Jacobian product.
#include <lumora/runtime/runtime.hpp>

#include <numbers>
#include <string>
#include <vector>

namespace rt = lumora::rt;
namespace nb = nanobind;
using rt::Arg;
using rt::Args;
using rt::Kind;

namespace {

rt::Logger logger("lumora.torch.gradients");
rt::Immortal module_dict, torch_mod, executor_class, psg_class;
rt::Immortal s_execute, s_vjp, s_backend, s_adjoint_gradient, s_items, s_executor, s_fallback, s_compute,
    s_saved_tensors, s_save_for_backward, s_circuit, s_param_names, s_gates, s_parameters, s_lower, s_dict;

constexpr double kShift = std::numbers::pi / 2;

nb::handle torch() { return torch_mod.get(); }

bool has_torch() { return rt::truthy(rt::module_global(module_dict.get(), "HAS_TORCH")); }

// Unpacks an iterable into exactly `n` objects, with the interpreter's messages.
std::vector<nb::object> unpack(nb::handle value, size_t n) {
    nb::object it = rt::steal_or_throw(PyObject_GetIter(value.ptr()));
    std::vector<nb::object> out;
    while (PyObject *item = PyIter_Next(it.ptr())) {
        if (out.size() == n) {
            Py_DECREF(item);
            rt::raise_value_error("too many values to unpack (expected " + std::to_string(n) + ")");
        }
        out.push_back(nb::steal(item));
    }
    if (PyErr_Occurred()) throw nb::python_error();
    if (out.size() < n)
        rt::raise_value_error("not enough values to unpack (expected " + std::to_string(n) + ", got " +
                              std::to_string(out.size()) + ")");
    return out;
}

nb::object index(nb::handle t, size_t i) {
    return rt::steal_or_throw(PyObject_GetItem(t.ptr(), nb::int_((long long) i).ptr()));
}

nb::object execute(nb::handle executor, nb::handle circuit, nb::handle binding) {
    return rt::call_method(executor, s_execute, {circuit.ptr(), binding.ptr()});
}

// {name: parameters[i]} for every position i, later positions winning.
nb::dict binding_of(nb::handle parameters, const std::vector<nb::object> &names) {
    nb::dict b;
    for (size_t i = 0; i < names.size(); ++i) rt::check(PyDict_SetItem(b.ptr(), names[i].ptr(), index(parameters, i).ptr()) == 0);
    return b;
}

// The positions that the binding actually reads: the last one of every name.
std::vector<bool> live_positions(const std::vector<nb::object> &names) {
    nb::dict last;
    for (size_t i = 0; i < names.size(); ++i)
        rt::check(PyDict_SetItem(last.ptr(), names[i].ptr(), nb::int_((long long) i).ptr()) == 0);
    std::vector<bool> live(names.size(), false);
    for (auto &[k, v] : rt::dict_items(last)) live[(size_t) rt::as_int(v, "position")] = true;
    return live;
}

// The engine's own executor (its execute and product not replaced), whose
// backward pass can be exact.
bool is_engine_executor(nb::handle executor) {
    nb::handle cls = executor_class.get();
    nb::handle type = (PyObject *) Py_TYPE(executor.ptr());
    if (!PyType_IsSubtype((PyTypeObject *) type.ptr(), (PyTypeObject *) cls.ptr())) return false;
    for (const rt::Immortal *name : {&s_execute, &s_vjp}) {
        nb::object mine = rt::getattr(type, *name), base = rt::getattr(cls, *name);
        if (!mine.is(base)) return false;
    }
    nb::object dict = rt::optional_attr(executor, "__dict__");
    if (dict.is_valid() && PyDict_Check(dict.ptr())) {
        for (const rt::Immortal *name : {&s_execute, &s_vjp}) {
            int has = PyDict_Contains(dict.ptr(), name->ptr());
            rt::check(has >= 0);
            if (has) return false;
        }
    }
    return true;
}

nb::object qe_forward(Args &a) {
    nb::handle ctx = a[0], circuit = a[1], parameters = a[2], executor = a[3], names = a[4];
    rt::call_method(ctx, s_save_for_backward, {parameters.ptr()});
    rt::setattr(ctx, s_circuit, circuit);
    rt::setattr(ctx, s_executor, executor);
    rt::setattr(ctx, s_param_names, names);
    nb::dict binding = binding_of(parameters, rt::seq_items(names));
    return execute(executor, circuit, binding);
}

nb::object qe_backward(Args &a) {
    nb::handle ctx = a[0], grad_output = a[1];
    nb::object parameters = unpack(rt::getattr(ctx, s_saved_tensors), 1)[0];
    nb::object circuit = rt::getattr(ctx, s_circuit), executor = rt::getattr(ctx, s_executor);
    const std::vector<nb::object> names = rt::seq_items(rt::getattr(ctx, s_param_names));
    nb::object result = torch().attr("zeros_like")(parameters);
    if (!names.empty()) {
        const std::vector<bool> live = live_positions(names);
        if (is_engine_executor(executor)) {
            nb::dict binding = binding_of(parameters, names);
            nb::object vjp = rt::call_method(executor, s_vjp, {circuit.ptr(), binding.ptr(), grad_output.ptr()});
            for (size_t i = 0; i < names.size(); ++i)
                if (live[i])
                    rt::check(PyObject_SetItem(result.ptr(), nb::int_((long long) i).ptr(),
                                               rt::steal_or_throw(PyObject_GetItem(vjp.ptr(), names[i].ptr())).ptr()) == 0);
        } else {
            nb::object shift = nb::float_(kShift), two = nb::float_(2.0);
            for (size_t i = 0; i < names.size(); ++i) {
                if (!live[i]) continue;  // a shadowed position does not reach the circuit
                nb::dict plus = binding_of(parameters, names), minus = binding_of(parameters, names);
                nb::object value = index(parameters, i);
                plus[names[i]] = rt::steal_or_throw(PyNumber_Add(value.ptr(), shift.ptr()));
                minus[names[i]] = rt::steal_or_throw(PyNumber_Subtract(value.ptr(), shift.ptr()));
                nb::object fp = execute(executor, circuit, plus);
                nb::object fm = execute(executor, circuit, minus);
                nb::object diff = rt::steal_or_throw(PyNumber_Subtract(fp.ptr(), fm.ptr()));
                nb::object grad = rt::steal_or_throw(PyNumber_TrueDivide(diff.ptr(), two.ptr()));
                nb::object prod = rt::steal_or_throw(PyNumber_Multiply(grad_output.ptr(), grad.ptr()));
                nb::object g = torch().attr("sum")(prod);
                rt::check(PyObject_SetItem(result.ptr(), nb::int_((long long) i).ptr(), g.ptr()) == 0);
            }
        }
    }
    return nb::make_tuple(nb::none(), result, nb::none(), nb::none());
}

nb::object psg_init(Args &a) {
    if (!has_torch()) rt::raise(PyExc_ImportError, "PyTorch is required for ParameterShiftGradient");
    rt::setattr(a.self(), s_executor, a[1]);
    return nb::none();
}

nb::object psg_compute(Args &a) {
    nb::handle self = a.self(), circuit = a[1], parameters = a[2];
    nb::object output = execute(rt::getattr(self, s_executor), circuit, parameters);
    nb::dict gradients;
    nb::object shift = nb::float_(kShift), two = nb::float_(2.0);
    for (auto &[name, value] : rt::dict_items(parameters)) {
        nb::object plus = rt::steal_or_throw(PyDict_Copy(parameters.ptr()));
        nb::object minus = rt::steal_or_throw(PyDict_Copy(parameters.ptr()));
        rt::check(PyDict_SetItem(plus.ptr(), name.ptr(), rt::steal_or_throw(PyNumber_Add(value.ptr(), shift.ptr())).ptr()) == 0);
        rt::check(PyDict_SetItem(minus.ptr(), name.ptr(),
                                 rt::steal_or_throw(PyNumber_Subtract(value.ptr(), shift.ptr())).ptr()) == 0);
        nb::object rp = execute(rt::getattr(self, s_executor), circuit, plus);
        nb::object rm = execute(rt::getattr(self, s_executor), circuit, minus);
        nb::object diff = rt::steal_or_throw(PyNumber_Subtract(rp.ptr(), rm.ptr()));
        rt::check(PyDict_SetItem(gradients.ptr(), name.ptr(),
                                 rt::steal_or_throw(PyNumber_TrueDivide(diff.ptr(), two.ptr())).ptr()) == 0);
    }
    return nb::make_tuple(output, gradients);
}

nb::object psg_batch(Args &a) {
    nb::handle self = a.self();
    const std::vector<nb::object> circuits = rt::seq_items(a[1]), params = rt::seq_items(a[2]);
    nb::list outputs, gradients;
    for (size_t i = 0; i < circuits.size() && i < params.size(); ++i) {
        nb::object r = rt::call_method(self, s_compute, {circuits[i].ptr(), params[i].ptr()});
        std::vector<nb::object> pair = unpack(r, 2);
        outputs.append(pair[0]);
        gradients.append(pair[1]);
    }
    return nb::make_tuple(torch().attr("stack")(outputs), gradients);
}

nb::object adj_init(Args &a) {
    if (!has_torch()) rt::raise(PyExc_ImportError, "PyTorch is required for AdjointGradient");
    rt::setattr(a.self(), s_executor, a[1]);
    rt::setattr(a.self(), s_fallback, psg_class.get()(a[1]));
    return nb::none();
}

nb::object adj_compute(Args &a) {
    nb::handle self = a.self(), circuit = a[1], parameters = a[2];
    nb::object backend = rt::getattr(rt::getattr(self, s_executor), s_backend);
    if (rt::optional_attr(backend, "adjoint_gradient").is_valid()) {
        try {
            nb::object output = execute(rt::getattr(self, s_executor), circuit, parameters);
            nb::object raw = rt::call_method(backend, s_adjoint_gradient, {circuit.ptr(), parameters.ptr()});
            nb::object items = rt::call_method(raw, s_items);
            nb::dict gradients;
            nb::handle tensor_type = torch().attr("Tensor");
            nb::object it = rt::steal_or_throw(PyObject_GetIter(items.ptr()));
            while (PyObject *pair_raw = PyIter_Next(it.ptr())) {
                std::vector<nb::object> pair = unpack(nb::steal(pair_raw), 2);
                nb::object v = pair[1];
                if (!rt::is_instance(v, tensor_type))
                    v = torch().attr("tensor")(v, nb::arg("dtype") = torch().attr("float32"));
                rt::check(PyDict_SetItem(gradients.ptr(), pair[0].ptr(), v.ptr()) == 0);
            }
            if (PyErr_Occurred()) throw nb::python_error();
            return nb::make_tuple(output, gradients);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            if (logger.enabled(rt::Logger::DEBUG))
                logger.debug("Adjoint gradient failed, using parameter shift: " + rt::repr(e.value()));
        }
    }
    return rt::call_method(rt::getattr(self, s_fallback), s_compute, {circuit.ptr(), parameters.ptr()});
}

nb::object select_method(Args &a) {
    nb::handle circuit = a[0], backend_name = a[1];
    long long n_params = 0;
    for (const nb::object &g : rt::seq_items(rt::getattr(circuit, s_gates)))
        if (rt::truthy(rt::getattr(g, s_parameters))) ++n_params;
    if (n_params > 10 && a.to_bool(2)) {
        nb::object lower = rt::call_method(backend_name, s_lower);
        int has = PySequence_Contains(lower.ptr(), nb::str("simulator").ptr());
        rt::check(has >= 0);
        if (has) return nb::str("adjoint");
    }
    return nb::str("parameter_shift");
}

// Imports torch and its autograd Function; false only on ImportError (a
// failed "from torch.autograd import Function" is one too).
bool probe_torch(nb::module_ &m) {
    nb::object torch = rt::probe_import("torch");
    if (!torch.is_valid()) return false;
    nb::object autograd = rt::probe_import("torch.autograd");
    if (!autograd.is_valid()) return false;
    nb::object fn = rt::optional_attr(autograd, "Function");
    if (!fn.is_valid()) return false;
    m.attr("torch") = torch;
    m.attr("Function") = fn;
    torch_mod.set(torch);
    return true;
}

} // namespace

LUMORA_MODULE(gradients, m) {
    m.attr("__doc__") = "PyTorch autograd binding of circuit runs with parameter-shift and adjoint gradients.";
    module_dict.set(m.attr("__dict__"));
    nb::object typing = rt::import("typing");
    for (const char *n : {"Dict", "Optional", "Tuple", "Any"}) m.attr(n) = typing.attr(n);
    m.attr("math") = rt::import("math");
    const bool has = probe_torch(m);
    m.attr("HAS_TORCH") = nb::bool_(has);
    const char *names[] = {"QuantumExecution", "ParameterShiftGradient", "AdjointGradient", "select_gradient_method"};
    if (!has) {
        for (const char *n : names) m.attr(n) = nb::none();
        return;
    }
    m.attr("UnifiedCircuit") = rt::import("lumora.core").attr("UnifiedCircuit");
    m.attr("BackendManager") = rt::import("lumora.backends").attr("BackendManager");
    nb::object executor = rt::import("lumora.torch.graphrun").attr("PyTorchCircuitExecutor");
    m.attr("PyTorchCircuitExecutor") = executor;
    executor_class.set(executor);
    const std::pair<rt::Immortal *, const char *> interned[] = {
        {&s_execute, "execute"}, {&s_vjp, "vector_jacobian_product"}, {&s_backend, "backend"},
        {&s_adjoint_gradient, "adjoint_gradient"}, {&s_items, "items"}, {&s_executor, "executor"},
        {&s_fallback, "_fallback_gradient"}, {&s_compute, "compute_with_gradient"},
        {&s_saved_tensors, "saved_tensors"}, {&s_save_for_backward, "save_for_backward"}, {&s_circuit, "circuit"},
        {&s_param_names, "param_names"}, {&s_gates, "gates"}, {&s_parameters, "parameters"}, {&s_lower, "lower"},
        {&s_dict, "__dict__"}};
    for (auto &[slot, name] : interned) rt::intern(*slot, name);

    {
        rt::ClassBuilder cb(m, "QuantumExecution", {m.attr("Function")},
                            "Autograd function running a circuit with a parameter vector; its backward pass\n"
                            "differentiates every named parameter (exactly on the engine's own executor,\n"
                            "by the parameter-shift rule otherwise).");
        cb.staticmethod("forward",
                        {Arg("ctx"), Arg("circuit"), Arg("parameters"), Arg("executor"), Arg("param_names", Kind::List)},
                        qe_forward)
            .staticmethod("backward", {Arg("ctx"), Arg("grad_output")}, qe_backward);
        cb.build();
    }
    {
        rt::ClassBuilder cb(m, "ParameterShiftGradient", {}, "Gradients of a circuit's output by the parameter-shift rule.");
        cb.method("__init__", {Arg("executor")}, psg_init)
            .method("compute_with_gradient", {Arg("circuit"), Arg("parameters", Kind::Dict)}, psg_compute,
                    "(output, {name: (f(+pi/2) - f(-pi/2)) / 2})")
            .method("compute_batch", {Arg("circuits", Kind::List), Arg("parameters_list", Kind::List)}, psg_batch,
                    "(stacked outputs, list of gradient dicts) over the pairs of both lists.");
        psg_class.set(cb.build());
    }
    {
        rt::ClassBuilder cb(m, "AdjointGradient", {},
                            "Gradients from the backend's adjoint_gradient hook, else by the parameter-shift rule.");
        cb.method("__init__", {Arg("executor")}, adj_init)
            .method("compute_with_gradient", {Arg("circuit"), Arg("parameters", Kind::Dict)}, adj_compute,
                    "(output, {name: gradient}) from the backend hook, or the parameter-shift result.");
        cb.build();
    }
    rt::def(m, "select_gradient_method",
            {Arg("circuit"), Arg("backend_name", Kind::Str), Arg("prefer_adjoint", Kind::Bool).def(true)},
            select_method, "\"adjoint\" for more than 10 parameterised gates on a simulator, else \"parameter_shift\".");
}
