// Small helpers of the TensorFlow/Keras bindings (lumora.tensorflow.*).
#pragma once
#include <lumora/frameworks/super.hpp>
#include <lumora/runtime/runtime.hpp>

#include <initializer_list>

namespace lumora::frameworks {
namespace nb = nanobind;

// AutoGraph tries to rewrite every function called inside a tf.function and
// warns about native ones it cannot read; the marker that
// tf.autograph.experimental.do_not_convert sets makes it call them as they are.
inline void opaque_to_autograph(nb::handle func) { nb::setattr(func, "autograph_info__", nb::frozenset()); }
inline void opaque_to_autograph(nb::handle owner, std::initializer_list<const char *> names) {
    nb::object ns = owner.attr("__dict__");
    for (const char *name : names) opaque_to_autograph(ns[name]);
}

// tf.cast of a caller's list or tuple: TensorFlow aborts the process when an
// element's __len__ lies, so nested Python sequences go through numpy, which
// raises instead; tensors, variables and arrays pass as they are.
inline nb::object cast_float32(nb::handle tf, nb::handle x) {
    nb::object f32 = tf.attr("float32");
    if (PyList_Check(x.ptr()) || PyTuple_Check(x.ptr())) {
        nb::object arr = rt::numpy().attr("asarray")(x, nb::arg("dtype") = rt::numpy().attr("float32"));
        return tf.attr("cast")(arr, f32);
    }
    return tf.attr("cast")(x, f32);
}

} // namespace lumora::frameworks
