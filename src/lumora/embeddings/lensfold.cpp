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

LUMORA_NAMES(n_features, reps, entanglement, data_map_func, paulis, _add_entangling_layer, _get_entangling_pairs,
             _apply_pauli_rotation, _get_pairs);

// Objects shared by all the maps, filled once when the module loads. identity and default_paulis
// are compared by address, so the stored objects must be the very ones handed out as defaults.
struct State {
    CircuitApi api;
    rt::Immortal identity, pi, two, default_paulis;
};
State S;

nb::object index(long long i) { return nb::int_(i); }

// 2·v, 2 on the left, with the interpreter's own multiplication.
nb::object doubled(nb::handle v) { return rt::mul(S.two.get(), v); }

// f(x), where the stored identity map is not called at all.
nb::object apply_map(nb::handle f, nb::handle x) {
    // Compares the object itself, not its behaviour: a caller's own `lambda x: x` is still called
    // for each value.
    if (f.ptr() == S.identity.ptr()) return nb::borrow(x);
    return rt::call1(f, x);
}

// Rough memory of one Gate with its target list and parameter dict.
constexpr double kGateBytes = 600.0;

// Refuses, before any gate exists, a circuit whose gates cannot fit in memory.
void check_gates(double reps, double per_rep, double fixed) {
    // A negative reps counts as zero, in line with the encode loops, which then do not run. The
    // sum is kept in double so that huge counts do not overflow an integer.
    const double gates = fixed + (reps > 0 ? reps : 0) * per_rep;
    // The cap at 9e18 keeps the cast to long long within range; it affects only the number in the
    // message, as the memory figure uses the uncapped count.
    rt::check_memory(std::to_string((long long) std::min(gates, 9e18)) + " gates", gates * kGateBytes);
}

bool is_word(nb::handle value, const char *word);

// Pairs of a pattern on n qubits (full, linear, circular when allowed; 0 otherwise).
double pair_count(nb::handle ent, double n, bool circular) {
    // These counts must agree with full_pairs and linear_pairs, since the memory check relies on
    // them. For n = 4: full 6, linear 3, circular 4.
    if (n < 2) return 0;
    if (is_word(ent, "full")) return n * (n - 1) / 2;
    if (is_word(ent, "linear")) return n - 1;
    // With two qubits the ring closes on the pair it already has, so the count is 1, not 2.
    if (circular && is_word(ent, "circular")) return n > 2 ? n : 1;
    return 0;
}

// Reads the attribute at the time of the call, so a value changed on the object after construction
// is the one used.
long long int_attr(nb::handle self, const rt::Immortal &name, const char *what) {
    return rt::as_int(getattr(self, name), what);
}

// Checks len(data) against n_features, then makes the circuit and its Hadamard layer.
nb::object begin(nb::handle self, nb::handle data, long long &n) {
    // The length check comes before the circuit is made, so data of the wrong size builds nothing.
    // On return n holds the qubit count, which the encode functions use for their loops and gate
    // estimates.
    nb::object nf = getattr(self, N.n_features);
    lumora::embed::check_dimension(data, nf);
    nb::object circuit = S.api.new_circuit(nf);
    n = rt::as_int(nf, "n_features");
    // Covers only the opening Hadamards; each encode function makes a second check for its
    // repeated layers once it knows reps.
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
        // Features are read and multiplied as Python objects, so an angle keeps whatever type the
        // data's own arithmetic gives it.
        nb::object x = rt::item(data, q);
        nb::object v = phi.is_valid() ? apply_map(phi, x) : x;
        w.add(gt, {q}, doubled(v));
    }
}

// The pairs of a pair list, each unpacked as the interpreter's `for i, j in pairs` would.
std::vector<std::pair<nb::object, nb::object>> unpack_pairs(nb::handle pairs) {
    // The pairs are copied out with owned references before any gate is added, so code called
    // later, such as a data map, cannot disturb the iteration by changing the list.
    std::vector<std::pair<nb::object, nb::object>> out;
    for (nb::object &p : rt::seq_items(pairs)) {
        // Short path for plain 2-tuples, which is what full_pairs and linear_pairs produce. Pairs
        // of another type, such as [0, 1] from an overriding method, take the general path with
        // its length check.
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
    // The first CNOT puts the parity of i and j on qubit j, the RZ turns by that parity, and the
    // second CNOT undoes the first. Leaving out either CNOT would keep the two qubits' states
    // mixed, so the three gates belong together.
    w.add(cnot, {i, j});
    w.add(rz, {j}, doubled(v));
    w.add(cnot, {i, j});
}

nb::object full_pairs(long long n) {
    nb::list out;
    // Each unordered pair appears once with the smaller index first, in the order (0,1), (0,2),
    // (1,2) for n = 3. With fewer than two qubits the list is empty.
    for (long long i = 0; i < n; ++i)
        for (long long j = i + 1; j < n; ++j) {
            rt::check_signals_every((size_t) j);
            out.append(nb::make_tuple(index(i), index(j)));
        }
    return out;
}
nb::object linear_pairs(long long n, bool circular) {
    nb::list out;
    // The test is on i + 1 so that the second index stays below n: n = 3 gives (0,1), (1,2), and n
    // = 0 or 1 gives nothing.
    for (long long i = 0; i + 1 < n; ++i) {
        rt::check_signals_every((size_t) i);
        out.append(nb::make_tuple(index(i), index(i + 1)));
    }
    // The closing pair runs from the last qubit to the first, (2,0) for n = 3. For n = 2 it would
    // be (1,0), coupling the same two qubits a second time, hence the test.
    if (circular && n > 2) out.append(nb::make_tuple(index(n - 1), index(0)));
    return out;
}

bool is_word(nb::handle value, const char *word) {
    nb::str w(word);
    return rt::equal(value, w);
}

// ------------------------------------------------------------------ ZZFeatureMap

LUMORA_ARGS(ZzInitArgs, self, n_features, reps, entanglement, data_map_func);
nb::object zz_init(Args &a) {
    using P = ZzInitArgs;
    nb::handle self = a.self(), map = a[P::data_map_func];
    rt::setattr(self, N.n_features, a[P::n_features]);
    rt::setattr(self, N.reps, a[P::reps]);
    rt::setattr(self, N.entanglement, a[P::entanglement]);
    // None, or any other falsy value, selects the stored identity. Using that exact object is what
    // lets apply_map skip the call.
    rt::setattr(self, N.data_map_func, rt::truthy(map) ? map : S.identity.get());
    return nb::none();
}

LUMORA_ARGS(EncodeArgs, self, data);
nb::object zz_encode(Args &a) {
    lumora::embed::GcPause gc_pause;
    nb::handle self = a.self(), data = a[EncodeArgs::data];
    long long n = 0;
    nb::object circuit = begin(self, data, n);
    // reps is read once here and fixes the number of layers, whereas data_map_func is read again
    // for each layer below.
    const long long r = int_attr(self, N.reps, "reps");
    {
        // One rotation per qubit and three gates per pair: n = 4 with "full" gives 4 + 3 * 6 = 22
        // per repetition. For reps >= 2 this is slightly high, as the last repetition has no
        // entangling layer. An unknown pattern counts as 0 pairs here and is reported later, by
        // _get_entangling_pairs.
        const double pairs = pair_count(getattr(self, N.entanglement), (double) n, true);
        check_gates((double) r, (double) n + 3 * pairs, 0);
    }
    for (long long rep = 0; rep < r; ++rep) {
        rt::check_signals();
        nb::object phi = getattr(self, N.data_map_func);
        single_layer(S.api.writer(circuit), data, n, "RZ", phi);
        // The entangling layer goes between rotation layers, except that a single repetition still
        // gets one. reps = 1 gives rotation, entangling; reps = 3 gives rotation, entangling,
        // rotation, entangling, rotation; reps <= 0 leaves just the Hadamards. The call goes
        // through self, so an override is honoured.
        if (rep < r - 1 || r == 1) call_method(self, N._add_entangling_layer, {circuit.ptr(), data.ptr()});
    }
    return circuit;
}

LUMORA_ARGS(LayerArgs, self, circuit, data);
nb::object zz_add_entangling_layer(Args &a) {
    lumora::embed::GcPause gc_pause;
    nb::handle self = a.self(), circuit = a[LayerArgs::circuit], data = a[LayerArgs::data];
    // Asking through self lets a subclass supply its own pairs; unpack_pairs then checks that each
    // holds two indices.
    nb::object pairs = call_method(self, N._get_entangling_pairs);
    nb::object phi = getattr(self, N.data_map_func);
    nb::object cnot = S.api.member("CNOT"), rz = S.api.member("RZ");
    Writer w = S.api.writer(circuit);
    size_t k = 0;
    for (auto &[i, j] : unpack_pairs(pairs)) {
        rt::check_signals_every(k++);
        nb::object xi = rt::item(data, i), xj = rt::item(data, j);
        // The map is applied to the product, not to each feature. With the identity, x_i = 1 and
        // x_j = 2 give 2.1416 * 1.1416 = 2.4448, which zz_block doubles to an angle of about
        // 4.8897. A feature equal to pi makes the product zero.
        nb::object v = apply_map(phi, rt::mul(rt::sub(S.pi.get(), xi), rt::sub(S.pi.get(), xj)));
        zz_block(w, cnot, rz, i, j, v);
    }
    return nb::none();
}

nb::object zz_get_entangling_pairs(Args &a) {
    nb::handle self = a.self();
    nb::object ent = getattr(self, N.entanglement);
    nb::object nf = getattr(self, N.n_features);
    // The pattern is matched before n_features is converted, so an unknown pattern is reported as
    // such whatever n_features holds.
    if (is_word(ent, "full")) return full_pairs(rt::as_int(nf, "n_features"));
    if (is_word(ent, "linear")) return linear_pairs(rt::as_int(nf, "n_features"), false);
    if (is_word(ent, "circular")) return linear_pairs(rt::as_int(nf, "n_features"), true);
    rt::raise_value_error("Unknown entanglement: " + rt::str(ent));
}

// ------------------------------------------------------------------ PauliFeatureMap

LUMORA_ARGS(PauliInitArgs, self, n_features, paulis, reps, entanglement);
nb::object pauli_init(Args &a) {
    using P = PauliInitArgs;
    nb::handle self = a.self();
    rt::setattr(self, N.n_features, a[P::n_features]);
    // The shared default list is copied, so editing one map's words leaves the others alone.
    nb::object paulis = nb::borrow(a[P::paulis]);
    // Recognised by address, so only the default itself is copied. A list passed by the caller is
    // stored as given, even if it holds the same words.
    if (paulis.ptr() == S.default_paulis.ptr()) paulis = rt::snapshot(paulis);
    rt::setattr(self, N.paulis, paulis);
    rt::setattr(self, N.reps, a[P::reps]);
    rt::setattr(self, N.entanglement, a[P::entanglement]);
    return nb::none();
}

nb::object pauli_encode(Args &a) {
    lumora::embed::GcPause gc_pause;
    nb::handle self = a.self(), data = a[EncodeArgs::data];
    long long n = 0;
    nb::object circuit = begin(self, data, n);
    const long long r = int_attr(self, N.reps, "reps");
    {
        double per_rep = 0;
        // Estimates one round from the words: for n = 4, "linear" and [Z, ZZ] it is 4 + 3 * 3 = 13
        // gates, so 26 for two rounds. Unknown words add nothing, and a word that is not a string
        // ends the estimate with what was counted so far.
        for (nb::object &w : rt::seq_items(getattr(self, N.paulis))) {
            if (!PyUnicode_Check(w.ptr())) break;
            // Passing false makes "circular" count as no pairs, matching _get_pairs of this class.
            if (is_word(w, "ZZ")) per_rep += 3 * pair_count(getattr(self, N.entanglement), (double) n, false);
            else if (is_word(w, "Z") || is_word(w, "Y") || is_word(w, "X")) per_rep += (double) n;
        }
        check_gates((double) r, per_rep, 0);
    }
    for (long long rep = 0; rep < r; ++rep) {
        rt::check_signals();
        // The words are read afresh for each round and applied in list order. The order matters to
        // the result, because X and Y rotations do not commute with Z ones.
        nb::object words = getattr(self, N.paulis);
        for (nb::object &w : rt::seq_items(words))
            call_method(self, N._apply_pauli_rotation, {circuit.ptr(), w.ptr(), data.ptr()});
    }
    return circuit;
}

LUMORA_ARGS(RotationArgs, self, circuit, pauli, data);
nb::object pauli_apply_rotation(Args &a) {
    lumora::embed::GcPause gc_pause;
    nb::handle self = a.self(), circuit = a[RotationArgs::circuit], word = a[RotationArgs::pauli],
               data = a[RotationArgs::data];
    // Evaluated only in the single-letter branches. The ZZ branch gets its size through
    // _get_pairs, and an unknown word never reads n_features.
    auto n_now = [&] { return int_attr(self, N.n_features, "n_features"); };
    // Matches whole words exactly, so "z" or "ZX" falls through the chain and leaves the circuit
    // as it was. The null handle passed to single_layer means that this class applies no data map.
    if (is_word(word, "Z")) {
        single_layer(S.api.writer(circuit), data, n_now(), "RZ", nb::handle());
    } else if (is_word(word, "ZZ")) {
        nb::object pairs = call_method(self, N._get_pairs);
        nb::object cnot = S.api.member("CNOT"), rz = S.api.member("RZ");
        Writer w = S.api.writer(circuit);
        size_t k = 0;
        for (auto &[i, j] : unpack_pairs(pairs)) {
            rt::check_signals_every(k++);
            // Uses the plain product, without the shift by pi of the ZZ map: features 0.5 and 2
            // give 1, so the RZ angle is 2.
            zz_block(w, cnot, rz, i, j, rt::mul(rt::item(data, i), rt::item(data, j)));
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
    nb::object ent = getattr(self, N.entanglement);
    // Any other pattern, "circular" included, couples no pairs.
    if (is_word(ent, "linear")) return linear_pairs(int_attr(self, N.n_features, "n_features"), false);
    if (is_word(ent, "full")) return full_pairs(int_attr(self, N.n_features, "n_features"));
    // An empty list makes the ZZ word add no gates, where the ZZ map's counterpart raises an error
    // for a pattern it does not know.
    return nb::list();
}

// ------------------------------------------------------------------ IQPFeatureMap

LUMORA_ARGS(IqpInitArgs, self, n_features, reps);
nb::object iqp_init(Args &a) {
    rt::setattr(a.self(), N.n_features, a[IqpInitArgs::n_features]);
    rt::setattr(a.self(), N.reps, a[IqpInitArgs::reps]);
    return nb::none();
}

nb::object iqp_encode(Args &a) {
    lumora::embed::GcPause gc_pause;
    nb::handle self = a.self(), data = a[EncodeArgs::data];
    long long n = 0;
    nb::object circuit = begin(self, data, n);
    const long long r = int_attr(self, N.reps, "reps");
    // Each pair costs five gates, so the exact number per repetition is n + 2.5 n (n - 1); using n
    // squared errs on the high side. For n = 4 that is 44 against an exact 34. The last argument
    // is the closing Hadamard layer, the opening one having been checked in begin.
    check_gates((double) r, (double) n + 2.5 * (double) n * (double) n, (double) n);
    Writer w = S.api.writer(circuit);
    for (long long rep = 0; rep < r; ++rep) {
        rt::check_signals();
        single_layer(w, data, n, "RZ", nb::handle());
        nb::object h = S.api.member("H"), cnot = S.api.member("CNOT"), rz = S.api.member("RZ");
        // Visits every pair i < j directly, in the same order as full_pairs but without building a
        // list, since this map has no entanglement setting.
        for (long long i = 0; i < n; ++i)
            for (long long j = i + 1; j < n; ++j) {
                rt::check_signals_every((size_t) j);
                nb::object qi = index(i), qj = index(j);
                nb::object v = rt::mul(rt::item(data, qi), rt::item(data, qj));
                // Both Hadamards of a pair act on qj, the qubit that also carries the RZ; qi gets
                // none. They must stay next to the block, one on each side, because H does not
                // commute with the RZ or with a CNOT targeting qj.
                w.add(h, {qj});
                zz_block(w, cnot, rz, qi, qj, v);
                w.add(h, {qj});
            }
    }
    nb::object h = S.api.member("H");
    // Stands outside the repetition loop, so it is added once however large reps is. With reps <=
    // 0 the circuit is just the two Hadamard layers.
    for (long long i = 0; i < n; ++i) {
        rt::check_signals_every((size_t) i);
        w.add(h, {index(i)});
    }
    return circuit;
}

LUMORA_ARGS(IdentityArgs, x);

} // namespace

LUMORA_MODULE(lensfold, m) {
    m.attr("__doc__") = "Feature maps (ZZ, Pauli-word, IQP) as circuits of one qubit per feature.";
    nb::object typing = rt::import("typing");
    for (const char *n : {"List", "Callable", "Optional"}) m.attr(n) = typing.attr(n);
    m.attr("np") = rt::numpy();
    S.api.load(m);
    // pi and two are kept as Python objects because the angle arithmetic runs on Python values;
    // both must be set before any map encodes.
    S.pi.set(rt::numpy().attr("pi"));
    S.two.set(nb::int_(2));
    N.intern_all();
    {
        rt::FunctionSpec s;
        s.name = "identity";
        s.qualname = "ZZFeatureMap.identity";
        s.module = kModule;
        s.doc = "The feature unchanged.";
        s.args = rt::sig<IdentityArgs>({Arg("x")});
        // Built as a Python function because it is stored on instances as data_map_func, where
        // callers can read and call it. The same object is what apply_map compares against.
        S.identity.set(rt::make_function(std::move(s), [](Args &a) { return nb::borrow(a[IdentityArgs::x]); }));
    }
    // This one list serves as both S.default_paulis and the declared default of `paulis` below.
    // pauli_init depends on the two being the same object; with separate lists its test would fail
    // and instances would share the default.
    nb::list dflt;
    dflt.append(nb::str("Z"));
    dflt.append(nb::str("ZZ"));
    S.default_paulis.set(dflt);

    {
        rt::ClassBuilder cb(m, "ZZFeatureMap", {},
                            "ZZ feature map: one Hadamard layer, then `reps` layers of RZ(2 phi(x_i)) with a layer of\n"
                            "CNOT-RZ(2 phi((pi - x_i)(pi - x_j)))-CNOT blocks on the `entanglement` pairs (\"full\",\n"
                            "\"linear\" or \"circular\") between consecutive rotation layers.\n\n"
                            "The Hadamard layer is applied once, and with reps >= 2 the circuit ends on a rotation\n"
                            "layer (reps = 1 ends on one entangling layer), so its kernel differs from that of\n"
                            "Qiskit's map of the same name. `data_map_func` (phi) defaults to the identity.");
        // data_map_func accepts None, which zz_init replaces with the identity.
        cb.method("__init__",
                  rt::sig<ZzInitArgs>({Arg("n_features", Kind::Int), Arg("reps", Kind::Int).def(2),
                                       Arg("entanglement", Kind::Str).def("full"), Arg("data_map_func").none()}),
                  zz_init,
                  "Map of n_features features on as many qubits. Values are not checked here: an unknown\n"
                  "entanglement raises ValueError when encode needs its first entangling layer.")
            .method("encode", rt::sig<EncodeArgs>({Arg("data")}), zz_encode,
                    "Encode a feature vector of length n_features into a new UnifiedCircuit.")
            .method("_add_entangling_layer", rt::sig<LayerArgs>({Arg("circuit"), Arg("data")}), zz_add_entangling_layer,
                    "Append one layer of CNOT-RZ-CNOT blocks over the entangling pairs.")
            .method("_get_entangling_pairs", {}, zz_get_entangling_pairs,
                    "Qubit pairs of the entanglement pattern: full, linear or circular.");
        cb.build();
    }
    {
        rt::ClassBuilder cb(
            m, "PauliFeatureMap", {},
            "Pauli feature map: one Hadamard layer, then `reps` rounds of the rotations of each Pauli\n"
            "word in `paulis`: \"Z\", \"Y\", \"X\" give R(2 x_i) on every qubit, \"ZZ\" gives\n"
            "CNOT-RZ(2 x_i x_j)-CNOT on the \"linear\" or \"full\" pairs (any other pattern, \"circular\"\n"
            "included, couples none); other words add nothing.");
        cb.method("__init__",
                  rt::sig<PauliInitArgs>({Arg("n_features", Kind::Int), Arg("paulis", Kind::List).def(dflt),
                                          Arg("reps", Kind::Int).def(2), Arg("entanglement", Kind::Str).def("linear")}),
                  pauli_init, "Map of n_features features on as many qubits; `paulis` defaults to [\"Z\", \"ZZ\"].")
            .method("encode", rt::sig<EncodeArgs>({Arg("data")}), pauli_encode,
                    "Encode a feature vector of length n_features into a new UnifiedCircuit.")
            .method("_apply_pauli_rotation",
                    rt::sig<RotationArgs>({Arg("circuit"), Arg("pauli", Kind::Str), Arg("data")}), pauli_apply_rotation,
                    "Append the gates of one Pauli word; unknown words add nothing.")
            .method("_get_pairs", {}, pauli_get_pairs,
                    "Qubit pairs of the ZZ word: linear or full; any other pattern gives none.");
        cb.build();
    }
    {
        rt::ClassBuilder cb(m, "IQPFeatureMap", {},
                            "IQP feature map: Z rotations and H-CNOT-RZ-CNOT-H blocks on every qubit pair,\n"
                            "repeated `reps` times between two Hadamard layers.");
        cb.method("__init__", rt::sig<IqpInitArgs>({Arg("n_features", Kind::Int), Arg("reps", Kind::Int).def(2)}),
                  iqp_init, "Map of n_features features on as many qubits.")
            .method("encode", rt::sig<EncodeArgs>({Arg("data")}), iqp_encode,
                    "Encode a feature vector of length n_features into a new UnifiedCircuit.");
        cb.build();
    }
}
