// Reclaims the space of replaced row groups and old footers: the bytes the row
// groups use are copied, in file order and a bounded chunk at a time, to a new
// file with one footer, which is flushed and renamed over the file. Readers
// holding the old file keep reading it. In a folder that refuses the new file
// the file keeps its dead bytes: said once, and no error of the flush.
#include <lumora/runtime/safety.hpp>
#include <lumora/storage/durable.hpp>
#include <lumora/storage/reclaim.hpp>

#include "common.hpp"

#include <algorithm>
#include <atomic>

namespace lumora::lazyquill {

static std::atomic<unsigned long long> tmp_seq{0};

std::string temp_name(const Target &target) {
    return rt::str(
        st::fs_text(mf::temp_name(st::fs_bytes(target.path.attr("name")), st::platform::current_pid(), ++tmp_seq)));
}

void put_plan_to(const std::string &out, const plat::File &src, const mf::ReclaimPlan &plan) {
    std::error_code err;
    {
        rt::ReleasedGil nogil;
        plat::File dst;
        if (!(err = dst.open(out, plat::File::CreateNew))) {
            try {
                mf::copy_reclaim(src, dst, plan);
            } catch (const mf::IoFailure &e) {
                err = e.err;
            } catch (const pf::Bad &) {
                err = std::make_error_code(std::errc::io_error); // the file shrank under us
            }
        }
    }
    if (err) {
        st::platform::remove_file(out);
        st::raise_os_error(err, out);
    }
}

// Files whose folder refused a reclaim: when to try again, rather than on every flush.
constexpr double kReclaimRetry = 600.0;
constexpr size_t kReclaimFiles = 256;
static std::unordered_map<std::string, double> reclaim_after;

size_t reclaim_pending() { return reclaim_after.size(); }

static void put_off(const std::string &key) {
    const double now = rt::unix_time();
    if (reclaim_after.size() >= kReclaimFiles) {
        // Files whose wait is over, else the one tried again soonest, make room.
        for (auto k = reclaim_after.begin(); k != reclaim_after.end();)
            k = k->second <= now ? reclaim_after.erase(k) : std::next(k);
        if (reclaim_after.size() >= kReclaimFiles)
            reclaim_after.erase(std::min_element(reclaim_after.begin(), reclaim_after.end(),
                                                 [](const auto &a, const auto &b) { return a.second < b.second; }));
    }
    reclaim_after[key] = now + kReclaimRetry;
}

void reclaim(const Target &target, plat::File &src, const pf::Meta &base, std::vector<pf::Group> groups,
             int64_t own_from) {
    // A file with more names than one keeps them: a new file renamed over one
    // name would leave the others on the old one.
    uint64_t names = 1;
    if (!src.links(names) && names > 1) {
        say_once("links", target.bytes,
                 "Metrics file has " + std::to_string(names) +
                     " names (hard links), so the space of its old footers is not reclaimed: " + target.text());
        return;
    }
    auto later = reclaim_after.find(target.bytes);
    if (later != reclaim_after.end()) {
        if (rt::unix_time() < later->second) return;
        reclaim_after.erase(later);
    }
    mf::ReclaimPlan plan = io(target.bytes, [&] {
        rt::ReleasedGil nogil;
        return mf::plan_reclaim(base, std::move(groups), own_from, src, src, true);
    });
    const std::string tmp = st::fs_bytes(target.sibling(temp_name(target)));
    try {
        put_plan_to(tmp, src, plan);
        try {
            st::rename_durable(tmp, target.bytes);
        } catch (...) {
            st::platform::remove_file(tmp);
            throw;
        }
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_OSError) || !folder_refuses(e)) throw;
        put_off(target.bytes);
        say_once("reclaim", target.bytes,
                 "Metrics file keeps the space of its old footers: its folder takes no new file (" + exc_text(e) +
                     "), so it grows past twice its data until it does: " + target.text());
        return;
    }
    remember(target.bytes, plan.groups);
}

} // namespace lumora::lazyquill
