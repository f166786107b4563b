// What a save makes of the caller's states before the store is touched: every value
// checked and converted, into arrays of numbers or JSON leaves, keys checked as node names.
#include "waymark.hpp"

#include <set>

namespace lumora::waymark {

// plan_group walks a state mapping depth first and turns each entry into a Node: a nested mapping
// becomes a GROUP with children, a value that converts to a numeric array an ARRAY, and the rest
// JSON through json_value. A key is checked before its value is looked at, and the first bad key
// or value raises. The `where` text grows by one bracketed key or index per level, so an error
// about a value gives its full path, such as state['a'][2].
std::string tname(nb::handle o) { return Py_TYPE(o.ptr())->tp_name; }

// Leaves come back as the same object, while containers are rebuilt as new lists and dicts, so a
// tuple comes back as a list.
nb::object json_value(nb::handle v, const std::string &where) {
    RecursionGuard guard(" while converting a checkpoint value to JSON");
    if (v.is_none() || PyBool_Check(v.ptr()) || PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()) ||
        PyUnicode_Check(v.ptr()))
        return nb::borrow(v);
    if (rt::is_instance(v, S.np_generic)) {
        nb::object item = v.attr("item")();
        // item() hands some scalars, such as numpy.longdouble, back as NumPy scalars; without this
        // check the call below would recurse on them without progress.
        if (rt::is_instance(item, S.np_generic))
            rt::raise_type_error(where + ": a value of type " + tname(v) + " cannot be stored as JSON");
        return json_value(item, where);
    }
    if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
        // The new list keeps its length and items even if converting an element runs Python code
        // that changes the original, so the unchecked indexing below stays in range.
        nb::object items = rt::steal_or_throw(PySequence_List(v.ptr()));
        nb::list out;
        Py_ssize_t n = PyList_GET_SIZE(items.ptr());
        for (Py_ssize_t i = 0; i < n; ++i)
            out.append(json_value(PyList_GET_ITEM(items.ptr(), i), where + "[" + std::to_string(i) + "]"));
        return out;
    }
    if (PyDict_Check(v.ptr()) || rt::is_instance(v, S.mapping)) {
        nb::object items = rt::steal_or_throw(PyMapping_Items(v.ptr()));
        nb::dict out;
        for (nb::handle kv : items) {
            nb::handle k = PyTuple_GET_ITEM(kv.ptr(), 0), val = PyTuple_GET_ITEM(kv.ptr(), 1);
            // json.dumps would turn a key 1 into "1", which could then clash with a real "1".
            if (!PyUnicode_Check(k.ptr()))
                rt::raise_type_error(where + ": key " + rt::repr(k) + " of type " + tname(k) +
                                     " cannot be stored as JSON (keys must be str)");
            out[k] = json_value(val, where + "[" + rt::repr(k) + "]");
        }
        return out;
    }
    rt::raise_type_error(where + ": a value of type " + tname(v) + " cannot be stored as JSON");
}

// A reserved name would collide with the metadata files that sit in a node's own directory.
void check_name(const std::string &name, nb::handle key) {
    const char *why = nullptr;
    if (name.empty()) why = "it is empty";
    else if (name.find('/') != std::string::npos) why = "it contains '/'";
    else if (name.find('\0') != std::string::npos) why = "it contains a NUL character";
    else if (name == "." || name == "..") why = "it is '.' or '..'";
    else if (name == "zarr.json" || name == ".zgroup" || name == ".zarray" || name == ".zattrs" || name == ".zmetadata")
        why = "it is a name the store reserves";
    if (why) rt::raise_value_error("Invalid checkpoint key " + rt::repr(key) + ": " + why);
}

// Array conversion of one value: cpu().detach().numpy(), numpy(), or numpy.asarray.
nb::object to_array(nb::handle v) {
    nb::object r;
    // A tensor offers both methods, so cpu is tried first: numpy() refuses tensors that are on
    // another device or require gradients.
    if (nb::object cpu = rt::optional_attr(v, "cpu"); cpu.is_valid()) r = cpu().attr("detach")().attr("numpy")();
    else if (nb::object np_m = rt::optional_attr(v, "numpy"); np_m.is_valid()) r = np_m();
    else r = S.np.get().attr("asarray")(v);
    // asarray returns an existing ndarray without copying, so the result can share memory with the
    // caller's value.
    return S.np.get().attr("asarray")(r);
}

bool numeric(nb::handle arr) {
    std::string kind = rt::str(arr.attr("dtype").attr("kind"));
    return kind.size() == 1 && std::string("biufc").find(kind[0]) != std::string::npos;
}

namespace {

// An array of text, dates or objects: never made into JSON by itself, so what is refused
// says what a checkpoint stores and how to pass such values.
nb::object array_as_json(nb::handle, nb::handle arr, const std::string &where) {
    // Always raises; the return type only lets the call be one arm of plan_group's conditional.
    rt::raise_type_error(where + ": an array of data type " + rt::str(nb::str(arr.attr("dtype"))) +
                         " is not stored. A checkpoint stores arrays of numbers (bool, int, uint, float, complex) as "
                         "zarr arrays, and other values as JSON attributes (None, bool, int, float, str, and lists, "
                         "tuples and dicts of them); pass value.tolist() to store its items as JSON, or convert it "
                         "to numbers");
}

} // namespace

void plan_group(nb::handle mapping, const std::string &where, std::vector<Node> &out) {
    RecursionGuard guard(" while reading a checkpoint state");
    nb::object items = rt::steal_or_throw(PyMapping_Items(mapping.ptr()));
    std::set<std::string> seen;
    for (nb::handle kv : items) {
        nb::object key = nb::borrow(PyTuple_GET_ITEM(kv.ptr(), 0));
        nb::object value = nb::borrow(PyTuple_GET_ITEM(kv.ptr(), 1));
        Node node;
        node.name = rt::str(key);
        // The exact check leaves out bool, an int subclass: True gets the name "True" and int_key
        // false.
        node.int_key = PyLong_CheckExact(key.ptr());
        check_name(node.name, key);
        // Distinct keys can share a text: 1 and "1" both give the name "1", and the second one
        // raises.
        if (!seen.insert(node.name).second)
            rt::raise_value_error("Invalid checkpoint key " + rt::repr(key) + ": another key of " + where +
                                  " has the same name");
        std::string path = where + "[" + rt::repr(key) + "]";
        if (PyDict_Check(value.ptr()) || rt::is_instance(value, S.mapping)) {
            node.kind = Node::GROUP;
            plan_group(value, path, node.children);
        } else {
            nb::object arr;
            try {
                arr = to_array(value);
            } catch (nb::python_error &e) {
                // Ragged lists and the like: kept as JSON when they are JSON.
                if (!e.matches(PyExc_ValueError)) throw;
            }
            // Plain numbers and lists of them land here too: 3 becomes a zero-dimensional array.
            // "a" gives kind U and None kind O, so both go on to JSON.
            if (arr.is_valid() && numeric(arr)) {
                node.kind = Node::ARRAY;
                node.value = arr;
            } else {
                node.kind = Node::JSON;
                // The original value decides: ["a"] has no dtype and is stored as a list, while
                // numpy.array(["a"]) has one and is refused.
                node.value = arr.is_valid() && rt::optional_attr(value, "dtype").is_valid()
                                 ? array_as_json(value, arr, path)
                                 : json_value(value, path);
            }
        }
        out.push_back(std::move(node));
    }
}

} // namespace lumora::waymark
