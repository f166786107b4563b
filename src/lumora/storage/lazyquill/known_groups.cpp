// Row groups known to read, by file: what this process wrote or has read
// through, by a digest of their encoded metadata (which holds their offsets),
// and only those that the file's last footer lists. Rows are never added to a
// file whose stored pages do not read, and a group is read through once.
#include <lumora/storage/crc32c.hpp>

#include "common.hpp"

#include <cstring>
#include <list>
#include <unordered_set>

namespace lumora::lazyquill {

using namespace nb::literals;
namespace crc32c = lumora::storage::crc32c;

// Together the digests of every file stay within kKnownBytes, however wide the
// rows, and at most kKnownFiles files are kept, those written last: a process
// that writes one file after another keeps no memory per file it is done with.
constexpr size_t kKnownBytes = 8 << 20;
constexpr size_t kDigestCost = 80; // a 16-byte digest in a hash set, with the set's own memory
constexpr size_t kKnownFiles = 256;

namespace {
struct Known {
    std::unordered_set<std::string> digests;
    std::list<std::string>::iterator at;
};
std::unordered_map<std::string, Known> verified;
std::list<std::string> verified_order; // the files most recently written first
size_t verified_digests = 0;

std::string digest(const std::string &bytes) {
    const uint64_t h = std::hash<std::string>{}(bytes);
    const uint32_t c = crc32c::of(bytes.data(), bytes.size());
    const uint32_t n = (uint32_t) bytes.size();
    std::string d(16, '\0');
    std::memcpy(d.data(), &h, 8);
    std::memcpy(d.data() + 8, &c, 4);
    std::memcpy(d.data() + 12, &n, 4);
    return d;
}

bool is_known(const std::string &key, const pf::Group &g) {
    auto it = verified.find(key);
    return it != verified.end() && it->second.digests.count(digest(g.bytes)) != 0;
}

void forget(std::unordered_map<std::string, Known>::iterator it) {
    verified_digests -= it->second.digests.size();
    verified_order.erase(it->second.at);
    verified.erase(it);
}

const pf::Group &group_of(const pf::Group &g) { return g; }
const pf::Group &group_of(const pf::Group *g) { return *g; }

template <class Groups> void remember_all(const std::string &key, const Groups &groups) {
    std::unordered_set<std::string> now;
    for (const auto &g : groups) now.insert(digest(group_of(g).bytes));
    auto it = verified.find(key);
    if (it != verified.end()) forget(it);
    if (now.size() * kDigestCost > kKnownBytes) return; // read through again at the next flush
    while (!verified_order.empty() &&
           (verified.size() >= kKnownFiles || (verified_digests + now.size()) * kDigestCost > kKnownBytes))
        forget(verified.find(verified_order.back()));
    verified_order.push_front(key);
    verified_digests += now.size();
    verified[key] = Known{std::move(now), verified_order.begin()};
}
} // namespace

void remember(const std::string &key, const std::vector<pf::Group> &groups) { remember_all(key, groups); }
void remember(const std::string &key, const std::vector<const pf::Group *> &groups) { remember_all(key, groups); }

size_t known_count() { return verified.size(); }

// One row group of a file read as batches of kRowGroupRows rows: a very long
// group is never held whole.
nb::object group_batches(nb::handle source, Py_ssize_t i) {
    nb::list one;
    one.append(nb::int_(i));
    return rt::steal_or_throw(PyObject_GetIter(
        source.attr("iter_batches")("batch_size"_a = kRowGroupRows, "row_groups"_a = one, "use_threads"_a = false)
            .ptr()));
}

// Read as a rewrite would, one at a time; those another writer appended
// meanwhile are all that is read.
void verify(nb::handle self, const Target &target, const pf::Meta &meta) {
    nb::object source;
    for (size_t i = 0; i < meta.groups.size(); ++i) {
        if (is_known(target.bytes, meta.groups[i])) continue;
        if (!source.is_valid()) source = S.pq.get().attr("ParquetFile")(target.path);
        drain(self);
        if (meta.groups[i].rows <= 4 * kRowGroupRows) {
            source.attr("read_row_group")(i, "use_threads"_a = false);
            continue;
        }
        nb::object it = group_batches(source, (Py_ssize_t) i);
        while (nb::object rb = nb::steal(PyIter_Next(it.ptr()))) {}
        if (PyErr_Occurred()) throw nb::python_error();
    }
    if (source.is_valid()) source.attr("close")();
    remember(target.bytes, meta.groups);
}

} // namespace lumora::lazyquill
