// lumora.storage.lazyquill: a background thread that drains a row buffer into
// one gzip-compressed Parquet file (the units are listed in common.hpp).
#include "common.hpp"

namespace lq = lumora::lazyquill;
namespace rt = lumora::rt;
namespace nb = nanobind;
using namespace nb::literals;
using lq::N;
using lq::S;

namespace {

// Files whose in-process turn some flush holds or awaits (tests look at it).
nb::object turns_held(rt::Args &) { return nb::int_(lq::turns_held()); }

// Files this process keeps facts about: row groups known to read, a reclaim to try again.
nb::object known_files(rt::Args &) { return nb::int_(lq::known_count() + lq::reclaim_pending()); }

nb::object reset_turns(rt::Args &) {
    lq::reset_turns();
    return nb::none();
}

} // namespace

LUMORA_MODULE(lazyquill, m) {
    m.attr("__doc__") = "Background thread that writes buffered metric rows to a compressed Parquet file.";
    nb::object threading = rt::import("threading");
    S.thread_cls.set(threading.attr("Thread"));
    S.thread_init.set(threading.attr("Thread").attr("__init__"));
    S.event_cls.set(threading.attr("Event"));
    S.lock_cls.set(threading.attr("Lock"));
    S.turns.set(nb::dict());
    S.path_cls.set(rt::import("pathlib").attr("Path"));
    lq::interned.N.intern_all();
    S.sleep.set(rt::import("time").attr("sleep"));
    S.print.bind();
    S.pd.set(rt::import("pandas"));
    S.pa.set(rt::import("pyarrow"));
    S.pq.set(rt::import("pyarrow.parquet"));
    S.pa_types.set(rt::import("pyarrow.types"));
    S.json.set(rt::import("json"));
    S.os.set(rt::import("os"));
    S.schemas.set(nb::dict());
    S.module.set(m);
    nb::object tray = rt::import("lumora.storage.lazytray").attr("AsyncBuffer");
    S.buffer_cls.set(tray);
    S.buffer_pop.set(tray.attr("pop"));
    S.queue_cls.set(rt::import("queue").attr("Queue"));
    S.deque_cls.set(rt::import("collections").attr("deque"));
    m.attr("_footer_limit") = nb::int_(lq::kMaxFooter);
    m.attr("_before_sync") = nb::none();
    m.attr("pd") = S.pd.get();

    lq::define_writer(m);
    rt::def(m, "_turns_held", {}, turns_held, "Files whose in-process turn a flush holds or awaits.");
    rt::def(m, "_known_files", {}, known_files, "Files this process keeps facts about (row groups, reclaim retries).");
    lq::define_recovery(m);

    // A child forked while a writer thread flushes holds none of the parent's turns.
    nb::handle os_mod = S.os.get();
    if (nb::hasattr(os_mod, "register_at_fork")) {
        rt::FunctionSpec reset;
        reset.name = "_reset_turns";
        reset.qualname = "_reset_turns";
        reset.module = "lumora.storage.lazyquill";
        os_mod.attr("register_at_fork")("after_in_child"_a = rt::make_function(std::move(reset), reset_turns));
    }
}
