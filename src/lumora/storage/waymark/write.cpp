// Writing a save's groups below its temporary group: arrays of plain numbers by the chunk
// writer with metadata reused from zarr's, anything else by zarr itself; every group gets
// its sealed layout record, every array its checksum record.
#include "waymark.hpp"

namespace lumora::waymark {

// An array zarr writes itself (an encoding this writer does not produce); it returns the
// array, whose attributes then get the checksum.
nb::object write_array(nb::handle self, nb::handle group, const Node &n, bool overwrite) {
    nb::object codec = self.attr("compressor");
    nb::str name(n.name.c_str(), n.name.size());
    if (rt::truthy(self.attr("is_zarr_v3"))) {
        nb::list compressors;
        compressors.append(codec);
        return group.attr("create_array")("name"_a = name, "data"_a = n.value, "compressors"_a = compressors,
                                          "overwrite"_a = true);
    }
    if (overwrite) return group.attr("array")(name, "data"_a = n.value, "compressor"_a = codec, "overwrite"_a = true);
    return group.attr("array")(name, "data"_a = n.value, "compressor"_a = codec);
}

void check_zarr_written(nb::handle created, nb::handle value, const std::string &save, const std::string &place) {
    nb::object arr = S.np.get().attr("asarray")(value);
    created.attr("attrs")[kCheck] =
        make_check(save, values_crc(arr), arr.attr("dtype"), size_list(arr.attr("shape")), place);
}

// Numbers in plain bytes get their chunks later, all at once (`big`), and their metadata
// after that, with the checksum of the chunks.
bool write_plain(nb::handle self, nb::handle group, const Node &n, bool overwrite, const std::string &path,
                 const std::string &place, std::vector<WriteArray> &big, Templates &templates,
                 const std::string &save) {
    nb::object arr = n.value, dtype = arr.attr("dtype");
    if (!plain_numbers(dtype)) return false;
    WriteArray w;
    w.v3 = format3(self);
    w.place = place;
    w.shape = size_list(arr.attr("shape"));
    w.itemsize = nb::cast<size_t>(dtype.attr("itemsize"));
    std::vector<size_t> chunk = chunk_shape_for(w.shape, w.itemsize, w.split, w.k, w.rest);
    for (size_t i = 0; i < chunk.size(); ++i) w.grid.push_back((w.shape[i] + chunk[i] - 1) / chunk[i]);
    w.dir = path + "/" + n.name;
    std::string meta = w.dir + (w.v3 ? "/zarr.json" : "/.zarray");
    std::string key = rt::str(dtype.attr("str"));
    auto it = templates.find(key);
    if (it == templates.end()) {
        nb::str name(n.name.c_str(), n.name.size());
        nb::object codec = self.attr("compressor"), created;
        if (rt::truthy(self.attr("is_zarr_v3"))) {
            nb::list compressors;
            compressors.append(codec);
            created = group.attr("create_array")("name"_a = name, "shape"_a = size_tuple(w.shape), "dtype"_a = dtype,
                                                 "chunks"_a = size_tuple(chunk), "compressors"_a = compressors,
                                                 "overwrite"_a = true);
        } else {
            created = group.attr("create")(name, "shape"_a = size_tuple(w.shape), "chunks"_a = size_tuple(chunk),
                                           "dtype"_a = dtype, "compressor"_a = codec, "overwrite"_a = overwrite);
        }
        ArrayTemplate t;
        t.doc = load_json(meta);
        t.codec = t.doc.is_valid() ? blosc_codec(t.doc, w.v3) : nb::none();
        it = templates.emplace(key, t).first;
        if (t.codec.is_none()) { // zarr writes the data
            created[nb::ellipsis()] = arr;
            check_zarr_written(created, arr, save, place);
            return true;
        }
    } else if (it->second.codec.is_none()) {
        return false;
    }
    w.doc = S.deepcopy.get()(it->second.doc);
    w.doc["shape"] = nb::list(size_tuple(w.shape));
    if (w.v3) w.doc["chunk_grid"]["configuration"]["chunk_shape"] = nb::list(size_tuple(chunk));
    else w.doc["chunks"] = nb::list(size_tuple(chunk));
    std::error_code err = fsx::platform::make_dirs(w.dir);
    if (err) fsx::raise_os_error(err, w.dir);
    w.codec = it->second.codec;
    w.dtype = dtype;
    w.flat = S.np.get().attr("ascontiguousarray")(arr).attr("reshape")(-1);
    Py_buffer view;
    rt::check(PyObject_GetBuffer(w.flat.ptr(), &view, PyBUF_C_CONTIGUOUS) == 0);
    w.base = (const char *) view.buf; // `flat` keeps its memory while the chunks are written
    PyBuffer_Release(&view);
    w.crcs.assign(w.chunks(), 0);
    w.lens.assign(w.chunks(), 0);
    big.push_back(std::move(w));
    return true;
}

// Metadata of the arrays whose chunks were just written, with their checksums.
void finish_arrays(std::vector<WriteArray> &big, const std::string &save) {
    for (WriteArray &w : big) {
        uint32_t sum = 0;
        for (size_t c = 0; c < w.crcs.size(); ++c) sum = crc::combine(sum, w.crcs[c], w.lens[c]);
        nb::dict attrs;
        attrs[kCheck] = make_check(save, sum, w.dtype, w.shape, w.place);
        if (w.v3) {
            w.doc["attributes"] = attrs;
            dump_json(w.dir + "/zarr.json", w.doc);
        } else {
            dump_json(w.dir + "/.zarray", w.doc);
            dump_json(w.dir + "/.zattrs", attrs);
        }
    }
}

// `path` is the group's directory: each array is handed to the disk as soon as it is
// written. Returns the layout recorded in the group's attributes.
nb::dict write_group(nb::handle self, nb::handle group, const std::vector<Node> &nodes, bool overwrite,
                     const std::string &path, const std::string &place, std::vector<WriteArray> &big,
                     Templates &templates, const std::string &save) {
    nb::list order, int_keys;
    nb::dict json;
    for (const Node &n : nodes) {
        nb::str name(n.name.c_str(), n.name.size());
        order.append(name);
        if (n.int_key) int_keys.append(name);
        if (n.kind == Node::JSON) json[name] = n.value;
    }
    nb::dict layout;
    layout["order"] = order;
    layout["int_keys"] = int_keys;
    layout["json"] = json;
    layout["save"] = rt::text(save);
    layout["path"] = rt::text(place);
    seal_layout(layout);
    group.attr("attrs")[kLayout] = layout;
    for (const Node &n : nodes) {
        if (PyErr_CheckSignals() < 0) throw nb::python_error();
        if (n.kind == Node::ARRAY) {
            const std::string at = place + "/" + n.name;
            if (write_plain(self, group, n, overwrite, path, at, big, templates, save)) continue;
            check_zarr_written(write_array(self, group, n, overwrite), n.value, save, at);
            fsx::start_writeback(path + "/" + n.name);
        } else if (n.kind == Node::GROUP) {
            write_group(self, group.attr("create_group")(nb::str(n.name.c_str(), n.name.size())), n.children, overwrite,
                        path + "/" + n.name, place + "/" + n.name, big, templates, save);
        }
    }
    return layout;
}

} // namespace lumora::waymark
