/*
 * Guards the loading of an extension module: module_guard decides whether it may load, and
 * module_exec runs its body and turns C++ exceptions into Python errors.
 */
#include <lumora/runtime/errors.hpp>
#include <lumora/runtime/module.hpp>
#include <lumora/runtime/safety.hpp>

namespace lumora::rt {

bool module_guard(const char *name, bool &initialised, long long &interpreter_id) {
    long long current = (long long) PyInterpreterState_GetID(PyInterpreterState_Get());
    // -1 means that no interpreter is recorded yet: the first call stores its own ID, and later
    // calls must match it.
    if (interpreter_id == -1) {
        interpreter_id = current;
    } else if (interpreter_id != current) {
        PyErr_SetString(PyExc_ImportError, "Interpreter change detected - this module can only be loaded into one "
                                           "interpreter per process.");
        return false;
    }
    if (initialised) {
        PyErr_Format(PyExc_RuntimeError, "Module '%s' has already been imported. Re-initialisation is not supported.",
                     name);
        return false;
    }
    return true;
}

int module_exec(PyObject *m, void (*body)(nb::module_)) {
    try {
        // Comes before body so that the exit callback is in place by the time the module's own
        // code runs.
        install_exit_guard();
        body(nb::borrow<nb::module_>(m));
        return 0;
    } catch (...) {
        set_python_error(std::current_exception());
        return -1;
    }
}

} // namespace lumora::rt
