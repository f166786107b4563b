// The whole file, when appending cannot do (a new column or type, no footer to
// extend, a footer past the cap): the file's rows followed by the batch are
// written to a temporary file in the same folder, which is flushed and given
// the metrics file's name. The file is read one row group at a time and
// written in row groups of group_rows rows, so a flush holds about two row
// groups, never the whole table.
#include <lumora/runtime/safety.hpp>
#include <lumora/storage/durable.hpp>
#include <lumora/storage/reclaim.hpp>

#include "common.hpp"

namespace lumora::lazyquill {

using namespace nb::literals;

namespace {

// The rewritten file's footer, as pyarrow wrote it, gets this library's mark,
// so that the next flush appends to it. Its pages are laid out as a reclaim
// lays them out (see plan_reclaim): where one would start at the place of a page
// of the file it replaces, the file is copied once more with a few zero bytes
// before that span, so that a reader of the old footer gets an error, never
// another column's values.
void mark_rewritten(const FileTurn &turn, const std::string &tmp_b) {
    const int64_t cap = footer_cap();
    plat::File f;
    std::error_code err;
    {
        rt::ReleasedGil nogil;
        err = f.open(tmp_b, plat::File::Update);
    }
    if (err) st::raise_os_error(err, tmp_b);
    mf::Footer F;
    try {
        F = io(tmp_b, [&] {
            rt::ReleasedGil nogil;
            return mf::footer_at(f, mf::size_of(f), cap);
        });
    } catch (pf::Bad &) {
        return; // left unmarked: pyarrow reads it, and it is rewritten whole when extended
    }
    const plat::File *old = turn.file.is_open() ? &turn.file : nullptr;
    mf::ReclaimPlan plan;
    if (old) {
        plan = io(tmp_b, [&] {
            rt::ReleasedGil nogil;
            return mf::plan_reclaim(F.meta, F.meta.groups, 0, f, *old, false);
        });
    }
    std::vector<pf::Group> groups;
    if (old && !plan.in_place) {
        // The copy goes to a second temporary, then takes the first one's name.
        const std::string copy_b = tmp_b + ".placed";
        try {
            put_plan_to(copy_b, f, plan);
            st::rename_durable(copy_b, tmp_b);
        } catch (...) {
            st::platform::remove_file(copy_b);
            throw;
        }
        groups = std::move(plan.groups);
    } else {
        io(tmp_b, [&] {
            rt::ReleasedGil nogil;
            mf::mark(f, cap, F.meta);
        });
        groups = std::move(F.meta.groups);
    }
    remember(turn.target.bytes, groups);
}

// Row group i of the file, passed to `use` whole when it is short and in
// batches of kRowGroupRows rows of that group alone when it is long.
template <class F> void each_part(nb::handle source, Py_ssize_t i, F &&use) {
    nb::object meta = source.attr("metadata").attr("row_group")(i);
    if (nb::cast<int64_t>(meta.attr("num_rows")) <= 4 * kRowGroupRows) {
        use(source.attr("read_row_group")(i, "use_threads"_a = false));
        return;
    }
    nb::object it = group_batches(source, i);
    nb::object from_batches = S.pa.get().attr("Table").attr("from_batches");
    while (nb::object rb = nb::steal(PyIter_Next(it.ptr()))) {
        nb::list b;
        b.append(rb);
        use(from_batches(b));
    }
    if (PyErr_Occurred()) throw nb::python_error();
}

nb::object concat(nb::handle a, nb::handle b) {
    nb::list parts;
    parts.append(a);
    parts.append(b);
    return S.pa.get().attr("concat_tables")(parts);
}

} // namespace

Outcome rewrite(nb::handle self, FileTurn &turn, nb::handle batch, Stage &stage, int64_t group_rows) {
    const Target &target = turn.target;
    stage = Stage::Read;
    Closer source;
    if (turn.rows_to_keep()) source.obj = S.pq.get().attr("ParquetFile")(target.path);
    stage = Stage::Convert;
    nb::object batch_in = nb::borrow(batch);
    nb::object schema = batch_in.attr("schema");
    if (source.obj.is_valid()) {
        nb::object kept = source.obj.attr("schema_arrow");
        batch_in = fitted(batch, kept);
        schema = unified(kept, batch_in.attr("schema"));
    }
    schema = unmarked(schema);
    nb::object last = conform(batch_in, schema);

    stage = Stage::Write;
    nb::object tmp = target.sibling(temp_name(target));
    const std::string tmp_b = st::fs_bytes(tmp);
    nb::object group = nb::int_(group_rows);
    Closer writer;
    try {
        writer.obj = open_writer(tmp, schema);
        nb::object write = writer.obj.attr("write_table");
        if (source.obj.is_valid()) {
            nb::object pending = nb::none();
            const Py_ssize_t groups = nb::cast<Py_ssize_t>(source.obj.attr("metadata").attr("num_row_groups"));
            for (Py_ssize_t i = 0; i < groups; ++i) {
                // One row group at a time, each let go once written: iter_batches
                // over the file keeps every group's buffers until it ends.
                stage = Stage::Read;
                each_part(source.obj, i, [&](nb::object part) {
                    stage = Stage::Write;
                    nb::object chunk = conform(part, schema);
                    part = nb::object();
                    pending = pending.is_none() ? std::move(chunk) : concat(pending, chunk);
                    // Full row groups go out as they fill; the rest waits for more rows.
                    while (nb::cast<Py_ssize_t>(pending.attr("num_rows")) >= group_rows) {
                        write(pending.attr("slice")(0, group), "row_group_size"_a = group);
                        pending = pending.attr("slice")(group);
                        drain(self);
                    }
                    stage = Stage::Read;
                });
            }
            source.close();
            if (!pending.is_none() && nb::cast<Py_ssize_t>(pending.attr("num_rows")) > 0) last = concat(pending, last);
        }
        stage = Stage::Write;
        write(last, "row_group_size"_a = group);
        nb::object w = std::move(writer.obj);
        w.attr("close")();
        mark_rewritten(turn, tmp_b);
        st::flush_path(tmp_b);
        turn.install_from(tmp_b);
    } catch (const mf::Raced &) {
        writer.close();
        st::platform::remove_file(tmp_b);
        return Outcome{Outcome::Raced};
    } catch (...) {
        writer.close();
        st::platform::remove_file(tmp_b);
        throw;
    }
    return Outcome{};
}

} // namespace lumora::lazyquill
