// Private to the module lumora.storage.waymark (CheckpointManager): what its units share.
// waymark.cpp keeps the class and its methods; each other unit says at its top what it owns.
#pragma once
#include <lumora/runtime/runtime.hpp>
#include <lumora/storage/console.hpp>
#include <lumora/storage/crc32c.hpp>
#include <lumora/storage/durable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace lumora::waymark {

namespace rt = lumora::rt;
namespace fsx = lumora::storage;
namespace crc = lumora::storage::crc32c;
namespace nb = nanobind;
using namespace nb::literals;
using fsx::fs_text;
using rt::RecursionGuard;

// Attribute of the groups below a checkpoint that records what plain zarr cannot:
// member order, int keys and JSON leaves; the identifier of the save that wrote the
// group ("save"); the group's place in the checkpoint ("path", "model/block/0"); and the
// CRC-32C of the record itself ("crc32c", over the other fields), so that an edit of any
// of them is seen. The model group's also records the checkpoint
// group's attributes, one CRC-32C each ("attributes") and all together
// ("metadata_crc32c", what earlier versions check), and whether the save wrote an
// optimizer group.
constexpr const char *kLayout = "lumora_layout";

// Attribute of every array a save writes: {"save", "crc32c", "dtype", "shape", "path"},
// the CRC-32C of the array's C-order little-endian bytes, the dtype (little-endian
// form) and shape those bytes have, and the array's place in the checkpoint: members
// exchanged by renaming their folders are seen. The checkpoint group's own attributes stay the
// caller's metadata.
constexpr const char *kCheck = "lumora_check";

// Group-name prefixes of a save or prune in progress; none begins with "epoch_". A
// temporary name is "<prefix><group>-<token>" (owner.cpp).
const std::string kPartial = "partial-", kReady = "ready-", kReplaced = "replaced-", kRemoved = "removed-";

// What the module imports at start.
struct State {
    rt::Immortal zarr, np, path_cls, rlock, rmtree, mapping, np_generic, json, deepcopy, os, is_regular;
    fsx::Printer print;
};
extern State S;
// Tells apart the tokens of one process where no random device is at hand.
extern std::atomic<unsigned long long> seq;

struct Node {
    enum Kind { ARRAY, GROUP, JSON } kind;
    std::string name;
    bool int_key = false;
    nb::object value; // array, or JSON value
    std::vector<Node> children;
};

// One large array on its way to disk: chunks (1, ..., 1, k, full rest), so that every
// chunk is one contiguous run of the array's bytes and only the last along the split
// axis needs padding.
struct WriteArray {
    nb::object flat, codec, dtype;
    nb::object doc;             // its metadata, written once its checksum is known
    std::string dir, place;     // its folder, and its place in the checkpoint
    bool v3 = false;            // zarr format 3
    const char *base = nullptr; // the bytes of `flat`
    std::vector<size_t> shape, grid;
    size_t split = 0, k = 1, rest = 1, itemsize = 1;
    std::vector<uint32_t> crcs; // of each chunk's bytes, padding excluded
    std::vector<uint64_t> lens;
    size_t chunks() const {
        size_t n = 1;
        for (size_t g : grid) n *= g;
        return n;
    }
};

// One large array on its way into memory; any chunk grid, chunks decoded in place where
// they are one contiguous run of the output.
struct ReadArray {
    nb::object out, flat, codec, dtype; // output, its flat view, a Blosc codec to decode with
    std::string dir, where;
    bool v3 = false;
    char sep = '.';
    std::vector<size_t> shape, chunk, grid;
    size_t itemsize = 1;
    std::string fill; // one element of the fill value
    char *base = nullptr;
    // Written by a save that records checksums: every chunk must be there, and the bytes
    // must give `crc`.
    bool checked = false;
    uint32_t crc = 0;
    size_t nbytes() const {
        size_t n = itemsize;
        for (size_t d : shape) n *= d;
        return n;
    }
    size_t chunks() const {
        size_t n = 1;
        for (size_t g : grid) n *= g;
        return n;
    }
};

// zarr's metadata of the first array of each dtype in a save, reused with other shapes
// and chunks for the rest: one zarr call per dtype rather than one per array.
struct ArrayTemplate {
    nb::object doc, codec; // codec None: an encoding this writer does not produce
};

using Templates = std::map<std::string, ArrayTemplate>;

// What a read starts from: the checkpoint group's attributes and the model group's, which
// name the save (None for checkpoints written before saves were identified) and say what
// every other record of the save holds: a checksum (`sealed`), a place (`placed`).
struct Snapshot {
    nb::object meta, model_doc, save;
    int model_kind = 0;
    bool sealed = false, placed = false;
    std::string text; // both documents: the same text, the same save
};

// A walk over the members of a checkpoint: a load reads them (chunks queued in `big`),
// get_checkpoint_info sums their sizes (`sizes`), with the same checks.
struct Walk {
    nb::handle self;
    std::string dir; // the folder of the store
    bool sizes = false, sealed = false, placed = false;
    std::vector<ReadArray> big;
    double total = 0;
};

// owner.cpp: the writers of temporary names and whether they live
// A save, prune or recovery: holds the lock of its token while it lives (destroyed: the
// lock file goes). The adopting form takes over a dead writer's token, or holds nothing
// (`held()` false) when the writer lives or another manager adopted it first.
class Owner {
public:
    struct adopt_t {};
    explicit Owner(const std::string &dir);
    Owner(const std::string &dir, const std::string &token, adopt_t);
    ~Owner();
    Owner(const Owner &) = delete;
    Owner &operator=(const Owner &) = delete;
    bool held() const { return created_; }
    const std::string &token() const { return token_; }

private:
    std::string dir_, token_, path_;
    fsx::platform::File file_;
    bool created_ = false;
};
struct Temp {
    std::string prefix, group, tail;
    bool legacy = false; // "<pid>x<n>", written by earlier versions
    long pid = 0;
};
std::string new_token();
bool is_token(const std::string &tail);
std::string lock_path(const std::string &dir, const std::string &token);
bool lock_file_entry(const std::string &entry, std::string &token);
bool owner_alive(const std::string &dir, const std::string &token);
std::string new_save_id(const std::string &token);
bool save_of(nb::handle id, const std::string &token);
bool parse_temp(const std::string &entry, const std::string &prefix, Temp &t);
bool parse_any_temp(const std::string &entry, Temp &t);
bool temp_dead(const std::string &dir, const Temp &t);

// json.cpp: JSON values and the plan of a save
std::string tname(nb::handle o);
nb::object json_value(nb::handle v, const std::string &where);
void check_name(const std::string &name, nb::handle key);
nb::object to_array(nb::handle v);
bool numeric(nb::handle arr);
void plan_group(nb::handle mapping, const std::string &where, std::vector<Node> &out);

// documents.cpp: zarr metadata documents
nb::object doc_get(nb::handle d, const char *key);
bool is_text(nb::handle v, const char *text);
nb::object blosc_codec(nb::handle doc, bool v3);
nb::object load_json(const std::string &path);
std::string canonical(nb::handle doc);
void dump_json(const std::string &path, nb::handle doc);
int node_at(const std::string &path, nb::object &doc);
bool codec_allowed(const std::string &id);
void collect_codec_ids(nb::handle spec, std::vector<std::string> &ids, int depth = 0);
bool read_dims(nb::handle seq, std::vector<double> &out);
double checked_nbytes(nb::handle shape, nb::handle chunks, double itemsize, const std::string &where);
double checked_nbytes(nb::handle arr, const std::string &where);

// chunks.cpp: chunk I/O
void run_parallel(size_t n, const std::function<void(size_t)> &task);
bool little_endian_host();
bool plain_numbers(nb::handle dtype);
std::string chunk_key(const std::vector<size_t> &coords, bool v3, char sep);
std::vector<size_t> unravel(size_t index, const std::vector<size_t> &grid);
std::vector<size_t> size_list(nb::handle seq);
nb::tuple size_tuple(const std::vector<size_t> &v);
std::vector<size_t> chunk_shape_for(const std::vector<size_t> &shape, size_t itemsize, size_t &split, size_t &k,
                                    size_t &rest);
void write_chunk(WriteArray &a, size_t index);
void place_box(const ReadArray &a, const std::vector<size_t> &gc, const char *src);
void decode_chunk(const ReadArray &a, nb::handle blob, nb::handle out, const std::string &key);
void read_chunk(const ReadArray &a, size_t index);

// verify.cpp: checksums and records
uint32_t crc_of_text(const std::string &text);
uint32_t layout_crc(nb::handle layout);
void seal_layout(nb::dict &layout);
std::string le_dtype(nb::handle dtype);
nb::dict make_check(const std::string &save, uint32_t sum, nb::handle dtype, const std::vector<size_t> &shape,
                    const std::string &place);
uint32_t values_crc(nb::handle value);
[[noreturn]] void raise_damaged(const std::string &where);
uint32_t recorded_crc(nb::handle check, const std::string &where);
void check_form(nb::handle check, const std::string &where, nb::handle dtype, nb::handle shape);
void verify_checksums(const std::vector<ReadArray> &big);
nb::object array_check(const std::string &path, nb::handle doc);
[[noreturn]] void raise_incomplete(const std::string &where, const std::vector<std::string> &missing);
[[noreturn]] void raise_other_save(const std::string &where, nb::handle found);
void check_layout(const std::string &rel, nb::handle layout);
[[noreturn]] void raise_unsealed(const std::string &rel);
void check_place(const std::string &rel, nb::handle record, bool required);
void check_attributes(const std::string &name, nb::handle layout, nb::handle meta);

// write.cpp: writing a save
nb::object write_array(nb::handle self, nb::handle group, const Node &n, bool overwrite);
void check_zarr_written(nb::handle created, nb::handle value, const std::string &save, const std::string &place);
bool write_plain(nb::handle self, nb::handle group, const Node &n, bool overwrite, const std::string &path,
                 const std::string &place, std::vector<WriteArray> &big, Templates &templates, const std::string &save);
void finish_arrays(std::vector<WriteArray> &big, const std::string &save);
nb::dict write_group(nb::handle self, nb::handle group, const std::vector<Node> &nodes, bool overwrite,
                     const std::string &path, const std::string &place, std::vector<WriteArray> &big,
                     Templates &templates, const std::string &save);

// swaps.cpp: directory swaps and recovery
std::string dir_of(nb::handle self);
bool format3(nb::handle self);
void remove_tree(const std::string &path);
std::vector<std::string> list_dir(const std::string &dir);
bool move_if_there(const std::string &from, const std::string &to);
bool install(const std::string &dir, const std::string &ready, const std::string &group, const std::string &token);
void discard(const std::string &path);
void discard_noted(const std::string &dir, const std::string &entry, const std::string &what);
nb::object read_save_id(const std::string &path);
bool zarr_temporary(const std::string &entry);
void remove_stale_zarr_temporaries(const std::string &dir);
void recover(nb::handle self);
nb::object create_detached_group(nb::handle self, const std::string &path, const std::string &name);

// read.cpp: reading a checkpoint
[[noreturn]] void raise_value_error_from(nb::python_error &cause, const std::string &message);
nb::object read_group(Walk &w, const std::string &rel, nb::handle attrs, nb::handle save);
bool take_snapshot(const std::string &path, Snapshot &s);
void check_record(const std::string &name, const std::string &path, const Snapshot &s);
bool same_save(const std::string &path, const Snapshot &s);
nb::object one_save(nb::handle self, const std::string &name, const std::function<nb::object(const Snapshot &)> &read);

} // namespace lumora::waymark
