// Declarative argument rules: every public callable states its arguments once
// (name, kind, default) and gets the conversions and TypeError texts of the
// library's conventions.
#pragma once
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace lumora::rt {
namespace nb = nanobind;

enum class Kind : std::uint8_t {
    Any,         // passed through untouched
    Int,         // exact int kept, other numbers converted by int(); refused otherwise
    Float,       // converted by float(); what float() cannot take is refused with the argument-rule message
    FloatStrict, // the same as Float (kept for the tables that name it)
    Bool,        // truth value; with a None default only None/True/False
    Str,
    List,
    Dict,
    Set,
    Tuple, // exact built-in type (None only with a None default)
    Array  // numbers in any array-like form: an array, a sequence or iterable (not text), a number,
           // or an object numpy reads as an array; text, mappings, sets and other objects are refused
};

// What an argument taken by its attributes must offer, checked before the body
// runs so that a wrong type is named as the argument rather than as the first
// attribute the body reads ("'int' object has no attribute 'n_qubits'").
struct Protocol {
    const char *expected;            // the type named in the TypeError
    std::vector<const char *> attrs; // each must be readable
};
// A circuit as every reader of one uses it (UnifiedCircuit and its look-alikes).
extern const Protocol circuit_protocol;
// An array read by its ndim and shape (numpy arrays, tensors).
extern const Protocol ndarray_protocol;

struct Arg {
    const char *name;
    Kind kind = Kind::Any;
    bool has_default = false;
    nb::object dflt;
    const Protocol *protocol = nullptr;

    Arg(const char *n, Kind k = Kind::Any) : name(n), kind(k) {}
    Arg &&none() && {
        has_default = true;
        dflt = nb::none();
        return std::move(*this);
    }
    Arg &&def(nb::handle v) && {
        has_default = true;
        dflt = nb::borrow(v);
        return std::move(*this);
    }
    Arg &&def(long long v) && {
        has_default = true;
        dflt = nb::int_(v);
        return std::move(*this);
    }
    Arg &&def(int v) && { return std::move(*this).def((long long) v); }
    Arg &&def(double v) && {
        has_default = true;
        dflt = nb::float_(v);
        return std::move(*this);
    }
    Arg &&def(bool v) && {
        has_default = true;
        dflt = nb::bool_(v);
        return std::move(*this);
    }
    Arg &&def(const char *v) && {
        has_default = true;
        dflt = nb::str(v);
        return std::move(*this);
    }
    // Refuses, with the argument-rule TypeError, an object without the protocol's attributes.
    Arg &&like(const Protocol &p) && {
        protocol = &p;
        return std::move(*this);
    }
    bool none_default() const { return has_default && dflt.is_none(); }
};

// An argument table as registration receives it. One made by rt::sig<P>() has
// been checked against P's positions and remembers whether they list a
// receiver the table leaves out ("self" or "cls"), so that registering it as a
// method, class method or plain function can refuse a table whose body would
// read shifted slots.
struct ArgTable : std::vector<Arg> {
    ArgTable() = default;
    ArgTable(std::vector<Arg> table) : std::vector<Arg>(std::move(table)) {}
    ArgTable(std::initializer_list<Arg> table) : std::vector<Arg>(table) {}
    bool checked = false;           // made by rt::sig<P>()
    const char *receiver = nullptr; // the receiver P lists before the table's names, if any
};

// RuntimeError at registration when `table` does not suit what it is registered
// as: `receiver` is "self" (methods), "cls" (class methods) or nullptr
// (functions, static methods, complete tables).
void check_receiver(const ArgTable &table, const char *receiver, const std::string &where);

// The test build checks every argument slot a body reads.
#if defined(_GLIBCXX_ASSERTIONS) || defined(LUMORA_CHECK_ARG_SLOTS)
#define LUMORA_ARG_SLOT_CHECKS 1
#endif
[[noreturn]] void raise_arg_slot(size_t i, size_t n);

// A vector of objects that keeps short argument lists off the heap.
class ObjectVec {
public:
    static constexpr size_t kInline = 8;
    void resize(size_t n) {
        n_ = n;
        if (n > kInline) heap_.assign(n, nb::object());
        else heap_.clear();
    }
    nb::object &operator[](size_t i) {
#ifdef LUMORA_ARG_SLOT_CHECKS
        if (i >= n_) raise_arg_slot(i, n_);
#endif
        return n_ > kInline ? heap_[i] : inline_[i];
    }
    const nb::object &operator[](size_t i) const {
#ifdef LUMORA_ARG_SLOT_CHECKS
        if (i >= n_) raise_arg_slot(i, n_);
#endif
        return n_ > kInline ? heap_[i] : inline_[i];
    }
    size_t size() const { return n_; }

private:
    nb::object inline_[kInline];
    std::vector<nb::object> heap_;
    size_t n_ = 0;
};

// The parsed arguments of one call, in declaration order (for methods the
// instance is element 0). Numeric kinds are already converted.
class Args {
public:
    ObjectVec v;
    nb::object varargs; // tuple, when the signature takes *args
    nb::object kwargs;  // dict, when the signature takes **kwargs
    // The declared names, shared with the signature so that conversions can name
    // the argument even after the function object is gone (a running coroutine).
    std::shared_ptr<const std::vector<const char *>> names;

    nb::handle operator[](size_t i) const { return v[i]; }
    nb::handle self() const { return v[0]; }
    size_t size() const { return v.size(); }
    bool is_none(size_t i) const { return v[i].is_none(); }
    const char *name(size_t i) const; // the declared name ("argument" when unknown)
    long long to_int(size_t i) const; // of an Int argument; OverflowError naming it beyond 64 bits
    double to_double(size_t i) const; // of a Float argument
    bool to_bool(size_t i) const { return v[i].ptr() == Py_True; }
    std::string to_string(size_t i) const; // of a Str argument; ValueError naming it for lone surrogates
};

class Signature {
public:
    Signature(std::string func_name, std::vector<Arg> args, bool var_args = false, bool var_kwargs = false);
    // Parses a vectorcall argument vector; raises TypeError (nb::python_error) on refusal.
    void parse(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, Args &out) const;
    const std::string &name() const { return name_; }
    const std::vector<Arg> &args() const { return args_; }
    bool var_args() const { return var_args_; }
    bool var_kwargs() const { return var_kwargs_; }

private:
    [[noreturn]] void raise_count(Py_ssize_t found) const;
    [[noreturn]] void raise_missing(const Args &out) const;
    void convert(Args &out) const;

    std::string name_;
    std::vector<Arg> args_;
    std::vector<nb::object> interned_;
    std::shared_ptr<const std::vector<const char *>> names_;
    Py_ssize_t n_required_ = 0;
    bool var_args_, var_kwargs_;
};

// The conversions on their own, for code that takes values from elsewhere.
nb::object convert_int(nb::handle value, const char *arg_name);
nb::object convert_float(nb::handle value);

} // namespace lumora::rt
