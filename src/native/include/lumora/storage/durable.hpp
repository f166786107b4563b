// Durable file operations for the storage modules: flushing files, directories
// and whole trees to the disk, and rename, done with the GIL released and failures raised
// as the interpreter's OSError with the path. A writer thread may still wait here when the
// interpreter exits: the GIL goes through rt::ReleasedGil, which never takes it back then.
#pragma once
#include <lumora/runtime/errors.hpp>
#include <lumora/runtime/safety.hpp>

#include <lumora/storage/platform.hpp>

#include <cerrno>
#include <string>
#include <system_error>

namespace lumora::storage {
namespace nb = nanobind;

// The file-system bytes of any path-like (os.fsencode), so non-UTF-8 names work.
inline std::string fs_bytes(nb::handle path) {
    nb::object b = lumora::rt::steal_or_throw(PyOS_FSPath(path.ptr()));
    PyObject *enc = nullptr;
    if (!PyUnicode_FSConverter(b.ptr(), &enc)) throw nb::python_error();
    nb::object bytes = nb::steal(enc);
    return std::string(PyBytes_AS_STRING(enc), (size_t) PyBytes_GET_SIZE(enc));
}

// The str of file-system bytes (os.fsdecode), the inverse of fs_bytes.
inline nb::object fs_text(const std::string &bytes) {
    return lumora::rt::steal_or_throw(PyUnicode_DecodeFSDefaultAndSize(bytes.data(), (Py_ssize_t) bytes.size()));
}

[[noreturn]] inline void raise_os_error(std::error_code err, const std::string &path) {
    nb::object name = nb::steal(PyUnicode_DecodeFSDefaultAndSize(path.data(), (Py_ssize_t) path.size()));
    if (!name.is_valid()) throw nb::python_error();
#ifdef _WIN32
    // Win32 codes go through Python's own mapping so OSError gets both errno and winerror.
    if (err.category() == std::system_category()) {
        PyErr_SetExcFromWindowsErrWithFilenameObject(PyExc_OSError, err.value(), name.ptr());
        throw nb::python_error();
    }
#endif
    errno = err.value();
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
    throw nb::python_error();
}

inline void flush_path(const std::string &path) {
    std::error_code err;
    {
        lumora::rt::ReleasedGil nogil;
        err = platform::sync_file(path);
    }
    if (err) raise_os_error(err, path);
}

// Flushes every file and directory below (and including) a directory.
inline void flush_tree(const std::string &root) {
    std::error_code err;
    std::string failed;
    {
        lumora::rt::ReleasedGil nogil;
        err = platform::sync_tree(root, failed);
    }
    if (err) raise_os_error(err, failed);
}

// Starts writing back the files below a directory without waiting, so the disk
// works while the caller produces more data; a later flush_tree waits for the rest.
inline void start_writeback(const std::string &root) {
    lumora::rt::ReleasedGil nogil;
    platform::start_writeback(root);
}

// Rename, then a flush of the directory holding the new name so the rename is durable.
inline void rename_durable(const std::string &from, const std::string &to) {
    std::error_code err;
    std::string failed = from;
    {
        lumora::rt::ReleasedGil nogil;
        if (!(err = platform::rename(from, to))) {
            failed = platform::parent_dir(to);
            err = platform::sync_file(failed);
        }
    }
    if (err) raise_os_error(err, failed);
}

inline bool path_exists(const std::string &path) { return platform::exists(path); }

} // namespace lumora::storage
