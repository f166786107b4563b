// The layer circuit the two quantum-layer modules (tessel, tessel_v2) build:
// optional data packing, `depth` blocks of rotations and entanglement through
// the layer's own (overridable) methods, an optional Hadamard read-out basis
// and a final measurement of every qubit.
#pragma once
#include <lumora/runtime/runtime.hpp>

#include <string>

namespace lumora::ml {
namespace nb = nanobind;

// self.<name> as an int / str, the attribute's name in the error.
inline long long attr_int(nb::handle self, const rt::Immortal &name) {
    return rt::as_int(rt::getattr(self, name), nb::cast<std::string>(nb::handle(name.get())));
}
inline std::string attr_text(nb::handle self, const rt::Immortal &name) {
    return rt::as_text(rt::getattr(self, name), nb::cast<std::string>(nb::handle(name.get())));
}

// CNOTs of the "linear", "circular" and "full" patterns on n qubits through
// builder.<cnot>(c, t); false (nothing added) for any other pattern.
inline bool cnot_pattern(nb::handle builder, const rt::Immortal &cnot, const std::string &pattern, long long n) {
    auto add = [&](long long c, long long t) {
        nb::object co = nb::int_(c), to = nb::int_(t);
        rt::call_method(builder, cnot, {co.ptr(), to.ptr()});
    };
    if (pattern == "linear" || pattern == "circular") {
        for (long long i = 0; i + 1 < n; ++i) add(i, i + 1);
        // One qubit has no pair to close the ring with.
        if (pattern == "circular" && n > 1) add(n - 1, 0);
        return true;
    }
    if (pattern == "full") {
        for (long long i = 0; i < n; ++i)
            for (long long j = i + 1; j < n; ++j) add(i, j);
        return true;
    }
    return false;
}

struct LayerNames {
    const rt::Immortal &builder_cls, &n_qubits, &depth, &measurement_basis, &add_packstage, &add_rotation,
        &add_entanglement, &h, &measure_all, &build;
};

// The built circuit; `data` is None or the values to pack.
inline nb::object build_layer_circuit(nb::handle self, nb::handle data, const LayerNames &N) {
    nb::object n_obj = rt::getattr(self, N.n_qubits);
    long long n = rt::as_int(n_obj, "n_qubits");
    long long depth = attr_int(self, N.depth);
    nb::object builder = rt::call1(N.builder_cls.get(), n_obj);
    if (!data.is_none()) rt::call_method(self, N.add_packstage, {builder.ptr(), data.ptr()});
    nb::object idx = nb::int_(0);
    for (long long b = 0; b < depth; ++b) {
        idx = rt::call_method(self, N.add_rotation, {builder.ptr(), idx.ptr()});
        rt::call_method(self, N.add_entanglement, {builder.ptr()});
    }
    if (attr_text(self, N.measurement_basis) == "hadamard")
        for (long long q = 0; q < n; ++q) {
            nb::object qo = nb::int_(q);
            rt::call_method(builder, N.h, {qo.ptr()});
        }
    rt::call_method(builder, N.measure_all);
    return rt::call_method(builder, N.build);
}

} // namespace lumora::ml
