/*
 * Binds the raw argument array of a Python call to a declared signature, and carries errors
 * between C++ and the interpreter. Signature::parse fills an Args by position, then by keyword,
 * then from defaults, and its last step, convert, makes the numeric conversions and type tests.
 * The raise helpers set the interpreter's error and throw nb::python_error; set_python_error goes
 * the other way, from a caught C++ exception to a pending Python error. The order of the steps
 * inside parse decides which of several mistakes in one call gets reported.
 */
#include <typeinfo>
#include <lumora/runtime/args.hpp>
#include <lumora/runtime/pyops.hpp>
#include <lumora/runtime/errors.hpp>
#include <lumora/runtime/interop.hpp>

#include <cstring>

#include <cstdio>

namespace lumora::rt {

// ---------------------------------------------------------------- errors

void raise(PyObject *type, const std::string &message) {
    // Messages quote user text, which may hold lone surrogates.
    nb::str m = text(message);
    PyErr_SetObject(type, m.ptr());
    // The python_error constructor takes over the pending error, so the error has to be set before
    // this throw.
    throw nb::python_error();
}
void raise_value_error(const std::string &m) { raise(PyExc_ValueError, m); }
void raise_type_error(const std::string &m) { raise(PyExc_TypeError, m); }
void raise_runtime_error(const std::string &m) { raise(PyExc_RuntimeError, m); }

// Raises an exception instance that already exists, so its traceback, notes and attributes survive
// being kept aside and raised later.
void raise_object(nb::handle exc) {
    PyErr_SetObject((PyObject *) Py_TYPE(exc.ptr()), exc.ptr());
    throw nb::python_error();
}

// An exception's own text, which may quote user text with lone surrogates.
static void set_what(PyObject *type, const char *what) noexcept {
    // Building the str can itself fail, and an exception leaving a noexcept function would end the
    // process, so that case falls back to a fixed MemoryError text.
    try {
        nb::str m = text(what);
        PyErr_SetObject(type, m.ptr());
    } catch (...) {
        PyErr_SetString(PyExc_MemoryError, "not enough memory for the requested operation");
    }
}

// numpy and the interpreter raise MemoryError without a word; say at least
// what failed. The original stays as the context.
static void name_empty_memory_error() noexcept {
    if (!PyErr_ExceptionMatches(PyExc_MemoryError)) return;
    // The error is held aside while new objects are built, since C API calls that create objects
    // should not run with one pending. Only an exact MemoryError with no args is renamed; a
    // subclass, or one that has a message, stays as it is.
    PendingError pending;
    PyObject *value = pending.value();
    bool empty = value && Py_TYPE(value) == (PyTypeObject *) PyExc_MemoryError &&
                 PyTuple_Check(((PyBaseExceptionObject *) value)->args) &&
                 PyTuple_GET_SIZE(((PyBaseExceptionObject *) value)->args) == 0;
    if (!empty) return;
    PyObject *msg = PyUnicode_FromString("not enough memory for the requested operation");
    PyObject *named = msg ? PyObject_CallOneArg(PyExc_MemoryError, msg) : nullptr;
    Py_XDECREF(msg);
    if (!named) {
        PyErr_Clear();
        return;
    }
    PyException_SetContext(named, Py_NewRef(value)); // steals the new reference
    if (PyObject *tb = PyException_GetTraceback(value)) {
        PyException_SetTraceback(named, tb);
        Py_DECREF(tb);
    }
    pending.replace(nb::steal(named));
}

// Rethrows e up to twice. The first pass handles nb::python_error, which carries its own Python
// error; next, an error already pending wins; the second pass maps C++ types. The specific
// handlers must stand before std::exception, their base, or they would all end as RuntimeError. e
// must not be null, as rethrow_exception requires.
void set_python_error(std::exception_ptr e) noexcept {
    try {
        std::rethrow_exception(e);
    } catch (nb::python_error &err) {
        err.restore();
        name_empty_memory_error();
        return;
    } catch (...) {}
    // A C++ exception thrown while a Python error is pending was caused by it (a
    // failed conversion read as a null or empty result): the Python error is the
    // one that names the problem, not the library text.
    if (PyErr_Occurred()) return;
    try {
        std::rethrow_exception(e);
    } catch (const nb::builtin_exception &err) {
        PyObject *type = PyExc_RuntimeError;
        switch (err.type()) {
            case nb::exception_type::value_error: type = PyExc_ValueError; break;
            case nb::exception_type::type_error: type = PyExc_TypeError; break;
            case nb::exception_type::index_error: type = PyExc_IndexError; break;
            case nb::exception_type::key_error: type = PyExc_KeyError; break;
            case nb::exception_type::attribute_error: type = PyExc_AttributeError; break;
            case nb::exception_type::stop_iteration: type = PyExc_StopIteration; break;
            case nb::exception_type::buffer_error: type = PyExc_BufferError; break;
            case nb::exception_type::import_error: type = PyExc_ImportError; break;
            default: break;
        }
        if (std::strstr(err.what(), "nanobind")) PyErr_SetString(type, "a value could not be converted");
        else set_what(type, err.what());
    } catch (const std::bad_alloc &) {
        // Library texts ("std::bad_alloc", "vector::_M_realloc_insert") never reach a user.
        PyErr_SetString(PyExc_MemoryError, "not enough memory for the requested operation");
    } catch (const std::bad_cast &) {
        PyErr_SetString(PyExc_TypeError, "a value has an unsupported type");
    } catch (const std::invalid_argument &err) {
        set_what(PyExc_ValueError, err.what());
    } catch (const std::domain_error &err) {
        set_what(PyExc_ValueError, err.what());
    } catch (const std::length_error &) {
        PyErr_SetString(PyExc_MemoryError, "the requested size is too large to allocate");
    } catch (const std::out_of_range &err) {
        set_what(PyExc_IndexError, err.what());
    } catch (const std::exception &err) {
        set_what(PyExc_RuntimeError, err.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

void raise_arg_type(const char *arg_name, const char *expected, nb::handle given, bool subclass_note) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", arg_name,
                 expected, Py_TYPE(given.ptr())->tp_name);
    if (subclass_note) {
        // The error is lifted out of the interpreter so that add_note runs with nothing pending;
        // restore then puts the same exception, now with its note, back for the final throw to
        // pick up.
        nb::python_error err;
        nb::object exc = nb::borrow(err.value());
        exc.attr("add_note")("Note that subclasses of built-in types are refused: pass an exact " +
                             std::string(expected) + " instance.");
        err.restore();
        throw nb::python_error();
    }
    throw nb::python_error();
}

// ---------------------------------------------------------------- conversions

static bool is_number(PyObject *o) {
    // Looks at the type's slots rather than trying the conversion: str has none of these three, so
    // '12' is refused here although int('12') would parse it.
    PyNumberMethods *nm = Py_TYPE(o)->tp_as_number;
    return nm && (nm->nb_int || nm->nb_index || nm->nb_float);
}

// What PyFloat_AsDouble accepts without raising its own text.
static bool converts_to_float(PyObject *o) {
    PyNumberMethods *nm = Py_TYPE(o)->tp_as_number;
    return PyFloat_Check(o) || (nm && (nm->nb_float || nm->nb_index));
}

// An exact int is returned as it is. Anything else numeric goes through int(), so True becomes 1
// and 2.7 becomes 2, while a nan raises the interpreter's own ValueError.
nb::object convert_int(nb::handle value, const char *arg_name) {
    PyObject *o = value.ptr();
    if (PyLong_CheckExact(o)) return nb::borrow(value);
    if (!is_number(o)) raise_arg_type(arg_name, "int", value, false);
    return steal_or_throw(PyNumber_Long(o));
}

nb::object convert_float(nb::handle value) {
    PyObject *o = value.ptr();
    // A float subclass fails this exact test and comes back as a plain float, as does an int: 3
    // becomes 3.0.
    if (PyFloat_CheckExact(o)) return nb::borrow(value);
    double d = PyFloat_AsDouble(o);
    // -1.0 is also a legal value, so only a pending error tells a failure from a real -1.0.
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return steal_or_throw(PyFloat_FromDouble(d));
}

void raise_arg_slot(size_t i, size_t n) {
    raise_runtime_error("argument slot " + std::to_string(i) + " read, but the call has " + std::to_string(n) +
                        " arguments");
}

void check_receiver(const ArgTable &table, const char *receiver, const std::string &where) {
    if (!table.checked) return;
    const char *listed = table.receiver;
    // The pointer comparison also covers the case where neither side has a receiver, which strcmp
    // could not take.
    if (listed == receiver || (listed && receiver && std::strcmp(listed, receiver) == 0)) return;
    std::string want = receiver ? "list its receiver " + std::string(receiver) + " first"
                                : "list no receiver before the table's names";
    std::string got = listed ? "they list " + std::string(listed) : "they list none";
    raise_runtime_error(where + ": the argument positions must " + want + " (" + got + ")");
}

const char *Args::name(size_t i) const { return names && i < names->size() ? (*names)[i] : "argument"; }

long long Args::to_int(size_t i) const {
    // An int outside 64 bits is reported through overflow, as 1 or -1, with a result of -1 and no
    // Python error, so both checks below are needed; a real -1 passes both. 2**63 sets overflow to
    // 1 and gets the 'too large' text.
    int overflow = 0;
    long long r = PyLong_AsLongLongAndOverflow(v[i].ptr(), &overflow);
    if (r == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow)
        raise(PyExc_OverflowError, std::string("Argument '") + name(i) +
                                       (overflow > 0 ? "' is too large (expected an int below 2**63)"
                                                     : "' is too small (expected an int from -2**63)"));
    return r;
}

double Args::to_double(size_t i) const {
    double d = PyFloat_AsDouble(v[i].ptr());
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return d;
}

std::string Args::to_string(size_t i) const {
    Py_ssize_t n = 0;
    const char *s = PyUnicode_AsUTF8AndSize(v[i].ptr(), &n);
    // The length is passed on, so a NUL inside the text does not cut it short.
    if (s) return std::string(s, (size_t) n);
    // Errors of other kinds, such as the TypeError for a non-str, pass through. Past this line the
    // argument is a str, which the unchecked length macro below requires.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw nb::python_error();
    // Where the text goes (keys, names, files) needs real UTF-8: say which
    // argument holds the surrogate rather than quote the codec.
    PyErr_Clear();
    PyObject *o = v[i].ptr();
    Py_ssize_t at = 0, len = PyUnicode_GET_LENGTH(o);
    while (at < len && !Py_UNICODE_IS_SURROGATE(PyUnicode_READ_CHAR(o, at))) ++at;
    raise_value_error(std::string("Argument '") + name(i) +
                      "' is not valid text (expected a str without lone surrogates, found one at index " +
                      std::to_string(at) + ")");
}

// ---------------------------------------------------------------- signature

Signature::Signature(std::string func_name, std::vector<Arg> args, bool var_args, bool var_kwargs)
    : name_(std::move(func_name)), args_(std::move(args)), var_args_(var_args), var_kwargs_(var_kwargs) {
    // The list is shared with each Args that parse fills, which saves a copy per call. It holds
    // pointers, not text, so the strings behind Arg::name must outlive the Signature.
    auto names = std::make_shared<std::vector<const char *>>();
    for (const Arg &a : args_) {
        // Interned so that parse can often match a keyword by pointer, as keyword names written in
        // Python source are interned too.
        interned_.push_back(nb::steal(check(PyUnicode_InternFromString(a.name))));
        names->push_back(a.name);
        if (!a.has_default) ++n_required_;
    }
    names_ = std::move(names);
}

// Too many positional arguments, in Cython's words (too few are named by raise_missing).
void Signature::raise_count(Py_ssize_t found) const {
    // A bound receiver counts as one of the arguments. With three declared and one of them
    // defaulted, n_required_ is 2, so four given reads 'takes at most 3 positional arguments (4
    // given)'.
    const Py_ssize_t expected = (Py_ssize_t) args_.size();
    const char *how = n_required_ == expected ? "exactly" : "at most";
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", name_.c_str(), how,
                 expected, expected == 1 ? "" : "s", found);
    throw nb::python_error();
}

// The interpreter's own text, naming every required argument left out (a bound
// receiver is always given, so it is never counted):
// "f() missing 2 required positional arguments: 'a' and 'b'".
void Signature::raise_missing(const Args &out) const {
    std::vector<const char *> names;
    for (size_t i = 0; i < args_.size(); ++i)
        if (!out.v[i].is_valid()) names.push_back(args_[i].name);
    std::string list;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) list += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        list += "'" + std::string(names[i]) + "'";
    }
    PyErr_Format(PyExc_TypeError, "%.200s() missing %zd required positional argument%s: %s", name_.c_str(),
                 (Py_ssize_t) names.size(), names.size() == 1 ? "" : "s", list.c_str());
    throw nb::python_error();
}

// args follows the vectorcall layout: nargs positional values, then one value per name in kwnames,
// so keyword k sits at args[nargs + k]. For f(a, b, c) called as f(1, c=5, b=2), slot 0 is filled
// by position, b finds its value at k = 1 and c at k = 0.
void Signature::parse(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, Args &out) const {
    const size_t n = args_.size();
    out.v.resize(n);
    out.names = names_;
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;

    if (nargs > (Py_ssize_t) n) {
        if (!var_args_) raise_count(nargs);
        out.varargs = steal_or_throw(PyTuple_New(nargs - (Py_ssize_t) n));
        for (Py_ssize_t i = (Py_ssize_t) n; i < nargs; ++i)
            PyTuple_SET_ITEM(out.varargs.ptr(), i - (Py_ssize_t) n, Py_NewRef(args[i]));
    } else if (var_args_) {
        // A var_args signature gets a tuple even when nothing is left over, so the body need not
        // test for a missing one.
        out.varargs = steal_or_throw(PyTuple_New(0));
    }
    Py_ssize_t npos = nargs < (Py_ssize_t) n ? nargs : (Py_ssize_t) n;
    for (Py_ssize_t i = 0; i < npos; ++i) out.v[(size_t) i] = nb::borrow(args[i]);

    Py_ssize_t used = 0;
    // keyword slots consumed by a declared argument
    char taken_inline[32] = {0};
    std::vector<char> taken_heap;
    char *taken = taken_inline;
    if (nkw > 32) {
        taken_heap.assign((size_t) nkw, 0);
        taken = taken_heap.data();
    }
    // Required arguments given neither way; reported only after the keywords
    // are checked, so an unknown keyword is named before them, as Python does.
    bool missing = false;
    // Starts after the positional slots, so a keyword that repeats one of them stays untaken and
    // is caught as a duplicate further down.
    for (size_t i = (size_t) npos; i < n; ++i) {
        PyObject *found = nullptr;
        for (Py_ssize_t k = 0; k < nkw && used < nkw; ++k) {
            if (taken[(size_t) k]) continue;
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            // The pointer test settles the interned case; the text comparison catches equal names
            // built at run time, and the str check keeps other types away from it.
            if (key == interned_[i].ptr() ||
                (PyUnicode_Check(key) && PyUnicode_Compare(key, interned_[i].ptr()) == 0)) {
                found = args[nargs + k];
                taken[(size_t) k] = 1;
                ++used;
                break;
            }
        }
        if (found) {
            out.v[i] = nb::borrow(found);
        } else if (args_[i].has_default) {
            // The default object itself is stored, shared between calls, and goes through convert
            // like a given value.
            out.v[i] = args_[i].dflt;
        } else {
            out.v[i] = nb::object(); // read by raise_missing
            missing = true;
        }
    }
    if (var_kwargs_) out.kwargs = nb::dict();
    if (used < nkw) {
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            if (taken[(size_t) k]) continue;
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", name_.c_str());
                throw nb::python_error();
            }
            // Checked before the var_kwargs_ case, so f(1, a=2) fails for a first argument named a
            // even when extra keywords are accepted.
            bool positional = false;
            for (Py_ssize_t i = 0; i < npos; ++i)
                if (PyUnicode_Compare(key, interned_[(size_t) i].ptr()) == 0) positional = true;
            if (positional) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", name_.c_str(), key);
                throw nb::python_error();
            }
            if (!var_kwargs_) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", name_.c_str(), key);
                throw nb::python_error();
            }
            if (PyDict_SetItem(out.kwargs.ptr(), key, args[nargs + k]) < 0) throw nb::python_error();
        }
    }
    // Must come before convert, which looks into the slots and would follow the null pointer of an
    // empty one.
    if (missing) raise_missing(out);
    convert(out);
}

const Protocol circuit_protocol{"UnifiedCircuit", {"n_qubits", "gates"}};
const Protocol ndarray_protocol{"numpy.ndarray", {"ndim", "shape"}};

static void check_protocol(const Arg &a, nb::handle o) {
    if (o.is_none() && a.none_default()) return;
    for (const char *attr : a.protocol->attrs) {
        PyObject *v = PyObject_GetAttrString(o.ptr(), attr);
        if (v) {
            Py_DECREF(v);
            continue;
        }
        // A property that fails for its own reason keeps its error.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        raise_arg_type(a.name, a.protocol->expected, o, false);
    }
}

// Only tests the value; nothing is converted. The refusals come first because str, bytes and dict
// would otherwise pass as sequences or iterables. The attribute lookups for __array__ are left to
// objects that match none of the type-level tests.
static void check_array_like(const Arg &a, nb::handle value) {
    PyObject *o = value.ptr();
    if (o == Py_None) {
        if (a.none_default()) return;
    } else if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o) || PyDict_Check(o) || PyAnySet_Check(o)) {
        // refused below: numpy would read text or keys as an array of strings or objects
    } else if (PySequence_Check(o) || Py_TYPE(o)->tp_iter || PyObject_CheckBuffer(o) || PyComplex_Check(o) ||
               converts_to_float(o)) {
        return;
    } else {
        int has = PyObject_HasAttrString(o, "__array__") || PyObject_HasAttrString(o, "__array_interface__");
        if (has) return;
    }
    raise_arg_type(a.name, "array-like", value, false);
}

// Two passes, so a number that cannot convert is reported ahead of an earlier argument of the
// wrong exact type: with a Str slot given 5 and an Int slot after it given 'x', the Int one is
// named.
void Signature::convert(Args &out) const {
    const size_t n = args_.size();
    // Numeric conversions first, then the exact-type tests, each in declaration order.
    for (size_t i = 0; i < n; ++i) {
        const Arg &a = args_[i];
        PyObject *o = out.v[i].ptr();
        switch (a.kind) {
            case Kind::Int:
                if (o == Py_None && a.none_default()) break;
                out.v[i] = convert_int(out.v[i], a.name);
                break;
            case Kind::Float:
            case Kind::FloatStrict:
                if (o == Py_None && a.none_default()) break;
                if (PyFloat_CheckExact(o)) break;
                // What float() itself refuses is named as an argument, never "must be real number".
                if (!converts_to_float(o)) raise_arg_type(a.name, "float", out.v[i], false);
                out.v[i] = convert_float(out.v[i]);
                break;
            case Kind::Bool:
                // Where none_default() holds, only None, True and False are accepted, as
                // truthiness would turn None into False. Otherwise the object is reduced to its
                // truth value: 1 becomes True and an empty list False.
                if (a.none_default()) {
                    if (o != Py_None && o != Py_True && o != Py_False) raise_arg_type(a.name, "bool", out.v[i], false);
                } else if (o != Py_True && o != Py_False) {
                    int t = PyObject_IsTrue(o);
                    if (t < 0) throw nb::python_error();
                    out.v[i] = nb::borrow(t ? Py_True : Py_False);
                }
                break;
            default: break;
        }
    }
    for (size_t i = 0; i < n; ++i) {
        const Arg &a = args_[i];
        PyTypeObject *want;
        if (a.protocol) check_protocol(a, out.v[i]);
        switch (a.kind) {
            case Kind::Array: check_array_like(a, out.v[i]); continue;
            case Kind::Str: want = &PyUnicode_Type; break;
            case Kind::List: want = &PyList_Type; break;
            case Kind::Dict: want = &PyDict_Type; break;
            case Kind::Set: want = &PySet_Type; break;
            case Kind::Tuple: want = &PyTuple_Type; break;
            default: continue;
        }
        PyObject *o = out.v[i].ptr();
        // Exact types only: an OrderedDict for a Dict slot is refused, and the last argument of
        // raise_arg_type then adds the note on subclasses.
        if (Py_TYPE(o) == want) continue;
        if (o == Py_None && a.none_default()) continue;
        raise_arg_type(a.name, want->tp_name, out.v[i], PyObject_TypeCheck(o, want) != 0);
    }
}

} // namespace lumora::rt
