// super(cls, obj) for the layer overrides (PyTorch and Keras) that first call
// their base class's method.
#pragma once
#include <lumora/runtime/runtime.hpp>

namespace lumora::frameworks {
namespace nb = nanobind;

inline nb::object super_of(nb::handle cls, nb::handle obj) {
    return rt::vcall(nb::handle((PyObject *) &PySuper_Type), {cls.ptr(), obj.ptr()});
}

} // namespace lumora::frameworks
