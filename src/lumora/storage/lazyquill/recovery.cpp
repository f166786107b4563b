// Recovery: an interrupted write cut back when the turn is taken (at start,
// and by recover_metrics_file), and a file that does not read moved aside,
// never deleted, so writing can go on.
#include <lumora/runtime/safety.hpp>
#include <lumora/storage/durable.hpp>

#include "common.hpp"

namespace lumora::lazyquill {

using namespace nb::literals;

void move_aside(const Target &target, const nb::python_error &e) {
    std::string aside;
    for (long n = 1;; ++n) {
        aside = target.bytes + ".unreadable-" + std::to_string(n);
        if (!st::path_exists(aside)) break;
    }
    st::rename_durable(target.bytes, aside);
    S.print.warning("Unreadable metrics file moved aside (" + exc_text(e) + "): " + rt::str(st::fs_text(aside)));
}

void said_cut(const Target &target, int64_t cut) {
    if (cut > 0)
        S.print.warning("Metrics file cut back to its last complete write (" + std::to_string(cut) +
                        " bytes of an interrupted write removed): " + target.text());
}

namespace {

// pyarrow reads the whole file, a row group at a time; the error when it does not.
std::string read_through(const Target &target) {
    try {
        Closer reader;
        reader.obj = S.pq.get().attr("ParquetFile")(target.path);
        const Py_ssize_t n = nb::cast<Py_ssize_t>(reader.obj.attr("metadata").attr("num_row_groups"));
        for (Py_ssize_t i = 0; i < n; ++i) reader.obj.attr("read_row_group")(i, "use_threads"_a = false);
        return {};
    } catch (nb::python_error &e) {
        if (!unreadable(e)) throw;
        return exc_text(e);
    }
}

int64_t recover_path(nb::handle path) {
    const Target target = Target::of(path);
    // Nothing is made for a path that names no file, not even the lock file.
    std::error_code err;
    size_t size = 0;
    bool missing = false;
    {
        rt::ReleasedGil nogil;
        err = plat::file_size(target.bytes, size, missing);
        if (!err && missing) err = std::make_error_code(std::errc::no_such_file_or_directory);
        if (!err && plat::is_directory(target.bytes)) err = std::make_error_code(std::errc::is_a_directory);
    }
    if (err == std::errc::invalid_argument) err = std::make_error_code(std::errc::is_a_directory);
    if (err) st::raise_os_error(err, target.bytes);
    // Taking the writers' turn cuts an interrupted write recorded for the file.
    const int64_t cut = FileTurn(target).cut;
    // An empty file holds no rows, as the writer takes it (a claim left behind, or a user's).
    {
        rt::ReleasedGil nogil;
        err = plat::file_size(target.bytes, size, missing);
    }
    if (!err && !missing && size == 0) return cut;
    const std::string why = read_through(target);
    if (why.empty()) return cut;
    PyErr_Format(PyExc_ValueError,
                 "%U does not read as Parquet (%s), and no interrupted write of this library is recorded for it: "
                 "it is left as it is",
                 nb::str(target.path).ptr(), why.c_str());
    throw nb::python_error();
}

LUMORA_ARGS(RecoverArgs, path);
nb::object recover_file(rt::Args &a) {
    nb::handle path = a[RecoverArgs::path];
    nb::object fs = rt::steal_or_throw(PyOS_FSPath(path.ptr()));
    return nb::int_(recover_path(fs));
}

} // namespace

void define_recovery(nb::handle m) {
    rt::def(m, "recover_metrics_file", rt::sig<RecoverArgs>({rt::Arg("path")}), recover_file,
            "Cut off what a writer killed during a flush left at the end of a metrics file.\n\n"
            "Takes the writers' lock, so it is safe beside running writers. Only the bytes of a\n"
            "write that a writer recorded before it began are ever cut; a file that reads is left\n"
            "as it is.\n\n"
            "Args:\n"
            "    path: The metrics file\n\n"
            "Returns:\n"
            "    The number of bytes removed, for a file that pyarrow then reads whole (0 when\n"
            "    nothing was cut)\n\n"
            "Raises:\n"
            "    ValueError: The file does not read (what pyarrow says is in the message) and no\n"
            "        interrupted write is recorded for it; it is left as it is\n"
            "    FileNotFoundError: There is no file at the path (nothing is created)\n"
            "    OSError: The file cannot be read or changed");
}

} // namespace lumora::lazyquill
