// Module definition with the library's initialisation guard: a module is
// initialised once per process, and only in one interpreter.
//
//   LUMORA_MODULE(weavex, m) { ... build the module body on m ... }
#pragma once
#include <nanobind/nanobind.h>

// LUMORA_MODULE repeats the module set-up of nanobind's NB_MODULE (nb_module_init,
// nb_backend_init, module_new), whose internals change between minor versions.
// Moving to another nanobind: CONTRIBUTING, "Moving to another nanobind".
#if NB_VERSION_MAJOR != 3 || NB_VERSION_MINOR != 1
#error "lumora's module set-up is written against nanobind 3.1"
#endif

namespace lumora::rt {
namespace nb = nanobind;

// Returns false (with ImportError/RuntimeError set) when `name` was already
// initialised in this process or the interpreter changed.
bool module_guard(const char *name, bool &initialised, long long &interpreter_id);
// Runs the body, turning C++ exceptions into the Python error indicator.
int module_exec(PyObject *m, void (*body)(nb::module_));

} // namespace lumora::rt

#define LUMORA_MODULE(name, variable)                                                                                  \
    static void lumora_##name##_body(nanobind::module_);                                                               \
    static int lumora_##name##_exec(PyObject *m) {                                                                     \
        static bool initialised = false;                                                                               \
        static long long interpreter_id = -1;                                                                          \
        if (!::lumora::rt::module_guard(#name, initialised, interpreter_id)) return -1;                                \
        nanobind::detail::internals = NB_CALL(nb_module_init)(NB_DOMAIN_STR, m);                                       \
        if (!nanobind::detail::internals) return -1;                                                                   \
        int rc = ::lumora::rt::module_exec(m, lumora_##name##_body);                                                   \
        if (rc == 0) initialised = true;                                                                               \
        return rc;                                                                                                     \
    }                                                                                                                  \
    static PyObject *lumora_##name##_def = nullptr;                                                                    \
    extern "C" [[maybe_unused]] NB_EXPORT PyObject *PyInit_##name(void);                                               \
    extern "C" PyObject *PyInit_##name(void) {                                                                         \
        nanobind::detail::init_singletons();                                                                           \
        if (!nanobind::detail::nb_backend_init(#name)) return nullptr;                                                 \
        if (!lumora_##name##_def)                                                                                      \
            lumora_##name##_def =                                                                                      \
                NB_CALL(module_new)(#name, nullptr, (void *) lumora_##name##_exec, NB_ABI_MINOR_TAG);                  \
        return lumora_##name##_def;                                                                                    \
    }                                                                                                                  \
    void lumora_##name##_body(nanobind::module_ variable)
