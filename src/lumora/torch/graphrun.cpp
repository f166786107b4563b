// Runs UnifiedCircuits for PyTorch on the engine: symbolic parameters bound by
// name from a dictionary of tensors, exact <Z> of every qubit, and exact
// gradients (Jacobians and vector-Jacobian products) by adjoint
// differentiation.
#include <lumora/circuit/convert.hpp>
#include <lumora/circuit/gates.hpp>
#include <lumora/engine/adjoint.hpp>
#include <lumora/engine/simulator.hpp>
#include <lumora/runtime/ndarray.hpp>
#include <lumora/frameworks/backend_names.hpp>
#include <lumora/runtime/runtime.hpp>

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace rt = lumora::rt;
namespace nb = nanobind;
namespace eng = lumora::engine;
using lumora::circuit::Model;
using rt::Arg;
using rt::Args;
using rt::Kind;

namespace {

// Binds a circuit's symbolic parameters from a Python dict and passes the resulting engine circuit
// to simulation or adjoint differentiation. The three computations start with bind_circuit, whose
// Bound uses one column numbering for names, keys and bindings, so engine results can go back
// under the caller's own keys. Engine work runs inside engine_call, and Python results are built
// after it returns. EngineBackend is built before PyTorchCircuitExecutor, whose constructor
// creates an instance of it through S.
LUMORA_NAMES(name, backend_name, backend, parameters, value, detach, cpu);

rt::LazyModule torch_mod("torch");
struct State {
    // Set once EngineBackend is built and read by PyTorchCircuitExecutor.__init__ to create the
    // executor's backend object.
    rt::Immortal backend_cls;
};
State S;

// A circuit with its symbolic parameters bound from a caller's dictionary:
// column j of the parameter vector is names[j].
struct Bound {
    eng::Circuit circuit;
    // One entry per gate slot fed by a dictionary name. A name used in two gates gives two entries
    // with the same column.
    std::vector<eng::ParameterBinding> bindings;
    std::vector<std::string> names;
    std::vector<nb::object> keys; // the caller's key objects, for the result dictionaries
    bool float64 = false;         // a bound value is a float64 tensor
};

// The dtype is compared by identity, which works because torch keeps a single object per dtype.
// Plain Python numbers return false, so they do not influence the result's dtype.
bool is_float64_tensor(nb::handle v) {
    nb::handle torch = torch_mod.get();
    if (!rt::is_instance(v, torch.attr("Tensor"))) return false;
    return v.attr("dtype").ptr() == torch.attr("float64").ptr();
}

double number_of(nb::handle v, const std::string &what) {
    // A tensor converts through __float__ (one element only), detached so that
    // torch does not warn about a tensor that requires grad.
    if (rt::is_instance(v, torch_mod.attr("Tensor"))) return rt::as_float(v.attr("detach")(), what);
    return rt::as_float(v, what);
}

// Works in three passes: read the dictionary into columns, convert the circuit while resolve looks
// each parameter up, then reject names the circuit does not know. With {"a": 0.5, "b": 1.0} the
// columns are 0 and 1, and a gate on Parameter b receives 1.0 and records a binding to column 1.
Bound bind_circuit(nb::handle circuit, nb::handle binding) {
    if (!PyDict_Check(binding.ptr()))
        rt::raise_type_error(std::string("binding must be a dict of parameter names to values, got ") +
                             Py_TYPE(binding.ptr())->tp_name);
    Bound out;
    std::unordered_map<std::string, std::size_t> column;
    std::vector<double> values;
    for (auto &[key, value] : rt::dict_items(binding)) {
        if (!PyUnicode_Check(key.ptr()))
            rt::raise_type_error(std::string("parameter names must be str, got ") + Py_TYPE(key.ptr())->tp_name);
        std::string name = rt::as_text(key, "parameter name");
        values.push_back(number_of(value, "value of parameter '" + name + "'"));
        // One float64 tensor anywhere in the dictionary is enough to make the whole result
        // float64.
        out.float64 = out.float64 || is_float64_tensor(value);
        // The size before the push is this entry's column. The map must take its copy of name
        // here, because the next line moves the string away.
        column.emplace(name, out.names.size());
        out.names.push_back(std::move(name));
        out.keys.push_back(key);
    }
    // Marks the columns that some gate used, so that only the others need the registry lookup at
    // the end.
    std::vector<bool> used(out.names.size(), false);
    const Model &model = Model::get();
    // Gives to_engine the number for one gate slot. The dictionary wins over a value stored on the
    // parameter itself, and a parameter with neither raises. Only a dictionary hit adds a binding,
    // so a parameter that falls back on its stored value is a constant for the gradients.
    auto resolve = [&](std::size_t op, int slot, const char *key, nb::handle value) -> std::optional<double> {
        nb::object v = nb::borrow(value);
        if (rt::is_instance(v, model.parameter)) {
            const std::string name = rt::as_text(rt::getattr(v, N.name), "parameter name");
            auto it = column.find(name);
            if (it != column.end()) {
                out.bindings.push_back({op, slot, it->second, 1.0, 0.0});
                used[it->second] = true;
                return values[it->second];
            }
            nb::object bound = rt::getattr(v, N.value);
            if (bound.is_none())
                rt::raise_value_error("Parameter '" + name + "' is not bound: the binding has no value for it");
            // Falls through to number_of, so a stored value is converted in the same way as a
            // plain number in the circuit.
            v = bound;
        }
        return number_of(v, std::string("gate parameter '") + key + "'");
    };
    // The conversion fills out.bindings and used through resolve, so the check for unknown names
    // has to come after it.
    out.circuit = lumora::circuit::to_engine(circuit, resolve);
    // A name the binding gives but the circuit does not have is a caller's slip.
    nb::object registry = rt::getattr(circuit, N.parameters);
    // A name that no gate used is still accepted when the circuit's registry lists it; it keeps
    // its column but has no binding. If the registry is not a dict, every unused name is rejected.
    for (std::size_t j = 0; j < out.names.size(); ++j) {
        if (used[j]) continue;
        bool known = false;
        if (PyDict_Check(registry.ptr())) {
            int has = PyDict_Contains(registry.ptr(), out.keys[j].ptr());
            // PyDict_Contains returns -1 with a Python error set when hashing or comparing fails.
            // That has to be raised before the result is read as yes or no.
            rt::check(has >= 0);
            known = has == 1;
        }
        if (!known)
            rt::raise_value_error("Unknown parameter '" + out.names[j] +
                                  "': the circuit has no parameter of that name");
    }
    return out;
}

// Builds one observable per qubit, each a sum with a single term of weight 1. For n = 3 the
// strings are ZII, IZI and IIZ, so position q in any result belongs to qubit q.
std::vector<std::vector<eng::PauliTerm>> z_observables(int n) {
    std::vector<std::vector<eng::PauliTerm>> obs;
    for (int q = 0; q < n; ++q) {
        std::string s(n, 'I');
        s[q] = 'Z';
        obs.push_back(std::vector<eng::PauliTerm>(1, eng::PauliTerm{1.0, s}));
    }
    return obs;
}

// The engine computes in double either way; this only picks the dtype handed back. Without a
// float64 tensor in the binding it is torch's default dtype at the time of the call.
nb::object dtype_for(const Bound &b) {
    nb::handle torch = torch_mod.get();
    return b.float64 ? torch.attr("float64") : torch.attr("get_default_dtype")();
}

// Consumes the vector. from_numpy shares memory with the array, and to() returns the same tensor
// when the dtype already matches, so a float64 result may still rest on that array.
nb::object tensor(std::vector<double> &&values, std::initializer_list<size_t> shape, nb::handle dtype) {
    nb::object arr = rt::to_numpy(std::move(values), shape);
    return torch_mod.attr("from_numpy")(arr).attr("to")(dtype);
}

// execute(circuit, binding): exact <Z_i> of every qubit.
LUMORA_ARGS(ExecuteArgs, self, circuit, binding);
nb::object execute(Args &a) {
    Bound b = bind_circuit(a[ExecuteArgs::circuit], a[ExecuteArgs::binding]);
    const int n = b.circuit.n_qubits;
    std::vector<double> z = lumora::circuit::engine_call([&] {
        // The state is simulated once and then reused for all n expectation values.
        const eng::StateVector psi = eng::simulate(b.circuit);
        std::vector<double> out(n);
        const auto obs = z_observables(n);
        for (int q = 0; q < n; ++q) out[q] = eng::expectation_pauli_sum(psi, obs[q]);
        return out;
    });
    return tensor(std::move(z), {(size_t) n}, dtype_for(b));
}

// vector_jacobian_product(circuit, binding, grad_output) -> {name: float}.
LUMORA_ARGS(VjpArgs, self, circuit, binding, grad_output);
// Weights the qubits by grad_output and gets one number per parameter, without forming the full
// Jacobian. The result has an entry for each name in the binding and holds Python floats, not
// tensors.
nb::object vector_jacobian_product(Args &a) {
    Bound b = bind_circuit(a[VjpArgs::circuit], a[VjpArgs::binding]);
    const int n = b.circuit.n_qubits;
    nb::object g = nb::borrow(a[VjpArgs::grad_output]);
    // NumPy cannot read a tensor that requires grad or lives on another device, hence detach and
    // cpu first.
    if (rt::is_instance(g, torch_mod.attr("Tensor"))) g = rt::call_method(rt::call_method(g, N.detach), N.cpu);
    std::vector<double> cot = rt::from_array<double>(g, "float64");
    // The engine needs one weight per observable, so the count is checked before the sweep starts.
    if (cot.size() != (size_t) n)
        rt::raise_value_error("grad_output has " + std::to_string(cot.size()) + " values for " + std::to_string(n) +
                              " qubits");
    const std::size_t columns = b.names.size();
    eng::AdjointVjp r = lumora::circuit::engine_call([&] {
        const auto obs = z_observables(n);
        return eng::adjoint_vjp(b.circuit, obs, cot, b.bindings, columns);
    });
    nb::dict out;
    // Column j of the gradient belongs to keys[j], the caller's own key object.
    for (std::size_t j = 0; j < columns; ++j) out[b.keys[j]] = nb::float_(r.gradient[j]);
    return out;
}

// EngineBackend.adjoint_gradient(circuit, params) -> {name: d<Z>/d name}.
LUMORA_ARGS(AdjointArgs, self, circuit, params);
// Computes the whole Jacobian and splits it by parameter, so each name maps to a tensor of n
// values, one per qubit.
nb::object adjoint_gradient(Args &a) {
    Bound b = bind_circuit(a[AdjointArgs::circuit], a[AdjointArgs::params]);
    const int n = b.circuit.n_qubits;
    const std::size_t columns = b.names.size();
    eng::AdjointJacobian r = lumora::circuit::engine_call([&] {
        const auto obs = z_observables(n);
        return eng::adjoint_jacobian(b.circuit, obs, b.bindings, columns);
    });
    nb::object dtype = dtype_for(b);
    nb::dict out;
    for (std::size_t j = 0; j < columns; ++j) {
        std::vector<double> col(n);
        // The Jacobian is row-major with qubits as rows and parameters as columns. With 3 columns,
        // qubit 1 and parameter 2 are at 1 * 3 + 2 = 5.
        for (int q = 0; q < n; ++q) col[q] = r.jacobian[(size_t) q * columns + j];
        out[b.keys[j]] = tensor(std::move(col), {(size_t) n}, dtype);
    }
    return out;
}

LUMORA_ARGS(BackendInitArgs, self, name);
LUMORA_ARGS(ExecutorInitArgs, self, backend);

} // namespace

LUMORA_MODULE(graphrun, m) {
    m.attr("__doc__") = "Runs UnifiedCircuits for PyTorch on the native engine with exact adjoint gradients.";
    N.intern_all();
    lumora::circuit::install_engine_hooks();
    Model::get();
    {
        rt::ClassBuilder cb(m, "EngineBackend", {},
                            "The native state-vector engine as a gradient backend: exact <Z> of every qubit and\n"
                            "their derivatives by adjoint differentiation.");
        cb.method(
              "__init__", rt::sig<BackendInitArgs>({Arg("name", Kind::Str).def("simulator")}),
              [](Args &a) {
                  const std::string name = a.to_string(BackendInitArgs::name);
                  rt::setattr(
                      a.self(), N.name,
                      nb::str(lumora::frameworks::checked_engine_backend(name, "PyTorchCircuitExecutor").c_str()));
                  return nb::none();
              },
              "Engine backend named 'simulator' or 'local' (any case); another name raises ValueError.")
            .method("adjoint_gradient", rt::sig<AdjointArgs>({Arg("circuit"), Arg("params")}), adjoint_gradient,
                    "{name: d<Z_i>/d name for every qubit i} of the circuit under the binding `params`.")
            .method("__repr__", {}, [](Args &a) {
                return nb::str(("EngineBackend(name=" + rt::repr(rt::getattr(a.self(), N.name)) + ")").c_str());
            });
        S.backend_cls.set(cb.build());
    }
    {
        rt::ClassBuilder cb(m, "PyTorchCircuitExecutor", {},
                            "Executes UnifiedCircuits for PyTorch: symbolic parameters are bound by name from a\n"
                            "dict of tensors and the result is the exact <Z> of every qubit (qubit 0 first).");
        cb.method(
              "__init__", rt::sig<ExecutorInitArgs>({Arg("backend", Kind::Str).def("simulator")}),
              [](Args &a) {
                  const std::string backend = a.to_string(ExecutorInitArgs::backend);
                  nb::str name(lumora::frameworks::checked_engine_backend(backend, "PyTorchCircuitExecutor").c_str());
                  rt::setattr(a.self(), N.backend_name, name);
                  // EngineBackend checks the name a second time, so whatever
                  // checked_engine_backend returns must itself be an accepted name. execute and
                  // vector_jacobian_product do not read this attribute; they call the engine
                  // directly.
                  rt::setattr(a.self(), N.backend, rt::call1(S.backend_cls.get(), name));
                  return nb::none();
              },
              "Executor on the engine backend 'simulator' or 'local' (any case); another name raises\n"
              "ValueError.")
            .method("execute", rt::sig<ExecuteArgs>({Arg("circuit"), Arg("binding")}), execute,
                    "Exact <Z_i> of every qubit as a tensor of n_qubits values.")
            .method("vector_jacobian_product", rt::sig<VjpArgs>({Arg("circuit"), Arg("binding"), Arg("grad_output")}),
                    vector_jacobian_product, "{name: sum_i grad_output[i] d<Z_i>/d name}, by one adjoint sweep.");
        cb.build();
    }
}
