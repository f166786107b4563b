// Glue the local simulator backends (Lightning, qsim) share: the interface's
// method table, parameter binding, batches and the sampled result.
#pragma once
#include <lumora/backends/interface.hpp>
#include <lumora/runtime/runtime.hpp>
#include <lumora/sampling/counts_py.hpp>

#include <algorithm>

namespace lumora::backends {
namespace nb = nanobind;

// The argument positions of the simulator methods below.
LUMORA_ARGS(ExecuteArgs, self, circuit, shots, parameters);
LUMORA_ARGS(BatchArgs, self, circuits, shots, parameters);
LUMORA_ARGS(StateArgs, self, circuit);
LUMORA_ARGS(ExpectationArgs, self, circuit, observable, parameters);

// The circuit with `parameters` bound, or the circuit itself when there are none.
inline nb::object bound_circuit(nb::handle circuit, nb::handle parameters) {
    if (!parameters.is_none() && PyDict_GET_SIZE(parameters.ptr()) > 0)
        return circuit.attr("bind_parameters")(parameters);
    return nb::borrow(circuit);
}

// self.execute(circuit, shots, parameters) for each circuit, paired with its
// parameters (the shorter list wins). Both lists are snapshotted first, so an
// overridden execute that mutates them cannot shift the walk.
inline nb::object execute_each(rt::Args &a) {
    static rt::Immortal execute;
    if (!execute) rt::intern(execute, "execute");
    nb::handle self = a.self(), circuits = a[BatchArgs::circuits], shots = a[BatchArgs::shots],
               parameters = a[BatchArgs::parameters];
    nb::object cs = rt::steal_or_throw(PySequence_Tuple(circuits.ptr()));
    nb::object ps = parameters.is_none() ? nb::object() : rt::steal_or_throw(PySequence_Tuple(parameters.ptr()));
    Py_ssize_t n = PyTuple_GET_SIZE(cs.ptr());
    if (ps.is_valid()) n = std::min(n, PyTuple_GET_SIZE(ps.ptr()));
    static PyObject *kw = rt::kwnames({"shots", "parameters"});
    nb::list results;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *p = ps.is_valid() ? PyTuple_GET_ITEM(ps.ptr(), i) : Py_None;
        results.append(rt::call_method(self, execute, {PyTuple_GET_ITEM(cs.ptr(), i), shots.ptr(), p}, kw));
    }
    return results;
}

// ExecutionResult of a run's 0/1 sample matrix: counts and probabilities over
// ascending bitstrings, the samples themselves and the backend's metadata.
inline nb::object sampled_result(const Interface &api, nb::handle samples, double shots, nb::handle metadata) {
    using namespace nb::literals;
    lumora::sampling::CountDicts d = lumora::sampling::count_samples(samples, shots);
    return api.execution_result.get()("samples"_a = samples, "counts"_a = d.counts, "probabilities"_a = d.probabilities,
                                      "metadata"_a = metadata);
}

// What differs between the simulators' method tables.
struct SimulatorMethods {
    rt::Body execute, get_state_vector, compute_expectation, close;
    const char *execute_doc, *state_vector_doc, *expectation_doc, *reset_doc;
};

// The interface's run methods, in the order both simulators define them:
// execute, execute_batch, get_state_vector, compute_expectation, reset, close.
inline void add_simulator_methods(rt::ClassBuilder &cb, SimulatorMethods m) {
    using rt::Arg;
    using rt::Kind;
    cb.method("execute",
              rt::sig<ExecuteArgs>({Arg("circuit").like(rt::circuit_protocol), Arg("shots", Kind::Int).def(1000),
                                    Arg("parameters", Kind::Dict).none()}),
              std::move(m.execute), m.execute_doc)
        .method("execute_batch",
                rt::sig<BatchArgs>({Arg("circuits", Kind::List), Arg("shots", Kind::Int).def(1000),
                                    Arg("parameters", Kind::List).none()}),
                execute_each, "Run circuits one after another (paired with parameters; the shorter list wins).")
        .method("get_state_vector", rt::sig<StateArgs>({Arg("circuit").like(rt::circuit_protocol)}),
                std::move(m.get_state_vector), m.state_vector_doc)
        .method("compute_expectation",
                rt::sig<ExpectationArgs>({Arg("circuit").like(rt::circuit_protocol), Arg("observable"),
                                          Arg("parameters", Kind::Dict).none()}),
                std::move(m.compute_expectation), m.expectation_doc)
        .method(
            "reset", {}, [](rt::Args &) { return nb::none(); }, m.reset_doc)
        .method("close", {}, std::move(m.close), "Mark the backend closed.");
}

} // namespace lumora::backends
