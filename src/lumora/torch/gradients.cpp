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
LUMORA_NAMES(execute, vector_jacobian_product, backend, adjoint_gradient, items, executor, _fallback_gradient,
             compute_with_gradient, saved_tensors, save_for_backward, circuit, param_names, gates, parameters, lower);

// Filled by the module initialiser. Without torch that initialiser returns early, leaving the
// three object slots unset; nothing that reads them is registered in that case.
struct State {
    rt::Immortal torch, executor_cls, psg_cls;
    rt::Globals globals;
};
State S;

// At this shift 2 sin(shift) equals 2, which is why the differences below are divided by 2.
// Changing the shift means changing that divisor too.
constexpr double kShift = std::numbers::pi / 2;

nb::handle torch() { return S.torch.get(); }

// Looks at the module attribute on each call, so rebinding HAS_TORCH affects engines created
// afterwards.
bool has_torch() { return rt::truthy(S.globals("HAS_TORCH")); }

// Unpacks an iterable into exactly `n` objects, with the interpreter's messages.
std::vector<nb::object> unpack(nb::handle value, size_t n) {
    // Works on any iterable and takes at most n + 1 items from it, so even an endless iterator
    // ends in an error instead of a hang.
    nb::object it = rt::steal_or_throw(PyObject_GetIter(value.ptr()));
    std::vector<nb::object> out;
    while (PyObject *item = PyIter_Next(it.ptr())) {
        if (out.size() == n) {
            // PyIter_Next hands over a new reference. The surplus item is released before the
            // throw, which would otherwise leak it.
            Py_DECREF(item);
            rt::raise_value_error("too many values to unpack (expected " + std::to_string(n) + ")");
        }
        out.push_back(nb::steal(item));
    }
    // A null from PyIter_Next means either the end or a failure; only the pending exception tells
    // them apart. This test precedes the length check so that the iterator's own error is the one
    // reported.
    if (PyErr_Occurred()) throw nb::python_error();
    if (out.size() < n)
        rt::raise_value_error("not enough values to unpack (expected " + std::to_string(n) + ", got " +
                              std::to_string(out.size()) + ")");
    return out;
}

nb::object index(nb::handle t, size_t i) { return rt::item(t, nb::int_((long long) i)); }

// Calls the executor through its Python attribute, so any object with execute(circuit, binding)
// will do.
nb::object execute(nb::handle executor, nb::handle circuit, nb::handle binding) {
    return rt::call_method(executor, N.execute, {circuit.ptr(), binding.ptr()});
}

// {name: parameters[i]} for every position i, later positions winning.
nb::dict binding_of(nb::handle parameters, const std::vector<nb::object> &names) {
    // Names ["a", "b", "a"] with parameters [1, 2, 3] give {a: 3, b: 2}. Parameters beyond the
    // last name are not read.
    nb::dict b;
    for (size_t i = 0; i < names.size(); ++i) rt::set_item(b, names[i], index(parameters, i));
    return b;
}

// The positions that the binding actually reads: the last one of every name.
std::vector<bool> live_positions(const std::vector<nb::object> &names) {
    // Uses a Python dict so that names compare just as they do in binding_of. For ["a", "b", "a"]
    // it ends as {a: 2, b: 1}, which marks positions 1 and 2 live and leaves position 0 dead.
    nb::dict last;
    for (size_t i = 0; i < names.size(); ++i) rt::set_item(last, names[i], nb::int_((long long) i));
    std::vector<bool> live(names.size(), false);
    for (auto &[k, v] : rt::dict_items(last)) live[(size_t) rt::as_int(v, "position")] = true;
    return live;
}

// The engine's own executor (its execute and product not replaced), whose
// backward pass can be exact.
bool is_engine_executor(nb::handle executor) {
    // An override is looked for in two places, the class and the instance. Missing either would
    // send a customised executor down the exact path and give gradients of a different function
    // than the one that ran.
    nb::handle cls = S.executor_cls.get();
    nb::handle type = (PyObject *) Py_TYPE(executor.ptr());
    if (!PyType_IsSubtype((PyTypeObject *) type.ptr(), (PyTypeObject *) cls.ptr())) return false;
    for (const rt::Immortal *name : {&N.execute, &N.vector_jacobian_product}) {
        // A subclass that merely inherits a method yields the identical function object, so it
        // still qualifies; one that redefines it yields another object and does not.
        nb::object mine = rt::getattr(type, *name), base = rt::getattr(cls, *name);
        if (!mine.is(base)) return false;
    }
    // A function assigned on the instance itself does not show on the type, so the instance
    // dictionary is searched as well.
    nb::object dict = rt::optional_attr(executor, "__dict__");
    if (dict.is_valid() && PyDict_Check(dict.ptr())) {
        for (const rt::Immortal *name : {&N.execute, &N.vector_jacobian_product}) {
            int has = PyDict_Contains(dict.ptr(), name->ptr());
            // PyDict_Contains returns -1 on error, which would otherwise read as true in the test
            // below.
            rt::check(has >= 0);
            if (has) return false;
        }
    }
    return true;
}

LUMORA_ARGS(QeForwardArgs, ctx, circuit, parameters, executor, param_names);
// Runs the circuit and leaves on ctx everything qe_backward needs. The tensor goes through
// save_for_backward, which lets autograd notice a later in-place change; the other values are
// plain attributes.
nb::object qe_forward(Args &a) {
    using P = QeForwardArgs;
    nb::handle ctx = a[P::ctx], circuit = a[P::circuit], parameters = a[P::parameters], executor = a[P::executor],
               names = a[P::param_names];
    rt::call_method(ctx, N.save_for_backward, {parameters.ptr()});
    rt::setattr(ctx, N.circuit, circuit);
    rt::setattr(ctx, N.executor, executor);
    rt::setattr(ctx, N.param_names, names);
    nb::dict binding = binding_of(parameters, rt::seq_items(names));
    return execute(executor, circuit, binding);
}

LUMORA_ARGS(QeBackwardArgs, ctx, grad_output);
// Rebuilds the binding from what forward saved and contracts the circuit's derivative with
// grad_output, giving one number per parameter position.
nb::object qe_backward(Args &a) {
    nb::handle ctx = a[QeBackwardArgs::ctx], grad_output = a[QeBackwardArgs::grad_output];
    nb::object parameters = unpack(rt::getattr(ctx, N.saved_tensors), 1)[0];
    nb::object circuit = rt::getattr(ctx, N.circuit), executor = rt::getattr(ctx, N.executor);
    const std::vector<nb::object> names = rt::seq_items(rt::getattr(ctx, N.param_names));
    // Starting from zeros settles the positions that get no write: those whose name is repeated
    // later, and those beyond the end of param_names.
    nb::object result = torch().attr("zeros_like")(parameters);
    if (!names.empty()) {
        const std::vector<bool> live = live_positions(names);
        // The exact path makes one product call for all parameters; the other path runs the
        // circuit twice per live position.
        if (is_engine_executor(executor)) {
            nb::dict binding = binding_of(parameters, names);
            nb::object vjp =
                rt::call_method(executor, N.vector_jacobian_product, {circuit.ptr(), binding.ptr(), grad_output.ptr()});
            // The product is keyed by name, so a repeated name would deliver the same gradient to
            // several positions. Writing only live ones credits it once, to the value the circuit
            // received.
            for (size_t i = 0; i < names.size(); ++i)
                if (live[i]) rt::set_item(result, nb::int_((long long) i), rt::item(vjp, names[i]));
        } else {
            nb::object shift = nb::float_(kShift), two = nb::float_(2.0);
            for (size_t i = 0; i < names.size(); ++i) {
                if (!live[i]) continue; // a shadowed position does not reach the circuit
                // Both bindings are rebuilt for each position, so only one name is shifted at a
                // time. Because position i is live, the value replaced is the one taken from
                // parameters[i].
                nb::dict plus = binding_of(parameters, names), minus = binding_of(parameters, names);
                nb::object value = index(parameters, i);
                plus[names[i]] = rt::add(value, shift);
                minus[names[i]] = rt::sub(value, shift);
                nb::object fp = execute(executor, circuit, plus);
                nb::object fm = execute(executor, circuit, minus);
                nb::object grad = rt::div(rt::sub(fp, fm), two);
                // Reduces the derivative of the whole output to a scalar: grad_output [1, 2] and
                // grad [0.2, -0.05] give 0.2 - 0.1 = 0.1.
                nb::object g = torch().attr("sum")(rt::mul(grad_output, grad));
                rt::set_item(result, nb::int_((long long) i), g);
            }
        }
    }
    // Autograd expects one entry per argument of forward after ctx, in the same order: circuit,
    // parameters, executor, param_names. A new forward argument needs another entry here.
    return nb::make_tuple(nb::none(), result, nb::none(), nb::none());
}

LUMORA_ARGS(GradientInitArgs, self, executor);
nb::object psg_init(Args &a) {
    if (!has_torch()) rt::raise(PyExc_ImportError, "PyTorch is required for ParameterShiftGradient");
    rt::setattr(a.self(), N.executor, a[GradientInitArgs::executor]);
    return nb::none();
}

LUMORA_ARGS(ComputeArgs, self, circuit, parameters);
// Runs the circuit once for the output and twice per name, so k parameters cost 2k + 1 executions.
// Each gradient keeps the output's full shape, with no contraction as in qe_backward. For an
// output cos(x) at x = pi/6 the shifted values are -0.5 and 0.5, and their difference halved is
// -0.5, the exact slope.
nb::object psg_compute(Args &a) {
    nb::handle self = a.self(), circuit = a[ComputeArgs::circuit], parameters = a[ComputeArgs::parameters];
    nb::object output = execute(rt::getattr(self, N.executor), circuit, parameters);
    nb::dict gradients;
    nb::object shift = nb::float_(kShift), two = nb::float_(2.0);
    for (auto &[name, value] : rt::dict_items(parameters)) {
        // Shallow copies are enough: the shifted value is a new object stored in the copy, so
        // neither the caller's dictionary nor its values change.
        nb::object plus = rt::steal_or_throw(PyDict_Copy(parameters.ptr()));
        nb::object minus = rt::steal_or_throw(PyDict_Copy(parameters.ptr()));
        rt::set_item(plus, name, rt::add(value, shift));
        rt::set_item(minus, name, rt::sub(value, shift));
        nb::object rp = execute(rt::getattr(self, N.executor), circuit, plus);
        nb::object rm = execute(rt::getattr(self, N.executor), circuit, minus);
        rt::set_item(gradients, name, rt::div(rt::sub(rp, rm), two));
    }
    return nb::make_tuple(output, gradients);
}

LUMORA_ARGS(BatchArgs, self, circuits, parameters_list);
// Handles the pairs one after another through self.compute_with_gradient, so a subclass's version
// of that method is used for each.
nb::object psg_batch(Args &a) {
    nb::handle self = a.self();
    const std::vector<nb::object> circuits = rt::seq_items(a[BatchArgs::circuits]),
                                  params = rt::seq_items(a[BatchArgs::parameters_list]);
    nb::list outputs, gradients;
    // Stops at the shorter list; surplus circuits or parameter sets are ignored.
    for (size_t i = 0; i < circuits.size() && i < params.size(); ++i) {
        nb::object r = rt::call_method(self, N.compute_with_gradient, {circuits[i].ptr(), params[i].ptr()});
        std::vector<nb::object> pair = unpack(r, 2);
        outputs.append(pair[0]);
        gradients.append(pair[1]);
    }
    // Stacking requires all outputs to share one shape and refuses an empty list. The gradients
    // remain a plain list, since their keys may differ between circuits.
    return nb::make_tuple(torch().attr("stack")(outputs), gradients);
}

// The parameter-shift engine is created up front over the same executor, so adj_compute can fall
// back to it at any point.
nb::object adj_init(Args &a) {
    if (!has_torch()) rt::raise(PyExc_ImportError, "PyTorch is required for AdjointGradient");
    nb::handle executor = a[GradientInitArgs::executor];
    rt::setattr(a.self(), N.executor, executor);
    rt::setattr(a.self(), N._fallback_gradient, rt::call1(S.psg_cls.get(), executor));
    return nb::none();
}

// Tries the backend's hook first and delegates to the parameter-shift engine if the hook is absent
// or raises an ordinary Python exception. Either way the caller receives an (output, gradients)
// pair.
nb::object adj_compute(Args &a) {
    nb::handle self = a.self(), circuit = a[ComputeArgs::circuit], parameters = a[ComputeArgs::parameters];
    nb::object backend = rt::getattr(rt::getattr(self, N.executor), N.backend);
    if (rt::optional_attr(backend, "adjoint_gradient").is_valid()) {
        try {
            // This run is inside the try as well, so a failure in execute also leads to the
            // fallback, which then executes the circuit again from the start.
            nb::object output = execute(rt::getattr(self, N.executor), circuit, parameters);
            nb::object raw = rt::call_method(backend, N.adjoint_gradient, {circuit.ptr(), parameters.ptr()});
            nb::object items = rt::call_method(raw, N.items);
            nb::dict gradients;
            nb::handle tensor_type = torch().attr("Tensor");
            nb::object it = rt::steal_or_throw(PyObject_GetIter(items.ptr()));
            while (PyObject *pair_raw = PyIter_Next(it.ptr())) {
                // Ownership of the pair passes to nanobind before unpack can throw, so a malformed
                // item does not leak.
                std::vector<nb::object> pair = unpack(nb::steal(pair_raw), 2);
                nb::object v = pair[1];
                // Values that are already tensors keep their dtype and device; plain numbers and
                // arrays become float32 tensors.
                if (!rt::is_instance(v, tensor_type))
                    v = torch().attr("tensor")(v, nb::arg("dtype") = torch().attr("float32"));
                rt::set_item(gradients, pair[0], v);
            }
            // Checked before returning, so an iterator that fails midway cannot pass off a partial
            // dictionary as complete.
            if (PyErr_Occurred()) throw nb::python_error();
            return nb::make_tuple(output, gradients);
        } catch (nb::python_error &e) {
            // KeyboardInterrupt and SystemExit do not derive from Exception, so they are rethrown
            // instead of triggering a second, longer computation.
            if (!e.matches(PyExc_Exception)) throw;
            // The level is tested first to avoid building the repr of the exception when nobody
            // will see it.
            if (logger.enabled(rt::Logger::DEBUG))
                logger.debug("Adjoint gradient failed, using parameter shift: " + rt::repr(e.value()));
        }
    }
    return rt::call_method(rt::getattr(self, N._fallback_gradient), N.compute_with_gradient,
                           {circuit.ptr(), parameters.ptr()});
}

LUMORA_ARGS(SelectArgs, circuit, backend_name, prefer_adjoint);
// Counts gates that carry parameters, not the parameters themselves: a gate with three angles adds
// one. Ten such gates still select "parameter_shift"; eleven with the backend name "My_Simulator"
// select "adjoint", provided prefer_adjoint is true.
nb::object select_method(Args &a) {
    nb::handle circuit = a[SelectArgs::circuit], backend_name = a[SelectArgs::backend_name];
    long long n_params = 0;
    for (const nb::object &g : rt::seq_items(rt::getattr(circuit, N.gates)))
        if (rt::truthy(rt::getattr(g, N.parameters))) ++n_params;
    if (n_params > 10 && a.to_bool(SelectArgs::prefer_adjoint)) {
        nb::object lower = rt::call_method(backend_name, N.lower);
        int has = PySequence_Contains(lower.ptr(), nb::str("simulator").ptr());
        // A negative result signals an error in the search, not a match.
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
    // Nothing is published until all three lookups have succeeded, so a partial torch installation
    // leaves neither the module attributes nor S.torch set.
    m.attr("torch") = torch;
    m.attr("Function") = fn;
    S.torch.set(torch);
    return true;
}

} // namespace

LUMORA_MODULE(gradients, m) {
    m.attr("__doc__") = "PyTorch autograd binding of circuit runs with parameter-shift and adjoint gradients.";
    S.globals.bind(m);
    N.intern_all();
    nb::object typing = rt::import("typing");
    for (const char *n : {"Dict", "Optional", "Tuple", "Any"}) m.attr(n) = typing.attr(n);
    m.attr("math") = rt::import("math");
    // The flag is stored before any class exists, because the constructors consult it through
    // has_torch.
    const bool has = probe_torch(m);
    m.attr("HAS_TORCH") = nb::bool_(has);
    const char *names[] = {"QuantumExecution", "ParameterShiftGradient", "AdjointGradient", "select_gradient_method"};
    if (!has) {
        // The public names still exist as None, so importing them succeeds without torch and
        // callers can test for it.
        for (const char *n : names) m.attr(n) = nb::none();
        return;
    }
    m.attr("UnifiedCircuit") = rt::import("lumora.core").attr("UnifiedCircuit");
    m.attr("BackendManager") = rt::import("lumora.backends").attr("BackendManager");
    // Imported only after the torch probe has passed, so a missing torch ends in the early return
    // above and not in an import error here.
    nb::object executor = rt::import("lumora.torch.graphrun").attr("PyTorchCircuitExecutor");
    m.attr("PyTorchCircuitExecutor") = executor;
    // Keeps the class as loaded. Rebinding PyTorchCircuitExecutor on the module later does not
    // alter what is_engine_executor compares against.
    S.executor_cls.set(executor);

    {
        // Derives from torch's Function, whose protocol calls for static forward and backward
        // methods that receive ctx first.
        rt::ClassBuilder cb(m, "QuantumExecution", {m.attr("Function")},
                            "Autograd function running a circuit with a parameter vector; its backward pass\n"
                            "differentiates every named parameter (exactly on the engine's own executor,\n"
                            "by the parameter-shift rule otherwise).");
        cb.staticmethod("forward",
                        rt::sig<QeForwardArgs>({Arg("ctx"), Arg("circuit"), Arg("parameters"), Arg("executor"),
                                                Arg("param_names", Kind::List)}),
                        qe_forward,
                        "Run `circuit` through `executor` with param_names[i] bound to parameters[i]\n"
                        "(a later repeat of a name wins); saves what backward needs on `ctx`.")
            .staticmethod("backward", rt::sig<QeBackwardArgs>({Arg("ctx"), Arg("grad_output")}), qe_backward,
                          "Gradient of sum(grad_output * output) for `parameters` (other inputs get None).\n\n"
                          "Exact adjoint product on the engine's own executor, (f(+pi/2) - f(-pi/2)) / 2\n"
                          "per parameter otherwise; a position whose name a later one repeats gets 0.");
        cb.build();
    }
    {
        rt::ClassBuilder cb(m, "ParameterShiftGradient", {},
                            "Gradients of a circuit's output by the parameter-shift rule.");
        cb.method("__init__", rt::sig<GradientInitArgs>({Arg("executor")}), psg_init,
                  "Gradient engine over `executor`, whose execute(circuit, binding) gives the output.")
            .method("compute_with_gradient", rt::sig<ComputeArgs>({Arg("circuit"), Arg("parameters", Kind::Dict)}),
                    psg_compute, "(output, {name: (f(+pi/2) - f(-pi/2)) / 2})")
            .method("compute_batch",
                    rt::sig<BatchArgs>({Arg("circuits", Kind::List), Arg("parameters_list", Kind::List)}), psg_batch,
                    "(stacked outputs, list of gradient dicts) over the pairs of both lists.");
        // The built class is kept because adj_init instantiates it directly; it must be set before
        // an AdjointGradient can be created.
        S.psg_cls.set(cb.build());
    }
    {
        rt::ClassBuilder cb(m, "AdjointGradient", {},
                            "Gradients from the backend's adjoint_gradient hook, else by the parameter-shift rule.");
        cb.method("__init__", rt::sig<GradientInitArgs>({Arg("executor")}), adj_init,
                  "Gradient engine over `executor`; its backend's adjoint_gradient hook is used when present.")
            .method("compute_with_gradient", rt::sig<ComputeArgs>({Arg("circuit"), Arg("parameters", Kind::Dict)}),
                    adj_compute, "(output, {name: gradient}) from the backend hook, or the parameter-shift result.");
        cb.build();
    }
    rt::def(m, "select_gradient_method",
            rt::sig<SelectArgs>(
                {Arg("circuit"), Arg("backend_name", Kind::Str), Arg("prefer_adjoint", Kind::Bool).def(true)}),
            select_method,
            "\"adjoint\" for more than 10 gates with parameters when prefer_adjoint is set and backend_name\n"
            "contains \"simulator\" (any case), else \"parameter_shift\".");
}
