// What the two quantum-layer modules (tessel, tessel_v2) share: the layer
// circuit (optional data packing, `depth` blocks of rotations and entanglement
// through the layer's own, overridable methods, an optional Hadamard read-out
// basis and a final measurement of every qubit), the forward pass that runs it,
// the walk over a result's counts and the frozen-parameter set.
//
// `N` is the calling module's LUMORA_NAMES; the names each helper reads are
// listed above it.
#pragma once
#include <lumora/runtime/runtime.hpp>
#include <lumora/runtime/safety.hpp>

#include <string>
#include <vector>

namespace lumora::ml {
namespace nb = nanobind;

// The interface's classes, numpy and the module's logger, as the layer modules export them.
inline nb::object export_layer_names(nb::module_ m, const char *logger_name) {
    nb::object iface = rt::import("lumora.backends.quantum_backend_interface");
    for (const char *name : {"CircuitBuilder", "ExecutionResult", "GateType", "QuantumBackend", "QuantumCircuit"})
        m.attr(name) = iface.attr(name);
    m.attr("np") = rt::numpy();
    m.attr("logger") = rt::import("logging").attr("getLogger")(logger_name);
    return iface.attr("CircuitBuilder");
}

// self.<name> as an int / str, the attribute's name in the error.
inline long long attr_int(nb::handle self, const rt::Immortal &name) {
    return rt::as_int(rt::getattr(self, name), nb::cast<std::string>(nb::handle(name.get())));
}
inline std::string attr_text(nb::handle self, const rt::Immortal &name) {
    return rt::as_text(rt::getattr(self, name), nb::cast<std::string>(nb::handle(name.get())));
}

// builder.<gate>(q, angle)
inline void rotate(nb::handle builder, const rt::Immortal &gate, long long q, nb::handle angle) {
    nb::object qo = nb::int_(q);
    rt::call_method(builder, gate, {qo.ptr(), angle.ptr()});
}

// builder.<cnot>(c, t)
inline void add_cnot(nb::handle builder, const rt::Immortal &cnot, long long c, long long t) {
    nb::object co = nb::int_(c), to = nb::int_(t);
    rt::call_method(builder, cnot, {co.ptr(), to.ptr()});
}

// CNOTs of the "linear", "circular" and "full" patterns on n qubits; false
// (nothing added) for any other pattern.
inline bool cnot_pattern(nb::handle builder, const rt::Immortal &cnot, const std::string &pattern, long long n) {
    if (pattern == "linear" || pattern == "circular") {
        for (long long i = 0; i + 1 < n; ++i) add_cnot(builder, cnot, i, i + 1);
        // One qubit has no pair to close the ring with.
        if (pattern == "circular" && n > 1) add_cnot(builder, cnot, n - 1, 0);
        return true;
    }
    if (pattern == "full") {
        for (long long i = 0; i < n; ++i)
            for (long long j = i + 1; j < n; ++j) add_cnot(builder, cnot, i, j);
        return true;
    }
    return false;
}

// The built circuit; `data` is None or the values to pack.
// Names: n_qubits, depth, measurement_basis, _add_packstage, _add_rotation_layer,
// _add_entanglement_layer, h, measure_all, build.
template <class Names>
nb::object build_layer_circuit(nb::handle self, nb::handle data, nb::handle builder_cls, const Names &N) {
    nb::object n_obj = rt::getattr(self, N.n_qubits);
    long long n = rt::as_int(n_obj, "n_qubits");
    long long depth = attr_int(self, N.depth);
    nb::object builder = rt::call1(builder_cls, n_obj);
    if (!data.is_none()) rt::call_method(self, N._add_packstage, {builder.ptr(), data.ptr()});
    nb::object idx = nb::int_(0);
    for (long long b = 0; b < depth; ++b) {
        idx = rt::call_method(self, N._add_rotation_layer, {builder.ptr(), idx.ptr()});
        rt::call_method(self, N._add_entanglement_layer, {builder.ptr()});
    }
    if (attr_text(self, N.measurement_basis) == "hadamard")
        for (long long q = 0; q < n; ++q) {
            nb::object qo = nb::int_(q);
            rt::call_method(builder, N.h, {qo.ptr()});
        }
    rt::call_method(builder, N.measure_all);
    return rt::call_method(builder, N.build);
}

// backend.<execute_circuit>(circuit, shots=shots): the pending run.
template <class Names> nb::object start_run(nb::handle backend, nb::handle circuit, nb::handle shots, const Names &N) {
    static PyObject *shots_kw = rt::kwnames({"shots"}); // kept for the process lifetime
    return rt::call_method(backend, N.execute_circuit, {circuit.ptr(), shots.ptr()}, shots_kw);
}

// self.build_circuit(x), run on self.backend, read out by self._process_measurements.
// Names: build_circuit, backend, execute_circuit, _process_measurements.
template <class Names> rt::Coro forward_layer(nb::object self, nb::object x, nb::object shots, const Names &N) {
    nb::object circuit = rt::call_method(self, N.build_circuit, {x.ptr()});
    nb::object pending = start_run(rt::getattr(self, N.backend), circuit, shots, N);
    nb::object result = co_await pending;
    co_return rt::call_method(self, N._process_measurements, {result.ptr()});
}

// fn(outcome, count, total) for each item of result.counts (a snapshot: the
// items may run Python code), total being result.total_shots; returns total.
// Names: counts, total_shots, items.
template <class Names, class F> nb::object for_each_count(nb::handle result, const Names &N, F &&fn) {
    nb::object counts = rt::getattr(result, N.counts);
    nb::object total = rt::getattr(result, N.total_shots);
    nb::object items = rt::call_method(counts, N.items);
    size_t step = 0;
    for (const nb::object &pair : rt::seq_items(items)) {
        rt::check_signals_every(step++);
        nb::object key = rt::steal_or_throw(PySequence_GetItem(pair.ptr(), 0));
        nb::object count = rt::steal_or_throw(PySequence_GetItem(pair.ptr(), 1));
        fn(key, count, total);
    }
    return total;
}

// self._frozen_params.add(i) for each index; returns how many were given.
// Names: _frozen_params.
template <class Names> size_t freeze(nb::handle self, nb::handle indices, const Names &N) {
    nb::object add = rt::getattr(self, N._frozen_params).attr("add");
    std::vector<nb::object> items = rt::seq_items(indices);
    for (const nb::object &i : items) rt::call1(add, i);
    return items.size();
}

} // namespace lumora::ml
