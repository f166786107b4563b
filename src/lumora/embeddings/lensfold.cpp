// Feature maps: ZZ, Pauli-word and IQP circuits of one qubit per feature,
// built gate by gate through the circuit's add_gate.
#include <lumora/embed/append.hpp>
#include <lumora/runtime/runtime.hpp>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace rt = lumora::rt;
namespace nb = nanobind;
using lumora::embed::CircuitApi;
using Writer = CircuitApi::Writer;
using rt::Arg;
using rt::Args;
using rt::call_method;
using rt::getattr;
using rt::Kind;

namespace {

constexpr const char *kModule = "lumora.embeddings.lensfold";

struct State {
    CircuitApi api;
    rt::Immortal identity, pi, two, default_paulis;
    rt::Immortal s_n_features, s_reps, s_entanglement, s_data_map_func, s_paulis, s_add_layer, s_get_pairs,
        s_apply_rotation, s_get_pairs_pauli;
};
State S;

nb::object index(long long i) { return nb::int_(i); }

nb::object item(nb::handle data, nb::handle i) { return rt::steal_or_throw(PyObject_GetItem(data.ptr(), i.ptr())); }
nb::object mul(nb::handle a, nb::handle b) { return rt::steal_or_throw(PyNumber_Multiply(a.ptr(), b.ptr())); }
nb::object sub(nb::handle a, nb::handle b) { return rt::steal_or_throw(PyNumber_Subtract(a.ptr(), b.ptr())); }
// 2·v, 2 on the left, with the interpreter's own multiplication.
nb::object doubled(nb::handle v) { return mul(S.two.get(), v); }

nb::object call1(nb::handle f, nb::handle x) {
    if (f.ptr() == S.identity.ptr()) return nb::borrow(x); // the stored identity map
    return rt::steal_or_throw(PyObject_CallOneArg(f.ptr(), x.ptr()));
}

// Rough memory of one Gate with its target list and parameter dict.
constexpr double kGateBytes = 600.0;

// Refuses, before any gate exists, a circuit whose gates cannot fit in memory.
void check_gates(double reps, double per_rep, double fixed) {
    const double gates = fixed + (reps > 0 ? reps : 0) * per_rep;
    rt::check_memory(std::to_string((long long) std::min(gates, 9e18)) + " gates", gates * kGateBytes);
}

bool is_word(nb::handle value, const char *word);

// Pairs of a pattern on n qubits (full, linear, circular when allowed; 0 otherwise).
double pair_count(nb::handle ent, double n, bool circular) {
    if (n < 2) return 0;
    if (is_word(ent, "full")) return n * (n - 1) / 2;
    if (is_word(ent, "linear")) return n - 1;
    if (circular && is_word(ent, "circular")) return n > 2 ? n : 1;
    return 0;
}

long long int_attr(nb::handle self, const rt::Immortal &name, const char *what) {
    return rt::as_int(getattr(self, name), what);
}

// Checks len(data) against n_features, then makes the circuit and its Hadamard layer.
nb::object begin(nb::handle self, nb::handle data, long long &n) {
    nb::object nf = getattr(self, S.s_n_features);
    lumora::embed::check_dimension(data, nf);
    nb::object circuit = S.api.new_circuit(nf);
    n = rt::as_int(nf, "n_features");
    check_gates(0, 0, (double) n);
    nb::object h = S.api.member("H");
    Writer w = S.api.writer(circuit);
    for (long long i = 0; i < n; ++i) {
        rt::check_signals_every((size_t) i);
        w.add(h, {index(i)});
    }
    return circuit;
}

// One rotation of `kind` per qubit, angle 2·φ(x_i) (φ null: the plain feature).
void single_layer(const Writer &w, nb::handle data, long long n, const char *kind, nb::handle phi) {
    nb::object gt = S.api.member(kind);
    for (long long i = 0; i < n; ++i) {
        rt::check_signals_every((size_t) i);
        nb::object q = index(i);
        nb::object x = item(data, q);
        nb::object v = phi.is_valid() ? call1(phi, x) : x;
        w.add(gt, {q}, doubled(v));
    }
}

// The pairs of a pair list, each unpacked as the interpreter's `for i, j in pairs` would.
std::vector<std::pair<nb::object, nb::object>> unpack_pairs(nb::handle pairs) {
    std::vector<std::pair<nb::object, nb::object>> out;
    for (nb::object &p : rt::seq_items(pairs)) {
        if (PyTuple_CheckExact(p.ptr()) && PyTuple_GET_SIZE(p.ptr()) == 2) {
            out.emplace_back(nb::borrow(PyTuple_GET_ITEM(p.ptr(), 0)), nb::borrow(PyTuple_GET_ITEM(p.ptr(), 1)));
            continue;
        }
        std::vector<nb::object> ij = rt::seq_items(p);
        if (ij.size() != 2)
            rt::raise_value_error("A qubit pair must hold exactly 2 indices, got " + std::to_string(ij.size()));
        out.emplace_back(std::move(ij[0]), std::move(ij[1]));
    }
    return out;
}

// CNOT [i, j]; RZ on [j] with angle 2·v; CNOT [i, j].
void zz_block(const Writer &w, nb::handle cnot, nb::handle rz, nb::handle i, nb::handle j, nb::handle v) {
    w.add(cnot, {i, j});
    w.add(rz, {j}, doubled(v));
    w.add(cnot, {i, j});
}

nb::object full_pairs(long long n) {
    nb::list out;
    for (long long i = 0; i < n; ++i)
        for (long long j = i + 1; j < n; ++j) {
            rt::check_signals_every((size_t) j);
            out.append(nb::make_tuple(index(i), index(j)));
        }
    return out;
}
nb::object linear_pairs(long long n, bool circular) {
    nb::list out;
    for (long long i = 0; i + 1 < n; ++i) {
        rt::check_signals_every((size_t) i);
        out.append(nb::make_tuple(index(i), index(i + 1)));
    }
    if (circular && n > 2) out.append(nb::make_tuple(index(n - 1), index(0)));
    return out;
}

bool is_word(nb::handle value, const char *word) {
    nb::str w(word);
    return rt::equal(value, w);
}

// ------------------------------------------------------------------ ZZFeatureMap

nb::object zz_init(Args &a) {
    nb::handle self = a.self();
    rt::setattr(self, S.s_n_features, a[1]);
    rt::setattr(self, S.s_reps, a[2]);
    rt::setattr(self, S.s_entanglement, a[3]);
    rt::setattr(self, S.s_data_map_func, rt::truthy(a[4]) ? a[4] : S.identity.get());
    return nb::none();
}

nb::object zz_encode(Args &a) {
    lumora::embed::GcPause gc_pause;
    nb::handle self = a.self(), data = a[1];
    long long n = 0;
    nb::object circuit = begin(self, data, n);
    const long long r = int_attr(self, S.s_reps, "reps");
    {
        const double pairs = pair_count(getattr(self, S.s_entanglement), (double) n, true);
        check_gates((double) r, (double) n + 3 * pairs, 0);
    }
    for (long long rep = 0; rep < r; ++rep) {
        rt::check_signals();
        nb::object phi = getattr(self, S.s_data_map_func);
        single_layer(S.api.writer(circuit), data, n, "RZ", phi);
        if (rep < r - 1 || r == 1) call_method(self, S.s_add_layer, {circuit.ptr(), data.ptr()});
    }
    return circuit;
}

nb::object zz_add_entangling_layer(Args &a) {
    lumora::embed::GcPause gc_pause;
    nb::handle self = a.self(), circuit = a[1], data = a[2];
    nb::object pairs = call_method(self, S.s_get_pairs);
    nb::object phi = getattr(self, S.s_data_map_func);
    nb::object cnot = S.api.member("CNOT"), rz = S.api.member("RZ");
    Writer w = S.api.writer(circuit);
    size_t k = 0;
    for (auto &[i, j] : unpack_pairs(pairs)) {
        rt::check_signals_every(k++);
        nb::object xi = item(data, i), xj = item(data, j);
        nb::object v = call1(phi, mul(sub(S.pi.get(), xi), sub(S.pi.get(), xj)));
        zz_block(w, cnot, rz, i, j, v);
    }
    return nb::none();
}

nb::object zz_get_entangling_pairs(Args &a) {
    nb::handle self = a.self();
    nb::object ent = getattr(self, S.s_entanglement);
    nb::object nf = getattr(self, S.s_n_features);
    if (is_word(ent, "full")) return full_pairs(rt::as_int(nf, "n_features"));
    if (is_word(ent, "linear")) return linear_pairs(rt::as_int(nf, "n_features"), false);
    if (is_word(ent, "circular")) return linear_pairs(rt::as_int(nf, "n_features"), true);
    rt::raise_value_error("Unknown entanglement: " + rt::str(ent));
}

// ------------------------------------------------------------------ PauliFeatureMap

nb::object pauli_init(Args &a) {
    nb::handle self = a.self();
    rt::setattr(self, S.s_n_features, a[1]);
    // The shared default list is copied, so editing one map's words leaves the others alone.
    nb::object paulis = nb::borrow(a[2]);
    if (paulis.ptr() == S.default_paulis.ptr()) paulis = rt::steal_or_throw(PySequence_List(paulis.ptr()));
    rt::setattr(self, S.s_paulis, paulis);
    rt::setattr(self, S.s_reps, a[3]);
    rt::setattr(self, S.s_entanglement, a[4]);
    return nb::none();
}

nb::object pauli_encode(Args &a) {
    lumora::embed::GcPause gc_pause;
    nb::handle self = a.self(), data = a[1];
    long long n = 0;
    nb::object circuit = begin(self, data, n);
    const long long r = int_attr(self, S.s_reps, "reps");
    {
        double per_rep = 0;
        for (nb::object &w : rt::seq_items(getattr(self, S.s_paulis))) {
            if (!PyUnicode_Check(w.ptr())) break;
            if (is_word(w, "ZZ")) per_rep += 3 * pair_count(getattr(self, S.s_entanglement), (double) n, false);
            else if (is_word(w, "Z") || is_word(w, "Y") || is_word(w, "X")) per_rep += (double) n;
        }
        check_gates((double) r, per_rep, 0);
    }
    for (long long rep = 0; rep < r; ++rep) {
        rt::check_signals();
        nb::object words = getattr(self, S.s_paulis);
        for (nb::object &w : rt::seq_items(words))
            call_method(self, S.s_apply_rotation, {circuit.ptr(), w.ptr(), data.ptr()});
    }
    return circuit;
}

nb::object pauli_apply_rotation(Args &a) {
    lumora::embed::GcPause gc_pause;
    nb::handle self = a.self(), circuit = a[1], word = a[2], data = a[3];
    auto n_now = [&] { return int_attr(self, S.s_n_features, "n_features"); };
    if (is_word(word, "Z")) {
        single_layer(S.api.writer(circuit), data, n_now(), "RZ", nb::handle());
    } else if (is_word(word, "ZZ")) {
        nb::object pairs = call_method(self, S.s_get_pairs_pauli);
        nb::object cnot = S.api.member("CNOT"), rz = S.api.member("RZ");
        Writer w = S.api.writer(circuit);
        size_t k = 0;
        for (auto &[i, j] : unpack_pairs(pairs)) {
            rt::check_signals_every(k++);
            zz_block(w, cnot, rz, i, j, mul(item(data, i), item(data, j)));
        }
    } else if (is_word(word, "Y")) {
        single_layer(S.api.writer(circuit), data, n_now(), "RY", nb::handle());
    } else if (is_word(word, "X")) {
        single_layer(S.api.writer(circuit), data, n_now(), "RX", nb::handle());
    }
    return nb::none();
}

nb::object pauli_get_pairs(Args &a) {
    nb::handle self = a.self();
    nb::object ent = getattr(self, S.s_entanglement);
    // Any other pattern, "circular" included, couples no pairs.
    if (is_word(ent, "linear")) return linear_pairs(int_attr(self, S.s_n_features, "n_features"), false);
    if (is_word(ent, "full")) return full_pairs(int_attr(self, S.s_n_features, "n_features"));
    return nb::list();
}

// ------------------------------------------------------------------ IQPFeatureMap

nb::object iqp_init(Args &a) {
    rt::setattr(a.self(), S.s_n_features, a[1]);
    rt::setattr(a.self(), S.s_reps, a[2]);
    return nb::none();
}

nb::object iqp_encode(Args &a) {
    lumora::embed::GcPause gc_pause;
    nb::handle self = a.self(), data = a[1];
    long long n = 0;
    nb::object circuit = begin(self, data, n);
    const long long r = int_attr(self, S.s_reps, "reps");
    check_gates((double) r, (double) n + 2.5 * (double) n * (double) n, (double) n);
    Writer w = S.api.writer(circuit);
    for (long long rep = 0; rep < r; ++rep) {
        rt::check_signals();
        single_layer(w, data, n, "RZ", nb::handle());
        nb::object h = S.api.member("H"), cnot = S.api.member("CNOT"), rz = S.api.member("RZ");
        for (long long i = 0; i < n; ++i)
            for (long long j = i + 1; j < n; ++j) {
                rt::check_signals_every((size_t) j);
                nb::object qi = index(i), qj = index(j);
                nb::object v = mul(item(data, qi), item(data, qj));
                w.add(h, {qj});
                zz_block(w, cnot, rz, qi, qj, v);
                w.add(h, {qj});
            }
    }
    nb::object h = S.api.member("H");
    for (long long i = 0; i < n; ++i) {
        rt::check_signals_every((size_t) i);
        w.add(h, {index(i)});
    }
    return circuit;
}

} // namespace

LUMORA_MODULE(lensfold, m) {
    nb::object typing = rt::import("typing");
    for (const char *n : {"List", "Callable", "Optional"}) m.attr(n) = typing.attr(n);
    m.attr("np") = rt::numpy();
    S.api.load(m);
    S.pi.set(rt::numpy().attr("pi"));
    S.two.set(nb::int_(2));
    const std::pair<rt::Immortal *, const char *> names[] = {
        {&S.s_n_features, "n_features"}, {&S.s_reps, "reps"}, {&S.s_entanglement, "entanglement"},
        {&S.s_data_map_func, "data_map_func"}, {&S.s_paulis, "paulis"},
        {&S.s_add_layer, "_add_entangling_layer"}, {&S.s_get_pairs, "_get_entangling_pairs"},
        {&S.s_apply_rotation, "_apply_pauli_rotation"}, {&S.s_get_pairs_pauli, "_get_pairs"}};
    for (auto &[slot, name] : names) rt::intern(*slot, name);
    {
        rt::FunctionSpec s;
        s.name = "identity";
        s.qualname = "ZZFeatureMap.identity";
        s.module = kModule;
        s.doc = "The feature unchanged.";
        s.args = {Arg("x")};
        S.identity.set(rt::make_function(std::move(s), [](Args &a) { return nb::borrow(a[0]); }));
    }
    nb::list dflt;
    dflt.append(nb::str("Z"));
    dflt.append(nb::str("ZZ"));
    S.default_paulis.set(dflt);

    {
        rt::ClassBuilder cb(m, "ZZFeatureMap", {},
                            "ZZ feature map: Hadamard layer, Z rotations of the features and CNOT-RZ-CNOT\n"
                            "blocks on qubit pairs, repeated `reps` times.");
        cb.method("__init__",
                  {Arg("n_features", Kind::Int), Arg("reps", Kind::Int).def(2),
                   Arg("entanglement", Kind::Str).def("full"), Arg("data_map_func").none()},
                  zz_init)
            .method("encode", {Arg("data")}, zz_encode, "Encode a feature vector into a new UnifiedCircuit.")
            .method("_add_entangling_layer", {Arg("circuit"), Arg("data")}, zz_add_entangling_layer,
                    "Append one layer of CNOT-RZ-CNOT blocks over the entangling pairs.")
            .method("_get_entangling_pairs", {}, zz_get_entangling_pairs,
                    "Qubit pairs of the entanglement pattern: full, linear or circular.");
        cb.build();
    }
    {
        rt::ClassBuilder cb(m, "PauliFeatureMap", {},
                            "Pauli feature map: Hadamard layer, then the rotations of each Pauli word\n"
                            "(Z, ZZ, Y, X) in `paulis`, repeated `reps` times.");
        cb.method("__init__",
                  {Arg("n_features", Kind::Int), Arg("paulis", Kind::List).def(dflt), Arg("reps", Kind::Int).def(2),
                   Arg("entanglement", Kind::Str).def("linear")},
                  pauli_init)
            .method("encode", {Arg("data")}, pauli_encode, "Encode a feature vector into a new UnifiedCircuit.")
            .method("_apply_pauli_rotation", {Arg("circuit"), Arg("pauli", Kind::Str), Arg("data")},
                    pauli_apply_rotation, "Append the gates of one Pauli word; unknown words add nothing.")
            .method("_get_pairs", {}, pauli_get_pairs,
                    "Qubit pairs of the ZZ word: linear or full; any other pattern gives none.");
        cb.build();
    }
    {
        rt::ClassBuilder cb(m, "IQPFeatureMap", {},
                            "IQP feature map: Z rotations and H-CNOT-RZ-CNOT-H blocks on every qubit pair,\n"
                            "repeated `reps` times between two Hadamard layers.");
        cb.method("__init__", {Arg("n_features", Kind::Int), Arg("reps", Kind::Int).def(2)}, iqp_init)
            .method("encode", {Arg("data")}, iqp_encode, "Encode a feature vector into a new UnifiedCircuit.");
        cb.build();
    }
}
