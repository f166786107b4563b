// Template-based circuit optimization: runs of gate types replaced by shorter
// runs in one left-to-right pass (the earlier template wins a tie), and a pass
// merging runs of like rotations on one qubit.
#include <lumora/circuit/rewrite.hpp>
#include <lumora/optimization/passes.hpp>

#include <array>
#include <cmath>
#include <complex>
#include <memory>
#include <numbers>
#include <string>
#include <unordered_map>
#include <vector>

namespace rt = lumora::rt;
namespace nb = nanobind;
using lumora::circuit::GateKind;
using lumora::circuit::Model;
using lumora::rewrite::GateInfo;
using lumora::rewrite::GateView;
using rt::Arg;
using rt::Args;
using rt::call_method;
using rt::getattr;
using rt::Kind;

namespace {

// Compared with the absolute value of the summed angle of a whole run, not of each gate. The test
// keeps a run only above this value, so a sum of exactly 1e-10 is dropped.
constexpr double kRotationThreshold = 1e-10;

using Fields = lumora::rewrite::Names;

LUMORA_NAMES(circuit, templates, pattern, replacement, pattern_qubits, find_matches, apply_templates, _matches_template,
             _create_replacement_gates);

// Filled once while the module is set up and only read afterwards. The two originals can be set
// only after the TemplateOptimizer class is built, since they are taken from its dictionary.
struct State {
    // TemplateOptimizer's own methods, so a pass can tell when one was replaced.
    rt::Immortal original_matches, original_create;
    // Module-level functions read the module's classes when they run, as Python
    // code does, so a class rebound on the module is the one they build.
    rt::Globals globals;
};
State S;

// ------------------------------------------------------------------ templates

using Mat = std::array<std::complex<double>, 4>; // row-major 2x2

// The matrix of a fixed single-qubit kind; false for any other kind.
bool fixed_matrix(int kind, Mat &m) {
    const double r = 1.0 / std::sqrt(2.0);
    const std::complex<double> i(0, 1);
    switch ((GateKind) kind) {
        case GateKind::H: m = {r, r, r, -r}; return true;
        case GateKind::X: m = {0, 1, 1, 0}; return true;
        case GateKind::Y: m = {0, -i, i, 0}; return true;
        case GateKind::Z: m = {1, 0, 0, -1}; return true;
        case GateKind::S: m = {1, 0, 0, i}; return true;
        // Four of these multiply to exp(i*pi) = -1 in the last entry, which gives Z exactly, so
        // the T T T T template carries no extra phase. The result is subject to rounding, hence
        // the tolerance in read_template.
        case GateKind::T: m = {1, 0, 0, std::polar(1.0, std::numbers::pi / 4)}; return true;
        default: return false;
    }
}

// The product of a run of kinds applied in order; false when one has no fixed matrix.
bool run_matrix(const std::vector<int> &kinds, Mat &out) {
    // Starting from the identity makes an empty run equal to the identity. That is what a
    // cancelling template's empty replacement is compared with: H H gives the identity too, so it
    // counts as exact.
    out = {1, 0, 0, 1};
    for (int k : kinds) {
        Mat g;
        if (k < 0 || !fixed_matrix(k, g)) return false;
        // Later gates multiply from the left, because the run is listed in order of application.
        // The product goes into a separate array since every entry of `out` is still needed while
        // the four sums are formed.
        Mat p = {g[0] * out[0] + g[1] * out[2], g[0] * out[1] + g[1] * out[3], g[2] * out[0] + g[3] * out[2],
                 g[2] * out[1] + g[3] * out[3]};
        out = p;
    }
    return true;
}

// A template read once from its Python object into a form the match loop can test quickly. `types`
// and `kinds` run in parallel, one entry per pattern gate. A negative kind means that only the
// Python object in `types` can decide a match.
struct Template {
    nb::object obj;
    std::vector<nb::object> types; // pattern entries
    std::vector<int> kinds;
    bool single = true; // pattern_qubits == 1
    // Under controls a global phase becomes a relative one (X Z X = -Z), so a
    // controlled window is rewritten only when the replacement is exactly the
    // pattern; `phase_safe` is false when it is known to differ.
    bool phase_safe = true;
};

// An empty pattern would match everywhere with length 0, so the scans that advance by the pattern
// length would never move on. The name is optional in the message because a template may be an
// object without that attribute.
[[noreturn]] void raise_empty_pattern(nb::handle tmpl) {
    nb::object name = rt::optional_attr(tmpl, "name");
    rt::raise_value_error("Template " + (name.is_valid() ? rt::repr(name) + " " : std::string()) +
                          "has an empty pattern: a pattern needs at least one gate type");
}

// Reads the template's attributes anew at each call, so edits made to a template between two
// passes take effect. Errors from missing attributes and from an empty pattern surface here, not
// when the template is added.
Template read_template(nb::handle tmpl) {
    Template t;
    t.obj = nb::borrow(tmpl);
    nb::object pattern = rt::snapshot(getattr(tmpl, N.pattern));
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(pattern.ptr()); ++k) {
        nb::handle e = PyList_GET_ITEM(pattern.ptr(), k);
        t.types.push_back(nb::borrow(e));
        t.kinds.push_back(lumora::circuit::kind_index(e));
    }
    if (t.kinds.empty()) raise_empty_pattern(tmpl);
    // Any value other than 1 selects the test on equal target lists in matches(); the number
    // itself is not compared with how many targets a gate has.
    t.single = rt::equal(getattr(tmpl, N.pattern_qubits), nb::int_(1));
    nb::object repl = rt::snapshot(getattr(tmpl, N.replacement));
    std::vector<int> rkinds;
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(repl.ptr()); ++k)
        rkinds.push_back(lumora::circuit::kind_index(PyList_GET_ITEM(repl.ptr(), k)));
    Mat a, b;
    // The flag is cleared only when both products can be computed and some entry differs. For X Z
    // X the first entry is -1 against 1 for Z, so the template is marked; H X H agrees with Z up
    // to rounding and stays usable under controls. A pattern with a kind that has no fixed matrix,
    // such as a rotation, keeps the flag true.
    if (run_matrix(t.kinds, a) && run_matrix(rkinds, b))
        for (int k = 0; k < 4; ++k)
            if (std::abs(a[k] - b[k]) > 1e-12) t.phase_safe = false;
    return t;
}

// Compares kind numbers when both sides have one, and otherwise falls back on Python equality,
// which lets a template name gate types outside the known kinds. That fallback can run Python code
// and so can raise.
bool type_equal(const GateInfo &g, const Template &t, size_t k) {
    if (g.kind >= 0 && t.kinds[k] >= 0) return g.kind == t.kinds[k];
    return rt::equal(g.type, t.types[k]);
}

// The match test on gates [start, start + len) of the view.
bool matches(const GateView &v, Py_ssize_t n, Py_ssize_t start, const Template &t) {
    const Py_ssize_t len = (Py_ssize_t) t.kinds.size();
    // The one test covers a pattern longer than the circuit as well: with n = 3 and len = 4 the
    // limit is -1, which every non-negative start exceeds. It has to come before any access to the
    // view.
    if (start < 0 || start > n - len) return false;
    for (Py_ssize_t k = 0; k < len; ++k)
        if (!type_equal(v[start + k], t, (size_t) k)) return false;
    const GateInfo &first = v[start];
    // Comparing each gate with the first is enough to show that all of them agree.
    // replacement_gates relies on this when it copies controls from the first gate alone.
    for (Py_ssize_t k = 1; k < len; ++k)
        if (!lumora::rewrite::same_controls(v[start + k], first)) return false;
    if (t.single) {
        // Reading the first target of an empty list raises the index error here, after types and
        // controls have matched, instead of counting as a mismatch.
        if (first.targets.empty()) lumora::rewrite::raise_list_index();
        const int q = first.targets[0];
        for (Py_ssize_t k = 1; k < len; ++k) {
            const GateInfo &g = v[start + k];
            if (g.targets.size() != 1 || g.targets[0] != q) return false;
        }
    } else {
        for (Py_ssize_t k = 1; k < len; ++k)
            if (v[start + k].targets != first.targets) return false;
    }
    // Without controls the phase flag is not consulted, so X Z X is rewritten to Z there. With
    // controls the same window is reported as no match and left in place.
    return first.controls.empty() || t.phase_safe;
}

// Passes all six values by keyword, so the order of the dataclass fields does not matter, but
// `argv` and the keyword names must stay in the same order as each other. The names are built once
// and kept for later calls.
nb::object make_template(nb::handle name, nb::handle pattern, nb::handle replacement, nb::handle pattern_qubits,
                         nb::handle description, nb::handle savings) {
    static PyObject *kw = rt::kwnames({"name", "pattern", "replacement", "pattern_qubits", "description", "savings"});
    PyObject *argv[] = {name.ptr(),           pattern.ptr(),     replacement.ptr(),
                        pattern_qubits.ptr(), description.ptr(), savings.ptr()};
    return rt::steal_or_throw(PyObject_Vectorcall(S.globals("OptimizationTemplate").ptr(), argv, 0, kw));
}

// The order of the list carries meaning, since it settles which template wins at a shared start.
// Each call builds new template objects and lists, so changing one result leaves other optimizers
// alone.
nb::object standard_templates() {
    const Model &m = Model::get();
    auto types = [&](std::initializer_list<GateKind> ks) {
        nb::list l;
        for (GateKind k : ks) l.append(m.member(k));
        return l;
    };
    nb::list out;
    auto add = [&](const std::string &name, nb::list pattern, nb::list repl, const std::string &desc) {
        // The gates saved by one use of the template: T T T T to Z gives 4 - 1 = 3. The passes do
        // not read this value when they choose between matches.
        long long savings = (long long) nb::len(pattern) - (long long) nb::len(repl);
        out.append(
            make_template(nb::str(name.c_str()), pattern, repl, nb::int_(1), nb::str(desc.c_str()), nb::int_(savings)));
    };
    add("hadamard_cancel", types({GateKind::H, GateKind::H}), nb::list(), "Cancel adjacent Hadamard gates");
    for (GateKind k : {GateKind::X, GateKind::Y, GateKind::Z}) {
        std::string bare = lumora::circuit::kGateKindNames[(int) k];
        add(bare + "_cancel", types({k, k}), nb::list(), "Cancel adjacent " + bare + " gates");
    }
    add("s_to_z", types({GateKind::S, GateKind::S}), types({GateKind::Z}), "Two S gates = Z gate");
    add("t4_to_z", types({GateKind::T, GateKind::T, GateKind::T, GateKind::T}), types({GateKind::Z}),
        "Four T gates = Z gate");
    add("xzx_simplify", types({GateKind::X, GateKind::Z, GateKind::X}), types({GateKind::Z}), "Simplify X Z X pattern");
    add("hxh_to_z", types({GateKind::H, GateKind::X, GateKind::H}), types({GateKind::Z}), "H X H = Z");
    add("hzh_to_x", types({GateKind::H, GateKind::Z, GateKind::H}), types({GateKind::X}), "H Z H = X");
    return out;
}

// ------------------------------------------------------------------ optimiser

nb::object circuit_gates(nb::handle self) { return lumora::rewrite::gate_list(getattr(self, N.circuit)); }

LUMORA_ARGS(InitArgs, self, circuit);
// Each optimizer gets its own template list, so add_template on one does not affect another. The
// list is a plain attribute and may be replaced before a pass, as match_and_replace does.
nb::object optimizer_init(Args &a) {
    rt::setattr(a.self(), N.circuit, a[InitArgs::circuit]);
    rt::setattr(a.self(), N.templates, standard_templates());
    return nb::none();
}

LUMORA_ARGS(AddTemplateArgs, self, template_);
// Appends in place to whatever list `templates` holds at the time. The new template comes last and
// therefore loses ties to those already there. Its pattern is not checked until a pass or a match
// test reads it.
nb::object add_template(Args &a) {
    nb::object templates = getattr(a.self(), N.templates);
    templates.attr("append")(a[AddTemplateArgs::template_]);
    return nb::none();
}

// _matches_template and _create_replacement_gates.
LUMORA_ARGS(WindowArgs, self, start_idx, template_);
// Tests a single position. The template is read before the range check, so an empty pattern raises
// even for a start outside the circuit.
nb::object matches_template(Args &a) {
    nb::object gates = circuit_gates(a.self());
    Template t = read_template(a[WindowArgs::template_]);
    const Py_ssize_t n = PyList_GET_SIZE(gates.ptr()), len = (Py_ssize_t) t.kinds.size();
    long long start = a.to_int(WindowArgs::start_idx);
    // Must precede the view, which is built only for the window and needs valid bounds. A negative
    // start gives False and does not count from the end.
    if (start < 0 || start > n - len) return nb::borrow(Py_False);
    // The view covers only the window, yet it is still indexed by position in the whole circuit,
    // which is why matches() gets the full count and the unshifted start.
    GateView v(gates, (Py_ssize_t) start, (Py_ssize_t) start + len);
    return nb::borrow(matches(v, n, (Py_ssize_t) start, t) ? Py_True : Py_False);
}

// Scans the whole circuit once per template, so the result is ordered by template first and by
// start second. Matches of different templates may overlap; apply_templates sorts that out.
nb::object find_matches(Args &a) {
    nb::handle self = a.self();
    nb::object gates = circuit_gates(self);
    nb::object templates = rt::snapshot(getattr(self, N.templates));
    const Py_ssize_t n = PyList_GET_SIZE(gates.ptr());
    // When _matches_template has been replaced, for example in a subclass, each position is tested
    // through a Python call instead. The pattern length still sets the range and the step in that
    // case.
    const bool own = lumora::rewrite::is_own_method(self, N._matches_template, S.original_matches);
    std::unique_ptr<GateView> view;
    nb::list out;
    size_t step = 0;
    for (Py_ssize_t ti = 0; ti < PyList_GET_SIZE(templates.ptr()); ++ti) {
        nb::handle tmpl = PyList_GET_ITEM(templates.ptr(), ti);
        Template t = read_template(tmpl);
        const Py_ssize_t len = (Py_ssize_t) t.kinds.size();
        // Built at most once and shared by the later templates. If no template fits in the circuit
        // it stays null, and then the loop below does not run either, so the dereference there is
        // always backed by a view.
        if (own && !view && n >= len) view = std::make_unique<GateView>(gates, 0, n);
        for (Py_ssize_t i = 0; i <= n - len;) {
            rt::check_signals_every(++step);
            bool hit;
            if (own) {
                hit = matches(*view, n, i, t);
            } else {
                nb::object ii = nb::int_(i);
                hit = rt::truthy(call_method(self, N._matches_template, {ii.ptr(), tmpl.ptr()}));
            }
            if (hit) {
                out.append(nb::make_tuple(i, tmpl));
                // Skipping the matched gates keeps one template's matches apart. For H H H and the
                // pattern H H there is a match at 0, the scan moves to 2, past the last start of
                // 1, and the third H is left.
                i += len;
            } else {
                i += 1;
            }
        }
    }
    return out;
}

// Replacement gates on the first matched gate's targets; they keep the
// window's controls (equal on every gate of a match).
nb::object replacement_gates(nb::handle gates, long long start, nb::handle tmpl) {
    const Fields &F = Fields::get();
    Py_ssize_t n = PyList_GET_SIZE(gates.ptr());
    nb::handle first = PyList_GET_ITEM(gates.ptr(), lumora::rewrite::list_position(n, start));
    nb::object targets = getattr(first, F.targets), controls = getattr(first, F.controls);
    nb::object repl = rt::snapshot(getattr(tmpl, N.replacement));
    // Controls of None and an empty controls list are treated alike: the new gates are built with
    // None.
    bool controlled = !controls.is_none() && rt::truthy(controls);
    nb::list out;
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(repl.ptr()); ++k) {
        nb::object t = rt::snapshot(targets);
        nb::object c = controlled ? rt::snapshot(controls) : nb::none();
        nb::object type = nb::borrow(PyList_GET_ITEM(repl.ptr(), k));
        out.append(lumora::rewrite::build_gate(Model::get().gate.get(), type, t, c));
    }
    return out;
}

nb::object create_replacement_gates(Args &a) {
    return replacement_gates(circuit_gates(a.self()), a.to_int(WindowArgs::start_idx), a[WindowArgs::template_]);
}

// Works in two steps: collect all matches, then walk the gates once and write either the gate or
// its replacement. Replacement gates are not scanned again, so a pair that becomes adjacent
// through a rewrite needs another call.
nb::object apply_templates(Args &a) {
    nb::handle self = a.self();
    // Called through Python so that an overridden find_matches is honoured. Its result may
    // therefore be anything iterable, which is why each pair is checked below.
    nb::object found = rt::snapshot(call_method(self, N.find_matches));
    nb::object circuit = getattr(self, N.circuit);
    if (PyList_GET_SIZE(found.ptr()) == 0) return circuit;
    // The first match at each start, in find order: among equal starts the
    // template earlier in `templates` wins.
    std::unordered_map<long long, nb::object> first_at;
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(found.ptr()); ++k) {
        nb::object pair = rt::snapshot(PyList_GET_ITEM(found.ptr(), k));
        if (PyList_GET_SIZE(pair.ptr()) != 2)
            rt::raise_value_error("find_matches must return (start index, template) pairs");
        long long start = rt::as_int(PyList_GET_ITEM(pair.ptr(), 0), "start index");
        // emplace leaves an existing entry alone, and this is what makes the first match found at
        // a start the winner.
        first_at.emplace(start, nb::borrow(PyList_GET_ITEM(pair.ptr(), 1)));
    }
    nb::object gates = lumora::rewrite::gate_list(circuit);
    const Py_ssize_t n = PyList_GET_SIZE(gates.ptr());
    const bool own = lumora::rewrite::is_own_method(self, N._create_replacement_gates, S.original_create);
    lumora::rewrite::Rebuild out(circuit);
    for (Py_ssize_t i = 0; i < n;) {
        rt::check_signals_every((size_t) i);
        // Only positions the walk reaches are looked up. Starts outside the circuit, or inside a
        // window already replaced, are ignored without an error.
        auto it = first_at.find(i);
        if (it == first_at.end()) {
            out.readd(PyList_GET_ITEM(gates.ptr(), i));
            i += 1;
            continue;
        }
        nb::handle tmpl = it->second;
        Py_ssize_t len = rt::length(getattr(tmpl, N.pattern));
        // The pattern is read again here, and an overridden find_matches may return templates that
        // read_template has not seen. A length of 0 would leave `i` in place and the loop would
        // not end.
        if (len < 1) raise_empty_pattern(tmpl);
        nb::object ii = nb::int_(i);
        nb::object repl = own ? replacement_gates(gates, i, tmpl)
                              : call_method(self, N._create_replacement_gates, {ii.ptr(), tmpl.ptr()});
        nb::object items = rt::snapshot(repl);
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(items.ptr()); ++k) out.readd(PyList_GET_ITEM(items.ptr(), k));
        // Jumping over the window resolves overlaps in favour of the leftmost start. In H H X H, H
        // H matches at 0 and H X H at 1; the first removes two gates, the walk goes on at 2, and
        // the result is X H.
        i += len;
    }
    return out.result();
}

// ------------------------------------------------------------------ module functions

nb::object new_optimizer(nb::handle circuit) {
    PyObject *argv[] = {circuit.ptr()};
    return rt::steal_or_throw(PyObject_Vectorcall(S.globals("TemplateOptimizer").ptr(), argv, 1, nullptr));
}

// None keeps the standard templates set by the constructor. An empty list is not the same: it
// replaces them, nothing matches, and the circuit itself comes back.
nb::object match_and_replace(nb::handle circuit, nb::handle templates) {
    nb::object opt = new_optimizer(circuit);
    if (!templates.is_none()) rt::setattr(opt, N.templates, templates);
    return call_method(opt, N.apply_templates);
}

LUMORA_ARGS(CircuitArgs, circuit);
// Takes each rotation as the start of a run, extends the run as far as it can and writes at most
// one gate for it. Only direct neighbours are joined: a gate on another qubit in between ends the
// run, even though it would commute.
nb::object optimize_rotation_sequences(Args &a) {
    const Fields &F = Fields::get();
    nb::handle circuit = a[CircuitArgs::circuit];
    nb::object gates = lumora::rewrite::gate_list(circuit);
    const Py_ssize_t n = PyList_GET_SIZE(gates.ptr());
    GateView v(gates, 0, n);
    lumora::rewrite::Rebuild out(circuit);
    auto is_rotation = [](int k) {
        return k == (int) GateKind::RX || k == (int) GateKind::RY || k == (int) GateKind::RZ;
    };
    for (Py_ssize_t i = 0; i < n;) {
        rt::check_signals_every((size_t) i);
        nb::handle gate = PyList_GET_ITEM(gates.ptr(), i);
        const GateInfo &cur = v[i];
        if (!is_rotation(cur.kind)) {
            out.readd(gate);
            i += 1;
            continue;
        }
        nb::object total = lumora::rewrite::angle_of(getattr(gate, F.parameters));
        if (!lumora::rewrite::is_number(total)) {
            // A symbolic or bound Parameter has no arithmetic: the gate stays as it is.
            out.readd(gate);
            i += 1;
            continue;
        }
        if (cur.targets.empty()) lumora::rewrite::raise_list_index();
        const int q = cur.targets[0];
        Py_ssize_t j = i + 1;
        for (; j < n; ++j) {
            const GateInfo &nx = v[j];
            // Controls must agree as well as type and qubit, because the merged gate carries only
            // those of the first gate. `cur` stays the reference for the whole run.
            if (nx.kind != cur.kind || nx.targets.size() != 1 || nx.targets[0] != q ||
                !lumora::rewrite::same_controls(nx, cur))
                break;
            nb::object angle = lumora::rewrite::angle_of(getattr(PyList_GET_ITEM(gates.ptr(), j), F.parameters));
            // A non-numeric angle ends the run without being consumed. For RZ(0.3) RZ(0.4)
            // RZ(theta) RZ(0.1) the output is RZ(0.7), then RZ(theta) unchanged, then RZ(0.1), as
            // the outer loop resumes at theta.
            if (!lumora::rewrite::is_number(angle)) break;
            // The sum is formed on Python objects, not on C++ doubles, so the number type of the
            // angles decides how it is added and what is stored in the new gate.
            total = rt::add(total, angle);
        }
        nb::object magnitude = rt::steal_or_throw(PyNumber_Absolute(total.ptr()));
        // RX(0.5) RX(-0.5) sums to 0 and writes nothing. A run may be a single gate, so a lone
        // rotation by a negligible angle disappears too.
        if (rt::to_double(magnitude) > kRotationThreshold) {
            nb::object qubit = rt::steal_or_throw(PySequence_GetItem(getattr(gate, F.targets).ptr(), 0));
            nb::list targets;
            targets.append(qubit);
            nb::dict params;
            // The new gate's parameters hold the summed angle and nothing else. Its controls and
            // name come from the first gate of the run.
            params[nb::handle(F.angle.get())] = total;
            nb::object controls = getattr(gate, F.controls), name = getattr(gate, F.name);
            out.add(cur.type, targets, controls, params, name);
        }
        // Moves past the whole run whether or not a gate was written. `j` is at least i + 1, so
        // the loop advances each time.
        i = j;
    }
    return out.result();
}

LUMORA_ARGS(MatchArgs, circuit, templates);
LUMORA_ARGS(CreateTemplateArgs, name, pattern_gates, replacement_gates, description);

} // namespace

LUMORA_MODULE(motifscan, m) {
    // The interned names and the module globals are used by the functions registered below, so
    // both are set up before anything can be called.
    N.intern_all();
    S.globals.bind(m);
    lumora::optimization::export_pass_names(m, {"List", "Dict", "Tuple", "Optional"});
    m.attr("__doc__") = "Template-based circuit optimization.\n\n"
                        "Gate patterns are matched and replaced by shorter equivalents in one pass; "
                        "runs of like rotations on one qubit are merged.";

    {
        rt::ClassBuilder cb(m, "OptimizationTemplate", {}, "Template for pattern matching and replacement.");
        cb.field("name", "str")
            .field("pattern", "List[GateType]")
            .field("replacement", "List[GateType]")
            .field("pattern_qubits", "int")
            .field("description", "str")
            .field("savings", "int");
        cb.build_dataclass();
    }
    {
        rt::ClassBuilder cb(m, "TemplateOptimizer", {},
                            "Template-based circuit optimization.\n\n"
                            "Matches circuit patterns and replaces them with optimized equivalents.");
        cb.method("__init__", rt::sig<InitArgs>({Arg("circuit")}), optimizer_init,
                  "Optimise circuit (a UnifiedCircuit, never modified) with standard_templates().")
            .method("add_template", rt::sig<AddTemplateArgs>({Arg("template")}), add_template,
                    "Add a custom optimization template.")
            .method("find_matches", {}, find_matches,
                    "Find all template matches in circuit.\n\n"
                    "A match is a run of consecutive gates whose types follow the pattern, with equal\n"
                    "controls, on one qubit (pattern_qubits 1) or on equal targets; the matches of one\n"
                    "template do not overlap.\n\n"
                    "Returns:\n    (start index, template) pairs, template by template")
            .method("apply_templates", {}, apply_templates,
                    "Apply template replacements to circuit.\n\n"
                    "Among matches at one position the earlier template wins. Returns a new circuit, or\n"
                    "the circuit itself when nothing matched.")
            .method("_matches_template", rt::sig<WindowArgs>({Arg("start_idx", Kind::Int), Arg("template")}),
                    matches_template, "Check if template matches at given position.")
            .method("_create_replacement_gates", rt::sig<WindowArgs>({Arg("start_idx", Kind::Int), Arg("template")}),
                    create_replacement_gates, "Create replacement gates for matched template.");
        nb::object cls = cb.build();
        // Read from the class dictionary to get the stored entries themselves, without attribute
        // binding. Taken right after the build, before Python code can replace a method, they are
        // the reference for the override checks in find_matches and apply_templates.
        nb::object d = cls.attr("__dict__");
        S.original_matches.set(d["_matches_template"]);
        S.original_create.set(d["_create_replacement_gates"]);
    }

    rt::def(
        m, "standard_templates", {}, [](Args &) { return standard_templates(); },
        "Standard optimization templates.\n\n"
        "Cancelling H H, X X, Y Y and Z Z; S S = Z; T T T T = Z; X Z X = Z (up to a global\n"
        "phase, so not applied under controls); H X H = Z; H Z H = X. A new list each call.");
    rt::def(
        m, "match_and_replace_templates", rt::sig<MatchArgs>({Arg("circuit"), Arg("templates", Kind::List).none()}),
        [](Args &a) { return match_and_replace(a[MatchArgs::circuit], a[MatchArgs::templates]); },
        "Apply template-based optimization.\n\nArgs:\n    circuit: Circuit to optimize\n"
        "    templates: Templates to use (None = standard templates)\n\n"
        "Returns:\n    A new circuit, or circuit itself when nothing matched");
    rt::def(
        m, "create_optimization_template",
        rt::sig<CreateTemplateArgs>({Arg("name", Kind::Str), Arg("pattern_gates", Kind::List),
                                     Arg("replacement_gates", Kind::List), Arg("description", Kind::Str).def("")}),
        [](Args &a) {
            using P = CreateTemplateArgs;
            nb::handle pattern = a[P::pattern_gates], replacement = a[P::replacement_gates];
            // Can be zero or negative when the replacement is not shorter, for example 1 - 3 = -2,
            // and the template is still created. An empty pattern is accepted here as well and
            // raises once the template is read for matching.
            long long savings = (long long) rt::length(pattern) - (long long) rt::length(replacement);
            return make_template(a[P::name], pattern, replacement, nb::int_(1), a[P::description], nb::int_(savings));
        },
        "Create custom optimization template.\n\n"
        "A single-qubit OptimizationTemplate whose savings is len(pattern_gates) -\n"
        "len(replacement_gates).");
    rt::def(
        m, "apply_peephole_optimization", rt::sig<CircuitArgs>({Arg("circuit")}),
        [](Args &a) { return match_and_replace(a[CircuitArgs::circuit], nb::none()); },
        "Apply peephole optimization (small window pattern matching).\n\n"
        "The same as match_and_replace_templates(circuit).");
    rt::def(m, "optimize_rotation_sequences", rt::sig<CircuitArgs>({Arg("circuit")}), optimize_rotation_sequences,
            "Optimize sequences of rotation gates.\n\n"
            "Adjacent rotations of one type on one qubit with equal controls become one rotation\n"
            "by the summed angle (not reduced modulo 2*pi); a sum within 1e-10 of zero drops the\n"
            "run. Symbolic angles are left alone. Returns a new circuit.");
}
