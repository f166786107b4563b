// One write into a held turn: the batch's rows appended as new row groups past
// the end of the file, ended by a new footer, so a flush's cost does not grow
// with the file and no byte of the complete file before it changes: readers
// that opened it keep reading, and an interruption leaves bytes no footer
// points at, which the next writer cuts off exactly, by the write record
// (metrics_file.hpp). Short row groups this library appended are merged into
// full ones as they gather, which bounds the footer; the space they leave is
// reclaimed once it outweighs the data (reclaim.cpp).
#include <lumora/runtime/safety.hpp>
#include <lumora/storage/reclaim.hpp>

#include "common.hpp"

#include <climits>

namespace lumora::lazyquill {

using namespace nb::literals;

constexpr int kGzipLevel = 1;
constexpr size_t kMaxTail = 32; // row groups shorter than kShortRows at the end before a merge
// Row groups of at least half the full length are left as they are: merging
// them again would encode every row of a writer that flushes such batches twice.
constexpr int64_t kShortRows = kRowGroupRows / 2;
// Nor are those of this many bytes, whatever their rows: a merge reads and
// encodes its whole tail while writers wait, so with wide rows the tail's
// merged group would otherwise be encoded again and again up to kShortRows.
constexpr int64_t kShortBytes = 1 << 20;
// Footer bytes of the short row groups before a merge, whatever their number:
// every flush writes them again, and a merge reads their column chunks one by one.
constexpr int64_t kTailFooter = 256 << 10;
constexpr int64_t kMergeBytes = 64 << 20; // a longer tail of short row groups is left as it is
constexpr int64_t kMaxGroupFactor = 256;  // row groups at most this many times kRowGroupRows

// pyarrow's gzip default is level 9: 15x slower than level 1 for a file 1% smaller.
// No dictionary pages: Arrow's dictionary encoder is where an unchecked failed
// allocation crashes, and gzip already folds the repeated values.
nb::object open_writer(nb::handle where, nb::handle schema) {
    return S.pq.get().attr("ParquetWriter")(where, schema, "compression"_a = "gzip", "compression_level"_a = kGzipLevel,
                                            "use_dictionary"_a = false);
}

namespace {

// The table as a Parquet file in memory, in row groups of kRowGroupRows.
std::string encode(nb::handle table, nb::handle schema) {
    nb::object sink = S.pa.get().attr("BufferOutputStream")();
    Closer writer;
    writer.obj = open_writer(sink, schema);
    writer.obj.attr("write_table")(table, "row_group_size"_a = kRowGroupRows);
    nb::object w = std::move(writer.obj);
    w.attr("close")();
    nb::object buf = sink.attr("getvalue")();
    Py_buffer view;
    if (PyObject_GetBuffer(buf.ptr(), &view, PyBUF_SIMPLE) != 0) throw nb::python_error();
    std::string out((const char *) view.buf, (size_t) view.len);
    PyBuffer_Release(&view);
    return out;
}

// The file's footer, read through the turn's open file. False when it has
// none this writer can extend in place: a file that does not end in a footer
// is left to the rewrite, which reads it through pyarrow or moves it aside
// whole; it is never cut here (an interrupted write of ours was cut when the
// turn was taken).
bool load(FileTurn &turn, mf::Footer &L) {
    plat::File &f = turn.file;
    const int64_t size = io(turn.path, [&] { return mf::size_of(f); });
    if (size < 12) return false;
    try {
        const std::string head = io(turn.path, [&] {
            rt::ReleasedGil nogil;
            return mf::read_exact(f, 0, 4);
        });
        if (head != std::string(pf::kMagic, 4)) return false;
        const int64_t cap = footer_cap();
        L = io(turn.path, [&] {
            rt::ReleasedGil nogil;
            return mf::footer_at(f, size, cap);
        });
        return true;
    } catch (pf::Bad &) {
        return false;
    }
}

// Tests set _before_sync to a callable run after an append's bytes are written
// and before their fsync (to fail it, or to kill the process there).
bool sync_hooked() {
    nb::handle m = S.module.get();
    return nb::hasattr(m, "_before_sync") && !m.attr("_before_sync").is_none();
}
std::error_code hooked_sync(plat::File &f) {
    {
        nb::gil_scoped_acquire gil;
        try {
            S.module.get().attr("_before_sync")();
        } catch (nb::python_error &e) {
            nb::object no = nb::getattr(e.value(), "errno", nb::none());
            const int v = PyLong_Check(no.ptr()) ? (int) PyLong_AsLong(no.ptr()) : EIO;
            return std::error_code(v > 0 ? v : EIO, std::generic_category());
        }
    }
    return f.sync();
}

// Short row groups this library appended at the end are merged with the
// batch once they hold a full group's rows or there are kMaxTail of them, so
// the footer stays small; row groups of other writers stay as they are.
// Returns the first group kept out of the merge (all of them: no merge).
size_t merge_from(const mf::Footer &L, int64_t batch_rows) {
    const std::vector<pf::Group> &groups = L.meta.groups;
    const size_t own = L.own_groups_from();
    size_t keep = groups.size();
    int64_t tail_rows = 0, tail_bytes = 0, tail_footer = 0;
    while (keep > own && groups[keep - 1].rows < kShortRows) {
        int64_t bytes = 0;
        for (const pf::Range &r : groups[keep - 1].ranges) bytes += r.hi - r.lo;
        if (bytes >= kShortBytes) break;
        tail_rows += groups[--keep].rows;
        tail_bytes += bytes;
        tail_footer += (int64_t) groups[keep].bytes.size();
    }
    const size_t tail = groups.size() - keep;
    if (tail == 0 || tail_bytes > kMergeBytes ||
        (tail_rows + batch_rows < kRowGroupRows && tail < kMaxTail && tail_footer < kTailFooter))
        return groups.size();
    return keep;
}

Outcome needs_rewrite(int64_t group_rows = kRowGroupRows) { return Outcome{Outcome::NeedsRewrite, group_rows}; }

Outcome append_rows(nb::handle self, FileTurn &turn, nb::handle batch, Stage &stage) {
    using namespace pf;
    stage = Stage::Read;
    // A file we may not write (but may replace) is rewritten, as it always was.
    if (!turn.writable) return needs_rewrite();
    const Target &target = turn.target;
    mf::Footer L;
    if (!load(turn, L)) return needs_rewrite();
    verify(self, target, L.meta);
    nb::object schema = file_schema(L.meta);

    stage = Stage::Convert;
    nb::object table = fitted(batch, schema);
    if (!rt::truthy(unified(schema, table.attr("schema")).attr("equals")(schema))) return needs_rewrite();
    table = conform(table, schema);

    const std::vector<Group> &groups = L.meta.groups;
    const size_t keep = merge_from(L, nb::cast<int64_t>(table.attr("num_rows")));
    const bool merged = keep < groups.size();
    if (merged) {
        stage = Stage::Read;
        Closer source;
        source.obj = S.pq.get().attr("ParquetFile")(target.path);
        nb::list which;
        for (size_t i = keep; i < groups.size(); ++i) which.append(nb::int_(i));
        nb::object old = source.obj.attr("read_row_groups")(which, "use_threads"_a = false);
        source.close();
        stage = Stage::Convert;
        nb::list parts;
        parts.append(conform(old, schema));
        parts.append(table);
        table = S.pa.get().attr("concat_tables")(parts);
        drain(self);
    }

    stage = Stage::Write;
    const std::string enc = encode(table, schema);
    if (enc.size() < 12 || enc.compare(0, 4, kMagic, 4) != 0) throw Bad{};
    const uint32_t len = footer_length(enc.data() + enc.size() - 8);
    if ((int64_t) len > (int64_t) enc.size() - 12) throw Bad{};
    const int64_t body_end = (int64_t) enc.size() - 8 - (int64_t) len;
    Meta added = parse(enc.data() + body_end, len);
    // Same leaf columns and types, or the row groups would not fit the footer.
    if (added.field(kSchema)->raw != L.meta.field(kSchema)->raw) return needs_rewrite();
    for (const Group &g : added.groups)
        for (const Range &r : g.ranges)
            if (r.hi > body_end) throw Bad{};

    const int64_t at = L.end;
    std::vector<const Group *> next;
    for (size_t i = 0; i < keep; ++i) next.push_back(&groups[i]);
    for (Group &g : added.groups) {
        shift(g, 4, INT64_MAX, at - 4, (int64_t) next.size());
        next.push_back(&g);
    }
    std::string body = enc.substr(4, (size_t) body_end - 4);
    const int64_t own_next = (int64_t) std::min(L.own_groups_from(), keep);
    const int64_t footer_start = at + (int64_t) body.size();
    const std::string ending = mf::ending(L.meta, next, footer_start, own_next);
    if ((int64_t) ending.size() - 8 > footer_cap()) {
        // Longer row groups, written whole, bring the footer back to half the cap.
        int64_t factor = 2;
        while (factor < kMaxGroupFactor && (int64_t) ending.size() - 8 > factor * (footer_cap() / 2)) factor *= 2;
        return needs_rewrite(kRowGroupRows * factor);
    }
    body += ending;
    // Recorded first, so that an interruption is cut exactly; a failure takes
    // the bytes back, to be written again.
    const bool hooked = sync_hooked();
    io(turn.path, [&] {
        rt::ReleasedGil nogil;
        mf::append(turn.file, turn.record_place(), L, body, ending.size(), hooked ? hooked_sync : nullptr);
    });
    // The rows are in the file: from here on a failure is reported, never
    // retried, since writing the rows again would repeat them.
    try {
        remember(target.bytes, next);
        std::vector<Group> now;
        for (const Group *g : next) now.push_back(*g);
        // A flush that merged has read and encoded the tail: the reclaim that
        // the replaced tail often makes due waits for the next flush, so that
        // one flush does not carry both, unless the dead bytes are twice the data.
        if (mf::reclaim_due(now, footer_start, merged ? 2 : 1))
            reclaim(target, turn.file, L.meta, std::move(now), own_next);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        bump(self, N.errors, 1);
        S.print.warning("Error writing metrics: " + exc_text(e));
    } catch (Bad &) {}
    return Outcome{};
}

} // namespace

Outcome append_into(nb::handle self, FileTurn &turn, nb::handle batch, Stage &stage) {
    try {
        return append_rows(self, turn, batch, stage);
    } catch (pf::Bad &) {
        return needs_rewrite(); // raised only before the first write
    }
}

} // namespace lumora::lazyquill
