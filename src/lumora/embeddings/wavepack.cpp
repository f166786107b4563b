// Amplitude encoding: a vector of N numbers as the state of ceil(log2 N)
// qubits, prepared by the library's one amplitude synthesis (uniformly
// controlled RY and RZ rotations with CNOTs).
#include <lumora/circuit/convert.hpp>
#include <lumora/embed/append.hpp>
#include <lumora/runtime/ndarray.hpp>
#include <lumora/runtime/runtime.hpp>
#include <lumora/synth/amplitude.hpp>

#include <cmath>
#include <complex>
#include <span>
#include <string>
#include <vector>

namespace rt = lumora::rt;
namespace nb = nanobind;
using lumora::embed::CircuitApi;
using rt::Arg;
using rt::Args;
using rt::Kind;
using cplx = std::complex<double>;

namespace {

// Norms at or below this count as zero, as in the encoding's tolerance tests.
constexpr double kTolerance = 1e-10;
// 2^30 amplitudes take 16 GiB before any gate exists: more is refused outright.
constexpr long long kMaxQubits = 30;

LUMORA_NAMES(normalize, encode, _recursive_state_preparation, ndim);

struct State {
    CircuitApi api;
    PyObject *kw_normalize = nullptr;
    // Module-level functions read the module's classes when they run, as Python
    // code does, so a class rebound on the module is the one they build.
    rt::Globals globals;
};
State S;

// The vector as a NumPy array of one dimension (ValueError otherwise).
nb::object as_vector(nb::handle data, const char *what) {
    nb::object arr = rt::numpy().attr("asarray")(data);
    long long ndim = nb::cast<long long>(rt::getattr(arr, N.ndim));
    if (ndim != 1)
        rt::raise_value_error(std::string(what) + " must be a one-dimensional vector, got " + std::to_string(ndim) +
                              " dimensions");
    return arr;
}

int qubits_for(size_t n) {
    int q = 0;
    while ((size_t(1) << q) < n) ++q;
    return q < 1 ? 1 : q;
}

// Memory of a preparation on q qubits, in the worst case: the padded vector,
// the synthesis' work arrays and steps, and four Python gates per amplitude.
void check_size(long long q, const char *what) {
    if (q > kMaxQubits)
        rt::raise_value_error(std::string("Cannot encode ") + what + " on " + std::to_string(q) + " qubits (at most " +
                              std::to_string(kMaxQubits) + ")");
    rt::check_memory("amplitude encoding on " + std::to_string(q) + " qubits", double(1ull << q) * 2600.0);
}

LUMORA_ARGS(InitArgs, self, normalize);
nb::object enc_init(Args &a) {
    rt::setattr(a.self(), N.normalize, rt::py_bool(a.to_bool(InitArgs::normalize)));
    return nb::none();
}

LUMORA_ARGS(EncodeArgs, self, data);
nb::object enc_encode(Args &a) {
    lumora::embed::GcPause gc_pause;
    nb::handle self = a.self();
    nb::object arr = as_vector(a[EncodeArgs::data], "data");
    const size_t n_data = (size_t) rt::length(arr);
    if (n_data == 0) rt::raise_value_error("empty data");
    const int n_qubits = qubits_for(n_data);
    check_size(n_qubits, "data");
    if (rt::truthy(rt::getattr(self, N.normalize))) {
        nb::object norm = rt::numpy().attr("linalg").attr("norm")(arr);
        const double nv = rt::to_double(norm);
        if (!std::isfinite(nv)) rt::raise_value_error("amplitudes must be finite");
        if (nv > 0.0) arr = rt::div(arr, norm);
    }
    const size_t dim = size_t(1) << n_qubits;
    if (dim != n_data) {
        nb::object widths = nb::make_tuple(0, (long long) (dim - n_data));
        arr = rt::numpy().attr("pad")(arr, widths, nb::arg("mode") = "constant");
    }
    nb::object circuit = S.api.new_circuit(nb::int_(n_qubits));
    nb::list qubits;
    for (int q = 0; q < n_qubits; ++q) qubits.append(nb::int_(q));
    rt::call_method(self, N._recursive_state_preparation, {circuit.ptr(), arr.ptr(), qubits.ptr()});
    return circuit;
}

// Appends the whole preparation of `amplitudes` (2^len(qubits) entries, the
// first qubit the most significant bit of an index) to `circuit`; a vector of
// norm at most 1e-10 adds nothing.
LUMORA_ARGS(PrepareArgs, self, circuit, amplitudes, qubits);
nb::object enc_prepare(Args &a) {
    lumora::embed::GcPause gc_pause;
    nb::handle circuit = a[PrepareArgs::circuit];
    std::vector<nb::object> qubits = rt::seq_items(a[PrepareArgs::qubits]);
    if (qubits.empty()) return nb::none();
    check_size((long long) qubits.size(), "amplitudes");
    const size_t dim = size_t(1) << qubits.size();
    nb::object arr = as_vector(a[PrepareArgs::amplitudes], "amplitudes");
    if ((size_t) rt::length(arr) != dim)
        rt::raise_value_error("amplitudes must have 2**len(qubits) = " + std::to_string(dim) + " entries, got " +
                              std::to_string(rt::length(arr)));
    std::vector<cplx> amps = rt::from_array<cplx>(arr, "complex128");
    double norm2 = 0.0;
    for (const cplx &c : amps) {
        if (!std::isfinite(c.real()) || !std::isfinite(c.imag())) rt::raise_value_error("amplitudes must be finite");
        norm2 += std::norm(c);
    }
    if (!(std::sqrt(norm2) > kTolerance)) return nb::none();

    std::vector<lumora::synth::Step> steps =
        lumora::circuit::engine_call([&] { return lumora::synth::amplitude_preparation(std::span<const cplx>(amps)); });
    amps = {};
    nb::object ry = S.api.member("RY"), rz = S.api.member("RZ"), cnot = S.api.member("CNOT");
    auto w = S.api.writer(circuit);
    for (size_t i = 0; i < steps.size(); ++i) {
        rt::check_signals_every(i);
        const auto &st = steps[i];
        nb::handle target = qubits[(size_t) st.target];
        if (st.kind == lumora::synth::Step::Kind::CNOT) {
            w.add(cnot, {qubits[(size_t) st.control], target});
        } else {
            nb::object angle = nb::float_(st.angle);
            w.add(st.kind == lumora::synth::Step::Kind::RY ? ry : rz, {target}, angle);
        }
    }
    return nb::none();
}

LUMORA_ARGS(AmplitudeEncodeArgs, data, normalize);
nb::object amplitude_encode(Args &a) {
    nb::object normalize = rt::py_bool(a.to_bool(AmplitudeEncodeArgs::normalize));
    nb::object enc = rt::call_kw(S.globals("AmplitudeEncoding"), S.kw_normalize, {normalize.ptr()});
    return rt::call_method(enc, N.encode, {a[AmplitudeEncodeArgs::data].ptr()});
}

} // namespace

LUMORA_MODULE(wavepack, m) {
    S.globals.bind(m);
    N.intern_all();
    m.attr("np") = rt::numpy();
    S.api.load(m);
    S.kw_normalize = rt::kwnames({"normalize"});
    m.attr("__doc__") = "Amplitude encoding of classical vectors into quantum states.";

    rt::ClassBuilder cb(m, "AmplitudeEncoding", {},
                        "Encode a data vector into the amplitudes of a state on a number of qubits\n"
                        "logarithmic in its length.");
    cb.method("__init__", rt::sig<InitArgs>({Arg("normalize", Kind::Bool).def(true)}), enc_init,
              "Encoder; `normalize` divides the data by its norm first. The prepared state is the unit\n"
              "vector either way, since a state cannot carry a norm.")
        .method("encode", rt::sig<EncodeArgs>({Arg("data")}), enc_encode,
                "A new UnifiedCircuit whose state is the normalised vector, zero-padded to 2^n entries\n"
                "(qubit 0 the most significant bit of an index), up to a global phase.")
        .method("_recursive_state_preparation",
                rt::sig<PrepareArgs>({Arg("circuit"), Arg("amplitudes"), Arg("qubits", Kind::List)}), enc_prepare,
                "Append the RY, RZ and CNOT gates that prepare `amplitudes` on `qubits`.");
    cb.build();
    rt::def(m, "amplitude_encode", rt::sig<AmplitudeEncodeArgs>({Arg("data"), Arg("normalize", Kind::Bool).def(true)}),
            amplitude_encode, "Amplitude-encode `data` into a new UnifiedCircuit.");
}
