// Durable file operations for the storage modules: fsync of files, directories
// and whole trees, and rename, done with the GIL released and failures raised
// as the interpreter's OSError with the path.
#pragma once
#include <lumora/runtime/errors.hpp>

#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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

[[noreturn]] inline void raise_os_error(int err, const std::string &path) {
    errno = err;
    nb::object name = nb::steal(PyUnicode_DecodeFSDefaultAndSize(path.data(), (Py_ssize_t) path.size()));
    if (!name.is_valid()) throw nb::python_error();
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
    throw nb::python_error();
}

// fsync of one file or directory; returns 0 or the errno.
inline int fsync_one(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    int rc = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    // Some file systems refuse fsync on directories; that is no failure of ours.
    if (rc == EINVAL || rc == EBADF) rc = 0;
    return rc;
}

inline void fsync_path(const std::string &path) {
    int err;
    {
        nb::gil_scoped_release nogil;
        err = fsync_one(path);
    }
    if (err) raise_os_error(err, path);
}

inline std::string parent_dir(const std::string &path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// fsync of every file and directory below (and including) a directory.
inline void fsync_tree(const std::string &root) {
    int err = 0;
    std::string failed;
    {
        nb::gil_scoped_release nogil;
        std::vector<std::string> todo{root};
        while (!todo.empty() && !err) {
            std::string dir = std::move(todo.back());
            todo.pop_back();
            DIR *d = ::opendir(dir.c_str());
            if (!d) {
                err = errno;
                failed = dir;
                break;
            }
            while (dirent *e = ::readdir(d)) {
                std::string name = e->d_name;
                if (name == "." || name == "..") continue;
                std::string p = dir + "/" + name;
                struct stat st;
                if (::lstat(p.c_str(), &st) != 0) {
                    err = errno;
                    failed = p;
                    break;
                }
                if (S_ISDIR(st.st_mode)) todo.push_back(p);
                else if (S_ISREG(st.st_mode) && (err = fsync_one(p))) {
                    failed = p;
                    break;
                }
            }
            ::closedir(d);
            if (!err && (err = fsync_one(dir))) failed = dir;
        }
    }
    if (err) raise_os_error(err, failed);
}

// Starts writing back the files below a directory without waiting, so the disk
// works while the caller produces more data; a later fsync_tree waits for the rest.
inline void start_writeback(const std::string &root) {
    nb::gil_scoped_release nogil;
    std::vector<std::string> todo{root};
    while (!todo.empty()) {
        std::string dir = std::move(todo.back());
        todo.pop_back();
        DIR *d = ::opendir(dir.c_str());
        if (!d) continue;
        while (dirent *e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            std::string p = dir + "/" + name;
            struct stat st;
            if (::lstat(p.c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                todo.push_back(p);
            } else if (S_ISREG(st.st_mode)) {
                int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0) continue;
#ifdef SYNC_FILE_RANGE_WRITE
                ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
                ::close(fd);
            }
        }
        ::closedir(d);
    }
}

// rename(2), then fsync of the directory holding the new name so the rename is durable.
inline void rename_durable(const std::string &from, const std::string &to) {
    int err = 0;
    std::string failed = from;
    {
        nb::gil_scoped_release nogil;
        if (::rename(from.c_str(), to.c_str()) != 0) err = errno;
        else if ((err = fsync_one(parent_dir(to)))) failed = parent_dir(to);
    }
    if (err) raise_os_error(err, failed);
}

inline bool path_exists(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

} // namespace lumora::storage
