// Small Python-facing helpers shared by the training-metrics modules.
#pragma once
#include <lumora/runtime/runtime.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace lumora::ml {
namespace nb = nanobind;

// Every item of an iterable as a double (float(x) for numbers; TypeError otherwise).
inline std::vector<double> doubles_of(nb::handle seq) {
    nb::object list = rt::snapshot(seq);
    Py_ssize_t n = PyList_GET_SIZE(list.ptr());
    std::vector<double> out;
    out.reserve((size_t) n);
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(rt::to_double(PyList_GET_ITEM(list.ptr(), i)));
    return out;
}

inline void list_append(nb::handle list, nb::handle item) {
    if (PyList_CheckExact(list.ptr())) rt::check(PyList_Append(list.ptr(), item.ptr()) == 0);
    else rt::steal_or_throw(PyObject_CallMethod(list.ptr(), "append", "O", item.ptr()));
}

// format(x, ".Ne") as the interpreter writes it.
inline std::string sci(double x, int digits) {
    char *s = PyOS_double_to_string(x, 'e', digits, 0, nullptr);
    if (!s) throw nb::python_error();
    std::string r(s);
    PyMem_Free(s);
    return r;
}

// A C-contiguous float64 view of a numpy array, held for the view's lifetime.
class GradientBuffer {
public:
    explicit GradientBuffer(nb::handle arr) {
        rt::check(PyObject_GetBuffer(arr.ptr(), &v_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) == 0);
        ok_ = true;
        if (v_.itemsize != 8 || !v_.format || std::string(v_.format) != "d")
            rt::raise_type_error("gradient buffer is not float64");
    }
    ~GradientBuffer() {
        if (ok_) PyBuffer_Release(&v_);
    }
    GradientBuffer(const GradientBuffer &) = delete;
    GradientBuffer &operator=(const GradientBuffer &) = delete;
    const double *data() const { return static_cast<const double *>(v_.buf); }
    size_t size() const { return (size_t) (v_.len / 8); }

private:
    Py_buffer v_{};
    bool ok_ = false;
};

} // namespace lumora::ml
