// Circuit diagrams: one text line per qubit in box-drawing characters, a
// structured record with a greedy layering, a comparison of two circuits and a
// quantikz LaTeX export. The symbol table is the caller's configuration and is
// written into the LaTeX unchanged, so it must hold trusted LaTeX source.
#include <lumora/circuit/gates.hpp>
#include <lumora/runtime/runtime.hpp>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace rt = lumora::rt;
namespace nb = nanobind;
using lumora::circuit::GateKind;
using lumora::circuit::kind_index;
using lumora::circuit::Model;
using rt::Arg;
using rt::Args;
using rt::call_method;
using rt::getattr;
using rt::Kind;
using rt::setattr;

namespace {

// Draws circuits as text, groups their gates into layers, compares two circuits and writes LaTeX.
// For the text, symbol_of chooses a gate's label, gate_column turns the gate into one piece per
// line, and the pieces are appended line by line in gate order. visualize does this in C++ buffers
// while the instance still has the class's own helper methods, and otherwise calls the overriding
// helpers. The LaTeX export builds its own table with one column per gate. The combined records
// call visualize and the layering through the instance, so overrides count there as well.
LUMORA_NAMES(config, gate_symbols, gate_type, targets, parameters, name, n_qubits, gates, depth, get, visualize,
             _create_qubit_lines, _add_gate_to_lines, _compute_circuit_layers);

struct State {
    // Module-level functions read the module's classes when they run, as Python
    // code does, so a class rebound on the module is the one they build.
    rt::Globals globals;
    // Supplies the default configuration in CircuitVisualizer's __init__, independent of what the
    // module name VisualizationConfig is bound to later.
    rt::Immortal config_cls;
    // The class's own _create_qubit_lines and _add_gate_to_lines functions.
    rt::Immortal create_lines_fn, add_gate_fn;
};
State S;

// Bounds on what one drawing may allocate (code points of text, lines).
constexpr long long kMaxLines = 1LL << 24;
// Counts code points in the text drawing, whose buffers use four bytes for each (1 GiB at the
// limit), but bytes in the LaTeX export.
constexpr long long kMaxChars = 1LL << 28;

// The drawing is assembled in char32_t, so one element is one character and size() gives the width
// of a piece directly.
constexpr char32_t kH = U'\u2500';    // ─
constexpr char32_t kV = U'\u2502';    // │
constexpr char32_t kDot = U'\u25CF';  // ●
constexpr char32_t kPlus = U'\u2295'; // ⊕

// Pending signals are answered at step 0 and every 1024th step after it.
void poll_signals(size_t step) {
    if ((step & 1023) == 0) rt::check_signals();
}

using rt::snapshot;

[[noreturn]] void index_error() { rt::raise(PyExc_IndexError, "list index out of range"); }

[[noreturn]] void too_large(const std::string &what) { rt::raise(PyExc_MemoryError, "cannot allocate " + what); }

long long as_index(nb::handle o) {
    // Accepts objects with __index__, such as numpy integers, and raises TypeError for floats.
    nb::object i = rt::steal_or_throw(PyNumber_Index(o.ptr()));
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow > 0) return kMaxLines * 4; // never a line: out of range
    // A huge negative index becomes -1, so callers need just the test v < 0 to reject negative
    // values.
    if (overflow < 0) return -1;
    return v;
}

[[noreturn]] void negative_index(long long n_qubits) {
    rt::raise_value_error("Qubit indices must be in range [0, " + std::to_string(n_qubits) + ")");
}

// The symbol of a gate: config.gate_symbols looked up afresh, falling back to
// the member's name; a non-string symbol is written in its text form.
nb::object symbol_of(nb::handle self, nb::handle gate) {
    nb::object config = getattr(self, N.config);
    nb::object table = getattr(config, N.gate_symbols);
    nb::object sym;
    // An exact dict is read directly. A subclass or another mapping takes the branch below, so its
    // own get method is honoured.
    if (PyDict_CheckExact(table.ptr())) {
        nb::object gt = getattr(gate, N.gate_type);
        nb::object name = getattr(gt, N.name);
        // Returns a borrowed reference, or null both for a missing key and for a failed lookup;
        // the pending exception tells the two apart.
        PyObject *v = PyDict_GetItemWithError(table.ptr(), gt.ptr());
        if (!v && PyErr_Occurred()) throw nb::python_error();
        sym = v ? nb::borrow(v) : name;
    } else {
        nb::object get = getattr(table, N.get);
        // Type and name are read whether or not the table has an entry, as they would be for
        // table.get(gate.gate_type, gate.gate_type.name).
        nb::object gt = getattr(gate, N.gate_type);
        nb::object name = getattr(gt, N.name);
        PyObject *argv[] = {gt.ptr(), name.ptr()};
        sym = rt::steal_or_throw(PyObject_Vectorcall(get.ptr(), argv, 2, nullptr));
    }
    if (PyUnicode_Check(sym.ptr())) return sym;
    nb::object empty = nb::str("");
    return rt::steal_or_throw(PyObject_Format(sym.ptr(), empty.ptr()));
}

// Yields one element per code point, lone surrogates included, so the length matches Python's len.
std::u32string to_u32(nb::handle s) {
    Py_ssize_t n = PyUnicode_GetLength(s.ptr());
    if (n < 0) throw nb::python_error();
    std::u32string out((size_t) n, U'\0');
    for (Py_ssize_t i = 0; i < n; ++i) out[(size_t) i] = (char32_t) PyUnicode_ReadChar(s.ptr(), i);
    return out;
}

std::string to_utf8(nb::handle s) {
    // surrogatepass lets a symbol with a lone surrogate through; export_latex decodes with the
    // same handler, and both must stay in step.
    nb::object b = rt::steal_or_throw(PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass"));
    return std::string(PyBytes_AS_STRING(b.ptr()), (size_t) PyBytes_GET_SIZE(b.ptr()));
}

nb::object from_u32(const std::u32string &s) {
    return rt::steal_or_throw(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, s.data(), (Py_ssize_t) s.size()));
}

// Rejects negative indices but has no upper limit, because the callers differ: the text drawing
// raises or skips, and the LaTeX export falls back to a simpler form. n_qubits serves the error
// message alone.
std::vector<long long> indices_of(nb::handle seq, long long n_qubits) {
    nb::object items = snapshot(seq);
    std::vector<long long> out;
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(items.ptr()); ++k) {
        long long v = as_index(nb::borrow(PyList_GET_ITEM(items.ptr(), k)));
        if (v < 0) negative_index(n_qubits);
        out.push_back(v);
    }
    return out;
}

std::vector<long long> controls_of(nb::handle gate, long long n_qubits) {
    nb::object c = rt::optional_attr(gate, "controls");
    // A missing attribute, None and an empty sequence all mean that the gate has no extra
    // controls.
    if (!c.is_valid() || c.is_none() || !rt::truthy(c)) return {};
    return indices_of(c, n_qubits);
}

// ------------------------------------------------------------------ one column

// The pieces one gate appends, as (line, text) in line order.
using Column = std::vector<std::pair<long long, std::u32string>>;

// Computes what one gate adds to the lines without changing them. n_qubits is the number of lines
// the column must cover, while n_lines is the number that exist; they can differ when
// _add_gate_to_lines is called directly.
Column gate_column(nb::handle gate, const std::u32string &sym, long long n_qubits, long long n_lines) {
    nb::object gt = getattr(gate, N.gate_type);
    bool is_cnot = rt::equal(gt, Model::get().member(GateKind::CNOT));
    nb::object targets_obj = getattr(gate, N.targets);
    nb::object targets = snapshot(targets_obj);
    Py_ssize_t nt = PyList_GET_SIZE(targets.ptr());
    std::vector<long long> ctrl = controls_of(gate, n_qubits);

    std::map<long long, int> role; // 3 target, 2 control
    // Lines named directly by the gate. They must exist, and they get a piece even when they lie
    // at or beyond n_qubits.
    std::vector<long long> explicit_lines(ctrl);
    long long c = -1, t = -1;
    size_t w;
    std::u32string target_piece;
    if (is_cnot) {
        // For CNOT the first target entry is the control and the second the target; further
        // entries are not read. The symbol from the configuration is not used for this gate.
        if (nt < 2) index_error();
        c = as_index(nb::borrow(PyList_GET_ITEM(targets.ptr(), 0)));
        t = as_index(nb::borrow(PyList_GET_ITEM(targets.ptr(), 1)));
        if (c < 0 || t < 0) negative_index(n_qubits);
        w = 3;
        explicit_lines.push_back(c);
        explicit_lines.push_back(t);
        target_piece = {kH, kPlus, kH};
    } else {
        // Width in code points of the symbol with one dash on either side.
        w = sym.size() + 2;
        target_piece = std::u32string(1, kH) + sym + std::u32string(1, kH);
        // A single target is checked strictly and raises when it has no line. With several
        // targets, those at or beyond n_qubits are dropped further down.
        if (nt == 1) {
            t = as_index(nb::borrow(PyList_GET_ITEM(targets.ptr(), 0)));
            if (t < 0) negative_index(n_qubits);
            explicit_lines.push_back(t);
        }
    }
    // The range checks come before the first piece is built, so a gate that fails here leaves the
    // drawing as it was.
    for (long long q : explicit_lines)
        if (q >= n_lines) index_error();
    if (n_qubits > n_lines) index_error();

    // Controls are entered first and targets afterwards, so a line that is both is drawn as a
    // target.
    for (long long q : ctrl) role[q] = 2;
    if (is_cnot) role[c] = std::max(role[c], 2);
    std::vector<long long> involved(ctrl);
    if (is_cnot || nt == 1) {
        role[t] = 3;
        involved.push_back(t);
        if (is_cnot) involved.push_back(c);
    } else {
        for (long long q : indices_of(targets, n_qubits))
            if (q < n_qubits) {
                role[q] = 3;
                involved.push_back(q);
            }
    }
    bool connector = (is_cnot || !ctrl.empty()) && !involved.empty();
    long long low = 0, high = 0;
    if (connector) {
        low = *std::min_element(involved.begin(), involved.end());
        high = *std::max_element(involved.begin(), involved.end());
    }
    // Controls and connectors need three places; every piece of the column
    // has the same width so the lines stay equal.
    size_t width = connector ? std::max<size_t>(w, 3) : w;
    // A controlled gate with symbol Rx has width 4, so its control becomes ─●── and a line crossed
    // in between ─│──.
    auto padded = [&](std::u32string p) {
        p.append(width > p.size() ? width - p.size() : 0, kH);
        return p;
    };

    Column col;
    auto piece_for = [&](long long i) -> std::u32string {
        auto it = role.find(i);
        int r = it == role.end() ? 0 : it->second;
        if (is_cnot && i == c && i == t && ctrl.empty()) return {kH, kDot, kH, kH, kPlus, kH};
        if (r == 3) return padded(target_piece);
        if (r == 2) return padded({kH, kDot, kH});
        // Reached only by lines without a role strictly between the outermost involved ones. A
        // CNOT from 0 to 2 on four lines gives ─●─, ─│─, ─⊕─ and ───.
        if (connector && i > low && i < high) return padded({kH, kV, kH});
        return std::u32string(width, kH);
    };
    std::vector<long long> lines;
    for (long long i = 0; i < n_qubits; ++i) lines.push_back(i);
    for (long long q : explicit_lines)
        if (q >= n_qubits) lines.push_back(q);
    // A line may have been named several times, for instance as control and as target. Sorting and
    // removing repeats ensures that it gets one piece.
    std::sort(lines.begin(), lines.end());
    lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
    for (long long i : lines) col.emplace_back(i, piece_for(i));
    return col;
}

// ------------------------------------------------------------------ text diagram

nb::object create_lines(long long n) {
    if (n > kMaxLines) too_large(std::to_string(n) + " qubit lines");
    // A negative count gives an empty list, as multiplying a Python list by it would.
    Py_ssize_t count = n > 0 ? (Py_ssize_t) n : 0;
    // The four leading dashes have to match the initial buffers in visualize, or the two routes
    // would draw different pictures.
    nb::object line = nb::str("\u2500\u2500\u2500\u2500");
    nb::object list = rt::steal_or_throw(PyList_New(count));
    // The slots share one string, which is harmless because an append stores a new string in its
    // slot. PyList_SET_ITEM takes over a reference, hence the Py_NewRef for each slot.
    for (Py_ssize_t i = 0; i < count; ++i) PyList_SET_ITEM(list.ptr(), i, Py_NewRef(line.ptr()));
    return list;
}

LUMORA_ARGS(AddGateArgs, self, lines, gate, n_qubits);
// Changes the caller's list in place and returns None. The column is complete before the first
// append, so an error raised while reading the gate leaves the lines unchanged.
nb::object add_gate_to_lines(Args &a) {
    nb::handle self = a.self(), lines = a[AddGateArgs::lines], gate = a[AddGateArgs::gate];
    long long n = a.to_int(AddGateArgs::n_qubits);
    nb::object sym = symbol_of(self, gate);
    Column col = gate_column(gate, to_u32(sym), n, (long long) PyList_GET_SIZE(lines.ptr()));
    for (auto &[i, piece] : col) {
        // Reading the gate runs Python code that could have shortened the list since its size was
        // passed to gate_column.
        if (i >= PyList_GET_SIZE(lines.ptr())) index_error();
        nb::object cur = nb::borrow(PyList_GET_ITEM(lines.ptr(), (Py_ssize_t) i));
        nb::object p = from_u32(piece);
        nb::object joined = rt::steal_or_throw(PyNumber_InPlaceAdd(cur.ptr(), p.ptr()));
        if (i >= PyList_GET_SIZE(lines.ptr())) index_error(); // the addition may have run caller code
        // PyList_SetItem takes over the reference to the new string, even on failure, so it is
        // released from the owning object here.
        rt::check(PyList_SetItem(lines.ptr(), (Py_ssize_t) i, joined.release().ptr()) == 0);
    }
    return nb::none();
}

bool own_method(nb::handle self, const rt::Immortal &name, const rt::Immortal &original) {
    // The lookup goes through the instance, so an override in a subclass, on the instance or
    // patched into the class is noticed. The result is true only for a method bound to this very
    // object around the original function.
    nb::object bound = getattr(self, name);
    return PyMethod_Check(bound.ptr()) && PyMethod_GET_FUNCTION(bound.ptr()) == original.ptr() &&
           PyMethod_GET_SELF(bound.ptr()) == self.ptr();
}

std::u32string label(size_t i) {
    std::string s = "q" + std::to_string(i) + ": ";
    return std::u32string(s.begin(), s.end());
}

// One growing buffer per line, when the instance's building blocks are the
// class's own; otherwise the steps go through the instance.
nb::object visualize(nb::handle self, nb::handle circuit) {
    nb::object nq = getattr(circuit, N.n_qubits);
    if (own_method(self, N._create_qubit_lines, S.create_lines_fn) &&
        own_method(self, N._add_gate_to_lines, S.add_gate_fn)) {
        // The fast route converts the qubit count itself, while the other route hands the original
        // object to the overriding methods.
        nb::object nconv = rt::convert_int(nq, "n_qubits");
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(nconv.ptr(), &overflow);
        if (n == -1 && PyErr_Occurred()) throw nb::python_error();
        if (overflow > 0 || n > kMaxLines) too_large(rt::str(nconv) + " qubit lines");
        // A negative count draws as zero lines, so without gates the result is an empty string.
        if (overflow < 0 || n < 0) n = 0;
        std::vector<std::u32string> buf((size_t) n, std::u32string(4, kH));
        // Starts with the four dashes per line that the buffers already hold and then counts each
        // piece.
        long long total = 4 * n;
        nb::object gates = snapshot(getattr(circuit, N.gates));
        for (Py_ssize_t g = 0; g < PyList_GET_SIZE(gates.ptr()); ++g) {
            poll_signals((size_t) g);
            nb::object gate = nb::borrow(PyList_GET_ITEM(gates.ptr(), g));
            nb::object sym = symbol_of(self, gate);
            // Passing n for both counts guarantees that the indices in the column are below n, so
            // the buffer access below needs no check of its own.
            Column col = gate_column(gate, to_u32(sym), n, n);
            for (auto &[i, piece] : col) {
                total += (long long) piece.size();
                // Tested before the append, so the buffers do not grow past the limit.
                if (total > kMaxChars)
                    too_large("a text diagram of more than " + std::to_string(kMaxChars) + " characters");
                buf[(size_t) i] += piece;
            }
        }
        std::u32string out;
        // The highest label is "q16777215: " with 11 characters. Together with the newline that is
        // at most 12 per line, so the output needs no second allocation.
        out.reserve((size_t) total + (size_t) n * 12);
        for (size_t i = 0; i < buf.size(); ++i) {
            if (i) out += U'\n';
            out += label(i);
            out += buf[i];
            // Frees each line once it is copied, so the buffers shrink while the output fills.
            std::u32string().swap(buf[i]);
        }
        return from_u32(out);
    }
    // Used when a helper has been replaced. The helpers are called by name with the unconverted
    // n_qubits, and the lines object returned here is the one each gate step must modify.
    nb::object lines = call_method(self, N._create_qubit_lines, {nq.ptr()});
    nb::object gates = snapshot(getattr(circuit, N.gates));
    for (Py_ssize_t g = 0; g < PyList_GET_SIZE(gates.ptr()); ++g) {
        poll_signals((size_t) g);
        call_method(self, N._add_gate_to_lines, {lines.ptr(), PyList_GET_ITEM(gates.ptr(), g), nq.ptr()});
    }
    nb::object items = snapshot(lines);
    nb::object parts = rt::steal_or_throw(PyList_New(PyList_GET_SIZE(items.ptr())));
    nb::object empty = nb::str("");
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        // An overriding helper may have stored something other than strings, so each line is put
        // into its text form.
        nb::object text = rt::steal_or_throw(PyObject_Format(PyList_GET_ITEM(items.ptr(), i), empty.ptr()));
        std::string head = "q" + std::to_string(i) + ": ";
        nb::object h = rt::text(head);
        // The list slot takes over the new reference from PyUnicode_Concat, so it needs no release
        // here.
        PyList_SET_ITEM(parts.ptr(), i, rt::check(PyUnicode_Concat(h.ptr(), text.ptr())));
    }
    nb::object sep = nb::str("\n");
    return rt::steal_or_throw(PyUnicode_Join(sep.ptr(), parts.ptr()));
}

// ------------------------------------------------------------------ layers

nb::object snapshot_set(nb::handle seq) { return rt::steal_or_throw(PySet_New(seq.ptr())); }

// A gate joins the current layer unless it shares a qubit with it, and then opens the next one; it
// is not moved back to an earlier layer. H(0), H(1), CNOT(0, 1), H(2) gives two layers, with H(2)
// in the second although qubit 2 is free in the first.
nb::object compute_layers(nb::handle circuit) {
    nb::object gates = snapshot(getattr(circuit, N.gates));
    nb::list layers;
    nb::object current = rt::steal_or_throw(PyList_New(0));
    nb::object used = rt::steal_or_throw(PySet_New(nullptr));
    for (Py_ssize_t g = 0; g < PyList_GET_SIZE(gates.ptr()); ++g) {
        poll_signals((size_t) g);
        nb::object gate = nb::borrow(PyList_GET_ITEM(gates.ptr(), g));
        nb::object targets = getattr(gate, N.targets);
        // Qubits are compared as Python objects by hash and equality, without a range check. A
        // gate with no targets and no controls clashes with nothing and joins the current layer.
        nb::object qubits = rt::steal_or_throw(PySet_New(targets.ptr()));
        nb::object controls = rt::optional_attr(gate, "controls");
        if (controls.is_valid() && !controls.is_none() && rt::truthy(controls))
            qubits = rt::steal_or_throw(PyNumber_Or(qubits.ptr(), nb::handle(snapshot_set(controls)).ptr()));
        nb::object common = rt::steal_or_throw(PyNumber_And(used.ptr(), qubits.ptr()));
        if (PySet_GET_SIZE(common.ptr()) > 0) {
            if (PyList_GET_SIZE(current.ptr()) > 0) layers.append(current);
            // A new list is needed because the finished one now belongs to layers; emptying it in
            // place would erase that layer.
            current = rt::steal_or_throw(PyList_New(0));
            used = rt::steal_or_throw(PySet_New(nullptr));
        }
        nb::dict entry;
        entry["gate_type"] = getattr(getattr(gate, N.gate_type), N.name);
        // The record holds the object read from the gate, so a later change to a mutable targets
        // list shows in it.
        entry["targets"] = targets;
        entry["parameters"] = getattr(gate, N.parameters);
        rt::check(PyList_Append(current.ptr(), entry.ptr()) == 0);
        used = rt::steal_or_throw(PyNumber_InPlaceOr(used.ptr(), qubits.ptr()));
    }
    // The last layer has no following clash to close it. A circuit without gates gives an empty
    // list.
    if (PyList_GET_SIZE(current.ptr()) > 0) layers.append(current);
    return layers;
}

// ------------------------------------------------------------------ LaTeX

nb::object export_latex(nb::handle self, nb::handle circuit) {
    nb::object nconv = rt::convert_int(getattr(circuit, N.n_qubits), "n_qubits");
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(nconv.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow > 0 || n > kMaxLines) too_large(rt::str(nconv) + " qubit rows");
    if (overflow < 0 || n < 0) n = 0;
    nb::object gates = snapshot(getattr(circuit, N.gates));
    // The row already ends with a separator, which is why the first gate adds none.
    std::vector<std::string> rows((size_t) n, "\\ket{0} & ");
    long long total = 12 * n;
    auto in_range = [&](long long q) { return q >= 0 && q < n; };
    for (Py_ssize_t g = 0; g < PyList_GET_SIZE(gates.ptr()); ++g) {
        poll_signals((size_t) g);
        nb::object gate = nb::borrow(PyList_GET_ITEM(gates.ptr(), g));
        std::string sym = to_utf8(symbol_of(self, gate));
        int kind = kind_index(getattr(gate, N.gate_type));
        // Negative indices raise, but indices past the last row are tolerated and steer the gate
        // into the general branch below.
        std::vector<long long> t = indices_of(getattr(gate, N.targets), n);
        std::vector<long long> ctrl = controls_of(gate, n);
        std::map<long long, std::string> cell;
        // Signed distance between two rows, as quantikz expects for its vertical wires: from row 2
        // to row 0 it is -2.
        auto d = [](long long from, long long to) { return std::to_string(to - from); };
        // True when at least `need` targets exist, the first `need` of them have a row and every
        // control has one. A special form would otherwise point outside the table.
        auto all_in = [&](size_t need) {
            if (t.size() < need) return false;
            for (size_t k = 0; k < need; ++k)
                if (!in_range(t[k])) return false;
            for (long long q : ctrl)
                if (!in_range(q)) return false;
            return true;
        };
        // The row that extra controls point to; -1 means that none was found and the controls are
        // not drawn.
        long long anchor = -1;
        std::map<long long, std::string> own;
        if (kind == (int) GateKind::CNOT && all_in(2)) {
            // A CNOT from 0 to 2 puts \ctrl{2} in row 0 and \targ{} in row 2; row 1 has no cell
            // and later gets \qw.
            own[t[0]] = "\\ctrl{" + d(t[0], t[1]) + "}";
            own[t[1]] = "\\targ{}";
            anchor = t[1];
        } else if (kind == (int) GateKind::CZ && all_in(2)) {
            own[t[0]] = "\\ctrl{" + d(t[0], t[1]) + "}";
            own[t[1]] = "\\control{}";
            anchor = t[1];
        } else if (kind == (int) GateKind::SWAP && all_in(2)) {
            own[t[0]] = "\\swap{" + d(t[0], t[1]) + "}";
            own[t[1]] = "\\targX{}";
            anchor = t[0];
        } else if (kind == (int) GateKind::CCX && all_in(3)) {
            // Both controls point at the last target: on rows 0, 1 and 2 this gives \ctrl{2},
            // \ctrl{1} and \targ{}.
            own[t[0]] = "\\ctrl{" + d(t[0], t[2]) + "}";
            own[t[1]] = "\\ctrl{" + d(t[1], t[2]) + "}";
            own[t[2]] = "\\targ{}";
            anchor = t[2];
        } else if (kind == (int) GateKind::CSWAP && all_in(3)) {
            // The control reaches the first swapped row and the swap spans the rest: rows 0, 1 and
            // 2 get \ctrl{1}, \swap{1} and \targX{}.
            own[t[0]] = "\\ctrl{" + d(t[0], t[1]) + "}";
            own[t[1]] = "\\swap{" + d(t[1], t[2]) + "}";
            own[t[2]] = "\\targX{}";
            anchor = t[1];
        } else {
            // General form, also taken by the special kinds when an index has no row. Each target
            // inside the table gets its own box and the others are left out.
            for (long long q : t)
                if (in_range(q)) own[q] = "\\gate{" + sym + "}";
            // Controls of a gate with several targets point at the first one. If that target or a
            // control is out of range, the control rows stay plain wires.
            if (!t.empty() && all_in(1)) anchor = t[0];
        }
        if (anchor >= 0)
            for (long long q : ctrl) cell[q] = "\\ctrl{" + d(q, anchor) + "}";
        // Copied after the controls, so a row that is both control and target shows the gate's own
        // cell.
        for (auto &[q, s] : own) cell[q] = s;
        for (long long q = 0; q < n; ++q) {
            auto it = cell.find(q);
            // The conditional yields a temporary string, and binding it to a const reference keeps
            // it alive until the end of the loop body.
            const std::string &c = it == cell.end() ? std::string("\\qw") : it->second;
            if (g) rows[(size_t) q] += " & ";
            rows[(size_t) q] += c;
            // The 3 stands for the " & " separator. The total is compared with the limit once per
            // gate, after its column has been added.
            total += (long long) c.size() + 3;
        }
        if (total > kMaxChars) too_large("a LaTeX text of more than " + std::to_string(kMaxChars) + " bytes");
    }
    std::string out = "\\begin{quantikz}";
    for (auto &r : rows) {
        out += "\n";
        out += r;
        out += " \\\\";
        // Releases the row's memory once it is in the output.
        std::string().swap(r);
    }
    out += "\n\\end{quantikz}";
    return rt::steal_or_throw(PyUnicode_DecodeUTF8(out.data(), (Py_ssize_t) out.size(), "surrogatepass"));
}

// ------------------------------------------------------------------ records

nb::object diagram_entry(nb::handle self, nb::handle circuit) {
    nb::dict d;
    // Called by name, so a subclass that draws differently is also reflected in comparisons.
    d["ascii"] = call_method(self, N.visualize, {circuit.ptr()});
    d["n_gates"] = nb::int_(rt::length(getattr(circuit, N.gates)));
    d["depth"] = getattr(circuit, N.depth);
    return d;
}

LUMORA_ARGS(CompareArgs, self, circuit1, circuit2);
nb::object compare_circuits(Args &a) {
    nb::handle self = a.self();
    nb::object e1 = diagram_entry(self, a[CompareArgs::circuit1]);
    nb::object e2 = diagram_entry(self, a[CompareArgs::circuit2]);
    nb::dict diff;
    // Python subtraction, second minus first: 3 gates against 5 gives 2.
    diff["gate_diff"] = rt::sub(e2["n_gates"], e1["n_gates"]);
    diff["depth_diff"] = rt::sub(e2["depth"], e1["depth"]);
    nb::dict d;
    d["circuit1"] = e1;
    d["circuit2"] = e2;
    d["differences"] = diff;
    return d;
}

// Every method that takes one circuit.
LUMORA_ARGS(CircuitArgs, self, circuit);

nb::object circuit_diagram(Args &a) {
    nb::handle self = a.self(), circuit = a[CircuitArgs::circuit];
    nb::object layers = call_method(self, N._compute_circuit_layers, {circuit.ptr()});
    nb::dict d;
    d["n_qubits"] = getattr(circuit, N.n_qubits);
    d["n_gates"] = nb::int_(rt::length(getattr(circuit, N.gates)));
    // The circuit's own depth, not the number of layers; the greedy grouping can yield more layers
    // than that.
    d["depth"] = getattr(circuit, N.depth);
    d["layers"] = layers;
    d["ascii"] = call_method(self, N.visualize, {circuit.ptr()});
    return d;
}

nb::object default_symbols() {
    const Model &m = Model::get();
    // A new dictionary on each call, so editing the table of one configuration does not affect
    // another.
    nb::dict t;
    const std::pair<GateKind, const char *> table[] = {
        {GateKind::H, "H"},         {GateKind::X, "X"},   {GateKind::Y, "Y"},         {GateKind::Z, "Z"},
        {GateKind::S, "S"},         {GateKind::T, "T"},   {GateKind::CNOT, "\u2295"}, {GateKind::CZ, "\u25CF"},
        {GateKind::SWAP, "\u00D7"}, {GateKind::RX, "Rx"}, {GateKind::RY, "Ry"},       {GateKind::RZ, "Rz"}};
    // Kinds not listed, such as CCX and CSWAP, are drawn with their member name through the
    // fallback in symbol_of.
    for (auto &[k, s] : table) t[m.member(k)] = nb::str(s);
    return t;
}

LUMORA_ARGS(InitArgs, self, config);
LUMORA_ARGS(LinesArgs, self, n_qubits);
LUMORA_ARGS(VisualizeArgs, circuit, config);

} // namespace

LUMORA_MODULE(wiresketch, m) {
    m.attr("__doc__") = "Circuit diagrams as text, structured layer records, comparisons and LaTeX export.";
    N.intern_all();
    S.globals.bind(m);
    nb::object core = rt::import("lumora.core");
    m.attr("UnifiedCircuit") = core.attr("UnifiedCircuit");
    m.attr("GateType") = core.attr("GateType");
    m.attr("dataclass") = rt::import("dataclasses").attr("dataclass");
    nb::object typing = rt::import("typing");
    // The field annotation Dict[GateType, str] is a string, and these module attributes supply the
    // names it refers to.
    for (const char *n : {"Dict", "List", "Optional"}) m.attr(n) = typing.attr(n);

    {
        rt::ClassBuilder cb(m, "VisualizationConfig", {},
                            "Configuration for circuit visualization.\n\n"
                            "Only gate_symbols (None: the default table) is read; width, show_measurements\n"
                            "and show_barriers are stored only, so diagrams are never wrapped or filtered.");
        cb.field("width", "int", nb::int_(80))
            .field("show_measurements", "bool", nb::bool_(true))
            .field("show_barriers", "bool", nb::bool_(true))
            .field("gate_symbols", "Dict[GateType, str]", nb::none())
            .method("__post_init__", {}, [](Args &a) {
                // Only None is replaced. An empty dictionary is kept, and gates are then labelled
                // by their member names.
                if (getattr(a.self(), N.gate_symbols).is_none()) setattr(a.self(), N.gate_symbols, default_symbols());
                return nb::none();
            });
        S.config_cls.set(cb.build_dataclass());
    }
    {
        rt::ClassBuilder cb(m, "CircuitVisualizer", {}, "ASCII and LaTeX circuit visualization.");
        cb.method(
              "__init__", rt::sig<InitArgs>({Arg("config").none()}),
              [](Args &a) {
                  nb::object config = nb::borrow(a[InitArgs::config]);
                  if (!rt::truthy(config)) config = rt::steal_or_throw(PyObject_CallNoArgs(S.config_cls.ptr()));
                  // The object itself is kept and symbol_of reads it again for each gate, so later
                  // changes to its gate_symbols show in the next drawing.
                  setattr(a.self(), N.config, config);
                  return nb::none();
              },
              "Draw with config (None or falsy: a default VisualizationConfig).")
            .method(
                "visualize", rt::sig<CircuitArgs>({Arg("circuit")}),
                [](Args &a) { return visualize(a.self(), a[CircuitArgs::circuit]); },
                "Create ASCII visualization of circuit.")
            .method(
                "_create_qubit_lines", rt::sig<LinesArgs>({Arg("n_qubits", Kind::Int)}),
                [](Args &a) { return create_lines(a.to_int(LinesArgs::n_qubits)); }, "Create initial qubit lines.")
            .method("_add_gate_to_lines",
                    rt::sig<AddGateArgs>({Arg("lines", Kind::List), Arg("gate"), Arg("n_qubits", Kind::Int)}),
                    add_gate_to_lines, "Add gate visualization to qubit lines.")
            .method("get_circuit_diagram", rt::sig<CircuitArgs>({Arg("circuit")}), circuit_diagram,
                    "Get structured circuit diagram data.\n\n"
                    "Returns:\n    n_qubits, n_gates, depth, layers and the ascii drawing")
            .method(
                "_compute_circuit_layers", rt::sig<CircuitArgs>({Arg("circuit")}),
                [](Args &a) { return compute_layers(a[CircuitArgs::circuit]); },
                "Compute circuit layers for visualization.")
            .method(
                "export_latex", rt::sig<CircuitArgs>({Arg("circuit")}),
                [](Args &a) { return export_latex(a.self(), a[CircuitArgs::circuit]); },
                "Export circuit to LaTeX (quantikz) format.")
            .method("compare_circuits", rt::sig<CompareArgs>({Arg("circuit1"), Arg("circuit2")}), compare_circuits,
                    "Compare two circuits side by side.\n\n"
                    "Returns:\n    circuit1 and circuit2 (ascii, n_gates, depth) and differences (gate_diff,\n"
                    "    depth_diff: the second minus the first)");
        nb::object cls = cb.build();
        nb::object d = cls.attr("__dict__");
        // Taken from the class dictionary to get the plain functions, which own_method compares by
        // identity. A later replacement on the class therefore no longer matches and switches
        // visualize to the slower route.
        S.create_lines_fn.set(d["_create_qubit_lines"]);
        S.add_gate_fn.set(d["_add_gate_to_lines"]);
    }
    rt::def(
        m, "visualize_circuit", rt::sig<VisualizeArgs>({Arg("circuit"), Arg("config").none()}),
        [](Args &a) {
            // The class is looked up by name at call time, and a config of None passes through to
            // the constructor, which creates the default.
            nb::object vis = rt::call1(S.globals("CircuitVisualizer"), a[VisualizeArgs::config]);
            return call_method(vis, N.visualize, {a[VisualizeArgs::circuit].ptr()});
        },
        "Convenience function to visualize a circuit.\n\n"
        "The ASCII drawing of CircuitVisualizer(config).visualize(circuit).");
}
