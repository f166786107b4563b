// Augmentation of feature vectors (seeded phase shifts, amplitude noise,
// rotations) and of images through albumentations, with their combination,
// chaining and factory. Every random number comes from the instance's
// RandomState in a fixed order; contiguous float64 data takes fused loops,
// other dtypes the same operations through numpy.
#include <lumora/numeric/npstats.hpp>
#include <lumora/runtime/ndarray.hpp>
#include <lumora/runtime/runtime.hpp>
#include <nanobind/ndarray.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace rt = lumora::rt;
namespace nb = nanobind;
using rt::Arg;
using rt::Args;
using rt::Kind;

namespace {

constexpr const char *kModule = "lumora.data.augmentation";
rt::Logger logger(kModule);
// A run that augmented nothing says so, once: at the first construction without albumentations
// (the module's other classes do not need it, so importing it does not warn).
bool warned_missing = false;

// Attribute and method names used throughout as N.name. The module body calls N.intern_all()
// before it builds the classes, so a name used below has to be listed here first.
LUMORA_NAMES(ndarray, RandomState, MT19937, lock, state, phase_shift_range, amplitude_noise, rotation_range,
             probability, rng, kind, transforms, albumentations_config, pipeline, albumentations_available,
             apply_classical_first, classical_aug, quantum_aug, augmentations, copy, rand, uniform, normal, shape, ndim,
             apply, _phase_shift, _amplitude_noise, _random_rotation, _build_pipeline, max, dtype);

// Python objects shared by the functions below. The two augmentation classes are stored while the
// module is being set up and are what hy_init builds, whereas create looks its classes up through
// globals. Rebinding ClassicalAugmentation on the module therefore changes what create returns but
// not what a HybridAugmentation contains.
struct State {
    rt::Immortal quantum_augmentation_cls, classical_augmentation_cls;
    rt::Immortal random_state_cls, mt19937_cls; // from numpy.random, on first use
    // Module-level functions read the module's classes when they run, as Python
    // code does, so a class rebound on the module is the one they build.
    rt::Globals globals;
};
State S;

// ------------------------------------------------------------ float64 views
using F64 = nb::ndarray<double, nb::numpy, nb::c_contig, nb::device::cpu>;
using F64c = nb::ndarray<const double, nb::numpy, nb::c_contig, nb::device::cpu>;

// A C-contiguous float64 ndarray (exactly numpy.ndarray, so results keep the
// caller's type), without any conversion; F64 also needs it writable.
template <class View> bool f64_view(nb::handle o, View &out) {
    // The type test is exact, so a subclass of ndarray takes the numpy branch of the caller, where
    // its own operators apply. The cast runs with conversion off: a strided or float32 array is
    // refused rather than copied, which matters because callers write results through an F64 view
    // and expect them to land in the array itself.
    nb::handle nd = rt::getattr(rt::numpy(), N.ndarray);
    if ((PyObject *) Py_TYPE(o.ptr()) != nd.ptr()) return false;
    return nb::try_cast(o, out, false);
}

long long ndim_of(nb::handle data) { return rt::as_int(rt::getattr(data, N.ndim), "ndim"); }

// ------------------------------------------------------------ RandomState draws
// numpy's bit-generator interface (numpy/random/bitgen.h), reached through the
// "BitGenerator" capsule of a RandomState's bit generator.
struct BitGen {
    // The field order and types have to match numpy's struct exactly, since the pointer from the
    // capsule is cast straight to this type. The state pointer is the first argument of each
    // function in the table.
    void *state;
    uint64_t (*next_uint64)(void *);
    uint32_t (*next_uint32)(void *);
    double (*next_double)(void *);
    uint64_t (*next_raw)(void *);
};

// MT19937 as numpy runs it (the reference recurrence and tempering, two
// outputs per double), inlined so long runs of draws skip the indirect call.
struct MT19937 {
    static constexpr int kN = 624, kM = 397;
    uint32_t key[kN];
    // Index of the next unused word, from 0 to kN inclusive. The value kN means the block is used
    // up, so the next draw regenerates it first.
    int pos = kN;

    // Joins the top bit of a with the low 31 bits of b. The expression 0u - (y & 1u) is all ones
    // for odd y and zero for even y, so the constant is mixed in without a branch.
    static uint32_t twist(uint32_t a, uint32_t b, uint32_t c) {
        uint32_t y = (a & 0x80000000u) | (b & 0x7fffffffu);
        return c ^ (y >> 1) ^ ((0u - (y & 1u)) & 0x9908b0dfu);
    }
    void gen() {
        // The block is regenerated in place, and the loop is split where i + kM would run past the
        // end. From i = 227 on, the third word comes from the start of the array, so i = 227 reads
        // key[0], which already holds its new value. The last word wraps to key[0] in the same
        // way. Changing the order of these steps changes the stream.
        int i = 0;
        for (; i < kN - kM; ++i) key[i] = twist(key[i], key[i + 1], key[i + kM]);
        for (; i < kN - 1; ++i) key[i] = twist(key[i], key[i + 1], key[i + kM - kN]);
        key[kN - 1] = twist(key[kN - 1], key[0], key[kM - 1]);
        pos = 0;
    }
    uint32_t next32() {
        if (pos == kN) gen();
        uint32_t y = key[pos++];
        y ^= y >> 11;
        y ^= (y << 7) & 0x9d2c5680u;
        y ^= (y << 15) & 0xefc60000u;
        y ^= y >> 18;
        return y;
    }
    double next_double() {
        // The first output gives the upper 27 bits and the second the lower 26, together a 53-bit
        // integer that is divided by 2^53, so the result lies in [0, 1). The two declarators are
        // evaluated left to right, which fixes which output becomes a.
        int32_t a = (int32_t) (next32() >> 5), b = (int32_t) (next32() >> 6);
        return (a * 67108864.0 + b) / 9007199254740992.0;
    }
};

// Gives the function table the same next_double() call as MT19937, so one generic fill lambda
// compiles for both sources.
struct BitGenSource {
    BitGen *bg;
    double next_double() { return bg->next_double(bg->state); }
};

// A RandomState's generator, used directly under its lock: the values are
// those of RandomState.uniform / .normal (legacy polar method with the cached
// second Gaussian), drawn without numpy's per-element dispatch. An MT19937
// state is copied in and written back; other bit generators are called
// through their function table.
struct Legacy {
    // Owned references to the RandomState and its bit generator. They are held because bg points
    // into memory reached through the bit generator's capsule and must not outlive it.
    nb::object rng, bitgen;
    BitGen *bg = nullptr;
    bool mt = false;
};

// Fills out and returns true when the draws can be made here. On false the caller ignores out,
// which may be partly filled, and calls the RandomState method instead.
bool legacy_of(nb::handle rng, Legacy &out) {
    if (!S.random_state_cls) {
        S.random_state_cls.set(rt::getattr(rt::numpy_random(), N.RandomState));
        S.mt19937_cls.set(rt::getattr(rt::numpy_random(), N.MT19937));
    }
    // An exact type match: a subclass could override uniform or normal, and drawing here would
    // bypass that.
    if ((PyObject *) Py_TYPE(rng.ptr()) != S.random_state_cls.ptr()) return false;
    out.rng = nb::borrow(rng);
    out.bitgen = rt::optional_attr(rng, "_bit_generator");
    if (!out.bitgen.is_valid()) return false;
    out.mt = (PyObject *) Py_TYPE(out.bitgen.ptr()) == S.mt19937_cls.ptr();
    nb::object cap = rt::optional_attr(out.bitgen, "capsule");
    if (!cap.is_valid() || !PyCapsule_IsValid(cap.ptr(), "BitGenerator")) return false;
    out.bg = static_cast<BitGen *>(PyCapsule_GetPointer(cap.ptr(), "BitGenerator"));
    return out.bg != nullptr;
}

// The MT19937 part {"key", "pos"} of a state dict, when it is well formed.
bool read_mt(nb::handle mt_state, MT19937 &mt) {
    // Nothing is written to mt until every check has passed, so on false the caller can still draw
    // through the function table.
    if (!PyDict_Check(mt_state.ptr())) return false;
    // Held: a lookup compares keys, and the array cast may call the value's own methods.
    nb::object key = nb::borrow(PyDict_GetItemString(mt_state.ptr(), "key"));
    nb::object pos = nb::borrow(PyDict_GetItemString(mt_state.ptr(), "pos"));
    if (!key.is_valid() || !pos.is_valid() || !PyLong_Check(pos.ptr())) return false;
    nb::ndarray<const uint32_t, nb::ndim<1>, nb::c_contig, nb::device::cpu> k;
    if (!nb::try_cast(key, k, false) || k.shape(0) != (size_t) MT19937::kN) return false;
    long p = PyLong_AsLong(pos.ptr());
    if (p == -1 && PyErr_Occurred()) throw nb::python_error();
    // The value kN itself is valid and means that the block is exhausted; next32 then regenerates
    // before reading. Anything above it would index past the key array.
    if (p < 0 || p > MT19937::kN) return false;
    std::copy(k.data(), k.data() + MT19937::kN, mt.key);
    mt.pos = (int) p;
    return true;
}

// The counterpart of read_mt: the same two entries, with the words copied into a new array so that
// the dict does not depend on the local generator.
nb::object mt_dict(const MT19937 &mt) {
    std::vector<uint32_t> key(mt.key, mt.key + MT19937::kN);
    nb::dict d;
    d["key"] = rt::to_numpy(std::move(key), {(size_t) MT19937::kN});
    d["pos"] = nb::int_(mt.pos);
    return d;
}

// Exact float or int only. A bool, a numpy scalar or an array bound fails this test and goes to
// the RandomState method, which applies its own conversion and broadcasting.
bool plain_real(nb::handle o) { return PyFloat_CheckExact(o.ptr()) || PyLong_CheckExact(o.ptr()); }

// The element count of a size argument (a tuple of ints or an int), or -1.
long long size_of(nb::handle size) {
    // A negative int is returned as it is and counts as a refusal for the callers. An int too
    // large for long long gives -1 with its OverflowError cleared, so the numpy call made instead
    // decides how to report it.
    auto dim = [](PyObject *o) -> long long {
        if (!PyLong_CheckExact(o)) return -1;
        long long v = PyLong_AsLongLong(o);
        if (v == -1 && PyErr_Occurred()) PyErr_Clear();
        return v;
    };
    if (PyLong_CheckExact(size.ptr())) return dim(size.ptr());
    if (!PyTuple_CheckExact(size.ptr())) return -1;
    // Starting from 1 makes the empty tuple, the shape of a 0-d array, count as one element. For
    // example (3, 4) gives 12 and (3, 0) gives 0, while (3, -1) or a product that overflows gives
    // -1.
    long long n = 1;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(size.ptr()); ++i) {
        long long d = dim(PyTuple_GET_ITEM(size.ptr(), i));
        if (d < 0 || __builtin_mul_overflow(n, d, &n)) return -1;
    }
    return n;
}

// Holds the bit generator's lock for a scope. The destructor can also run while a Python exception
// is unwinding, so the release call is wrapped in keep_error.
class LockHold {
public:
    explicit LockHold(nb::handle bitgen) : lock_(rt::getattr(bitgen, N.lock)) { lock_.attr("acquire")(); }
    ~LockHold() {
        rt::keep_error([&] { lock_.attr("release")(); });
    }

private:
    nb::object lock_;
};

// Fills a new float64 array of `size` from the generator. `state` is the dict
// whose "state" entry holds the MT19937 part (the bit generator's own state,
// or RandomState.get_state's); `commit` stores it back after the draws.
template <class Fill, class Commit>
nb::object legacy_fill(Legacy &L, nb::handle size, long long n, nb::handle state, Fill &&fill, Commit &&commit) {
    // The size is checked before the allocation, at 8 bytes per double.
    rt::check_memory("random draws", (double) n * 8.0);
    nb::object out = rt::numpy().attr("empty")(size, nb::arg("dtype") = "float64");
    F64 v;
    if (!nb::try_cast(out, v, false)) rt::raise_runtime_error("float64 buffer expected");
    LockHold hold(L.bitgen);
    MT19937 mt;
    // The inlined generator works on a local copy of the state. If the state has an unexpected
    // layout, read_mt refuses it and the draws go through the function table below.
    if (L.mt && state.is_valid() && read_mt(rt::item(state, "state"), mt)) {
        {
            // The fill runs without the GIL, so the lambdas passed in may use only plain C++
            // values and the raw buffer, never a Python object.
            rt::ReleasedGil nogil;
            fill(mt, v.data(), (size_t) n);
        }
        // The generator in numpy has not moved yet, because the draws advanced only the local
        // copy. Without storing the new words and position and then calling commit, the next call
        // would repeat the same numbers.
        rt::check(PyDict_SetItemString(state.ptr(), "state", mt_dict(mt).ptr()) == 0);
        commit(state);
    } else {
        // Another bit generator, or a state this code does not know: draw through
        // its function table, which advances it in place.
        BitGenSource src{L.bg};
        {
            rt::ReleasedGil nogil;
            fill(src, v.data(), (size_t) n);
        }
        // The function table has already advanced the real generator, while this dict was taken
        // before the draws. Its inner state is refreshed first, since committing the old one would
        // rewind the generator. draw_uniform passes no dict for a generator other than MT19937, as
        // it then has nothing to store.
        if (state.is_valid()) {
            rt::check(PyDict_SetItemString(state.ptr(), "state",
                                           rt::item(rt::getattr(L.bitgen, N.state), "state").ptr()) == 0);
            commit(state);
        }
    }
    return out;
}

// Draws from [low, high) as low + (high - low) * u, one u per element in memory order. Unusual
// arguments, a subclassed RandomState or a range that is not finite end up in the
// RandomState.uniform call at the bottom, before any number has been drawn here.
nb::object draw_uniform(nb::handle self, nb::handle low, nb::handle high, nb::handle size) {
    nb::object rng = rt::getattr(self, N.rng);
    Legacy L;
    long long n = size_of(size);
    if (n >= 0 && plain_real(low) && plain_real(high) && legacy_of(rng, L)) {
        double lo = rt::to_double(low), range = rt::to_double(high) - lo;
        if (std::isfinite(range)) {
            nb::object st = L.mt ? nb::object(rt::getattr(L.bitgen, N.state)) : nb::object();
            // A shallow copy is enough, because legacy_fill replaces the top-level "state" entry
            // and leaves the inner values alone.
            if (st.is_valid() && PyDict_Check(st.ptr())) st = nb::steal(rt::check(PyDict_Copy(st.ptr())));
            return legacy_fill(
                L, size, n, st,
                [lo, range](auto &src, double *o, size_t k) {
                    // With bounds -0.1 and 0.1 the range is 0.2, and a draw of 0.25 gives -0.1 +
                    // 0.2 * 0.25 = -0.05.
                    for (size_t i = 0; i < k; ++i) o[i] = lo + range * src.next_double();
                },
                [&](nb::handle state) { rt::setattr(L.bitgen, N.state, state); });
        }
    }
    return rt::call_method(rng, N.uniform, {low.ptr(), high.ptr(), size.ptr()});
}

// Zero-mean Gaussian draws with standard deviation scale_obj. Uniform draws give Gaussians in
// pairs, so besides the generator state the unused half of a pair has to carry over between calls,
// both into the loop and back out of it.
nb::object draw_normal(nb::handle self, nb::handle scale_obj, nb::handle size) {
    nb::object rng = rt::getattr(self, N.rng);
    Legacy L;
    long long n = size_of(size);
    nb::object zero = nb::int_(0);
    if (n >= 0 && plain_real(scale_obj) && legacy_of(rng, L)) {
        double scale = rt::to_double(scale_obj);
        // Negative scales, including -0.0, as well as infinities and NaN are left to
        // RandomState.normal, which does its own checking.
        if (std::isfinite(scale) && !std::signbit(scale)) {
            // The non-legacy form is a dict that holds has_gauss and gauss next to the bit
            // generator's state, so a single set_state in the commit step restores all of them
            // together.
            nb::object st = rng.attr("get_state")(nb::arg("legacy") = false);
            bool has = rt::truthy(rt::item(st, "has_gauss"));
            double cached = rt::to_double(rt::item(st, "gauss"));
            auto fill = [&](auto &src, double *o, size_t k) {
                for (size_t i = 0; i < k; ++i) {
                    double g;
                    // A Gaussian left over from an earlier pair, perhaps from an earlier call, is
                    // used up before any new uniforms are drawn. Skipping this would shift every
                    // later value in the stream.
                    if (has) {
                        g = cached;
                        has = false;
                        cached = 0.0;
                    } else {
                        double x1, x2, r2;
                        // Points outside the unit circle are rejected and redrawn, so the number
                        // of uniforms used per pair varies. An r2 of exactly 0 is rejected too, as
                        // the logarithm and the division below need a positive value.
                        do {
                            x1 = 2.0 * src.next_double() - 1.0;
                            x2 = 2.0 * src.next_double() - 1.0;
                            r2 = x1 * x1 + x2 * x2;
                        } while (r2 >= 1.0 || r2 == 0.0);
                        // The value from x2 is returned first and the one from x1 is cached. With
                        // x1 = 0.6 and x2 = 0.2, r2 is 0.4 and f about 2.140, so g is about 0.428
                        // and the next element gets about 1.284. Swapping the two would break
                        // agreement with RandomState.normal.
                        double f = std::sqrt(-2.0 * std::log(r2) / r2);
                        cached = f * x1;
                        has = true;
                        g = f * x2;
                    }
                    // Adding 0.0 is not redundant: with scale 0 and a negative g the product is
                    // -0.0, and the sum turns it into 0.0, as adding a zero mean does.
                    o[i] = 0.0 + scale * g;
                }
            };
            // The lambda captures has and cached by reference and runs after the fill, so it
            // stores their final values. Drawing 3 values with nothing cached uses two pairs and
            // leaves one Gaussian, which the next call returns first.
            return legacy_fill(L, size, n, st, fill, [&](nb::handle state) {
                rt::check(PyDict_SetItemString(state.ptr(), "has_gauss", nb::int_(has ? 1 : 0).ptr()) == 0);
                rt::check(PyDict_SetItemString(state.ptr(), "gauss", nb::float_(cached).ptr()) == 0);
                L.rng.attr("set_state")(state);
            });
        }
    }
    return rt::call_method(rng, N.normal, {zero.ptr(), scale_obj.ptr(), size.ptr()});
}

// ------------------------------------------------------------ QuantumAugmentation
LUMORA_ARGS(QuantumInitArgs, self, phase_shift_range, amplitude_noise, rotation_range, probability, random_seed);
nb::object qa_init(Args &a) {
    using P = QuantumInitArgs;
    nb::handle self = a.self();
    // The settings are kept as plain attributes and read again by each step, so assigning a new
    // value to one takes effect at the next apply().
    rt::setattr(self, N.phase_shift_range, a[P::phase_shift_range]);
    rt::setattr(self, N.amplitude_noise, a[P::amplitude_noise]);
    rt::setattr(self, N.rotation_range, a[P::rotation_range]);
    rt::setattr(self, N.probability, a[P::probability]);
    // Each instance gets its own RandomState, so its draws neither use nor disturb numpy's global
    // generator.
    rt::setattr(self, N.rng, rt::numpy_random().attr("RandomState")(a[P::random_seed]));
    logger.info("Initialized QuantumAugmentation: phase_shift=" + rt::repr_float(a.to_double(P::phase_shift_range)) +
                ", amplitude_noise=" + rt::repr_float(a.to_double(P::amplitude_noise)) +
                ", rotation=" + rt::repr_float(a.to_double(P::rotation_range)));
    return nb::none();
}

nb::object phase_shift(nb::handle self, nb::handle data) {
    nb::object r = rt::getattr(self, N.phase_shift_range);
    // One shift per element, drawn before the dtype is looked at, so real and complex data of the
    // same shape use up the same random numbers.
    nb::object shifts = draw_uniform(self, rt::neg(r), r, rt::getattr(data, N.shape));
    nb::handle np = rt::numpy();
    if (rt::truthy(np.attr("iscomplexobj")(data))) {
        // Multiplying by exp(i * shift) turns the phase of each element and keeps its magnitude.
        nb::object turn = rt::mul(nb::steal(rt::check(PyComplex_FromDoubles(0.0, 1.0))), shifts);
        return rt::mul(data, np.attr("exp")(turn));
    }
    F64c d;
    F64 s;
    // The freshly drawn shifts serve as the output buffer: each one is overwritten by its sum with
    // the data, and the caller's array is only read.
    if (f64_view(data, d) && f64_view(shifts, s) && d.size() == s.size()) {
        const double *src = d.data();
        double *dst = s.data();
        for (size_t i = 0, n = s.size(); i < n; ++i) dst[i] = src[i] + dst[i];
        return shifts;
    }
    return rt::add(data, shifts);
}

// Adds Gaussian noise and, for 2-D data, rescales each row to unit L2 norm. The rescaling does not
// depend on the noise level, so with amplitude_noise 0 the rows are still normalised.
nb::object amplitude_noise(nb::handle self, nb::handle data) {
    nb::object noise = draw_normal(self, rt::getattr(self, N.amplitude_noise), rt::getattr(data, N.shape));
    long long nd = ndim_of(data);
    F64c d;
    F64 z;
    if (f64_view(data, d) && f64_view(noise, z) && d.size() == z.size()) {
        const double *src = d.data();
        double *dst = z.data();
        // Data that is not 2-D is handled as a single row of all its elements, which receives the
        // noise and then skips the normalisation.
        size_t rows = nd == 2 ? z.shape(0) : 1, cols = nd == 2 ? z.shape(1) : z.size();
        for (size_t r = 0; r < rows; ++r) {
            double *row = dst + r * cols;
            const double *in = src + r * cols;
            for (size_t j = 0; j < cols; ++j) row[j] = in[j] + row[j];
            if (nd != 2) continue;
            // np.linalg.norm(axis=1): sqrt of numpy's pairwise sum of squares.
            double norm =
                std::sqrt(lumora::numeric::pairwise_sum([row](size_t i) { return row[i] * row[i]; }, 0, cols));
            // A row of zeros is divided by 1 and stays zero instead of becoming NaN. A noisy row
            // (3, 4) has norm 5 and becomes (0.6, 0.8).
            if (norm == 0.0) norm = 1.0;
            for (size_t j = 0; j < cols; ++j) row[j] /= norm;
            rt::check_signals_every(r, 1024);
        }
        return noise;
    }
    nb::object noisy = rt::add(data, noise);
    if (nd != 2) return noisy;
    nb::handle np = rt::numpy();
    nb::object norms = np.attr("linalg").attr("norm")(noisy, nb::arg("axis") = 1, nb::arg("keepdims") = true);
    // An elementwise comparison, giving a mask of the zero rows; where() then puts 1 in their
    // place, the same rule as in the loop above. keepdims leaves the norms with shape (rows, 1),
    // so the division broadcasts along each row.
    nb::object zero = rt::steal_or_throw(PyObject_RichCompare(norms.ptr(), nb::int_(0).ptr(), Py_EQ));
    norms = np.attr("where")(zero, 1, norms);
    return rt::div(noisy, norms);
}

// Rotates the first two features of each row by that row's own random angle: (x0, x1) becomes (c *
// x0 - s * x1, s * x0 + c * x1). Further columns are copied unchanged.
nb::object random_rotation(nb::handle self, nb::handle data) {
    nb::object shape = rt::getattr(data, N.shape);
    nb::object m = rt::item(shape, nb::int_(0));
    nb::object r = rt::getattr(self, N.rotation_range);
    // One angle per entry of the first axis, drawn before the shape test below. The generator
    // therefore advances by the same amount even when the data cannot be rotated, and moving the
    // draw after the test would change later results for a given seed.
    nb::object angles = draw_uniform(self, rt::neg(r), r, m);
    // A plane needs two columns, so other data is returned as the same object, not as a copy.
    if (ndim_of(data) != 2 || rt::as_int(rt::item(shape, nb::int_(1)), "shape") < 2) return nb::borrow(data);
    nb::handle np = rt::numpy();
    nb::object c = np.attr("cos")(angles), s = np.attr("sin")(angles);
    F64c d, cv, sv;
    if (f64_view(data, d) && f64_view(c, cv) && f64_view(s, sv) && cv.size() == d.shape(0)) {
        nb::object rotated = rt::call_method(data, N.copy);
        F64 out;
        if (!f64_view(rotated, out)) rt::raise_runtime_error("copy of a float64 array is not float64");
        size_t rows = d.shape(0), cols = d.shape(1);
        const double *src = d.data();
        double *dst = out.data();
        for (size_t i = 0; i < rows; ++i) {
            // Both inputs come from the source array, so writing the first column cannot affect
            // the second. With an angle of 0.1 the row (1, 0) becomes about (0.995, 0.0998).
            double x0 = src[i * cols], x1 = src[i * cols + 1], ci = cv.data()[i], si = sv.data()[i];
            double a0 = ci * x0, b0 = si * x1, a1 = si * x0, b1 = ci * x1;
            dst[i * cols] = a0 - b0;
            dst[i * cols + 1] = a1 + b1;
        }
        return rotated;
    }
    // Integer data is rotated in floating point instead of being truncated.
    nb::object dtype = rt::getattr(data, N.dtype);
    std::string kind = rt::str(rt::getattr(dtype, N.kind));
    nb::object rotated = (kind == "i" || kind == "u" || kind == "b") ? data.attr("astype")(np.attr("float64"))
                                                                     : rt::call_method(data, N.copy);
    nb::object all = nb::steal(PySlice_New(nullptr, nullptr, nullptr));
    nb::object k0 = nb::make_tuple(all, 0), k1 = nb::make_tuple(all, 1);
    // The columns are read from data, not from rotated, and both results are computed before
    // either is stored. The assignments cast to the dtype of rotated, so float32 input gives a
    // float32 result.
    nb::object x0 = rt::item(data, k0), x1 = rt::item(data, k1);
    nb::object col0 = rt::sub(rt::mul(c, x0), rt::mul(s, x1));
    nb::object col1 = rt::add(rt::mul(s, x0), rt::mul(c, x1));
    rt::set_item(rotated, k0, col0);
    rt::set_item(rotated, k1, col1);
    return rotated;
}

// Every apply, __call__ and single step.
LUMORA_ARGS(DataArgs, self, data);

// Runs the three steps in a fixed order, each taking the output of the one before, and each
// decided by its own draw.
nb::object qa_apply(Args &a) {
    nb::handle self = a.self();
    // Copying first means that the caller gets a separate array even when all three steps are
    // skipped.
    nb::object augmented = rt::call_method(a[DataArgs::data], N.copy);
    const rt::Immortal *steps[] = {&N._phase_shift, &N._amplitude_noise, &N._random_rotation};
    for (const rt::Immortal *step : steps) {
        // The deciding number is drawn for every step, whether or not the step then runs. The draw
        // lies in [0, 1) and the comparison is strict, so probability 0 never runs a step and 1
        // always does. Steps are called by name on self, so an override in a subclass is used.
        nb::object u = rt::call_method(rt::getattr(self, N.rng), N.rand);
        if (rt::less(u, rt::getattr(self, N.probability))) augmented = rt::call_method(self, *step, {augmented.ptr()});
    }
    return augmented;
}

// ------------------------------------------------------------ ClassicalAugmentation
nb::object default_transforms() {
    nb::dict d;
    auto entry = [](std::initializer_list<std::pair<const char *, nb::object>> kv) {
        nb::dict e;
        for (auto &[k, v] : kv) e[k] = v;
        return e;
    };
    d["horizontal_flip"] = entry({{"p", nb::float_(0.5)}});
    d["vertical_flip"] = entry({{"p", nb::float_(0.3)}});
    d["rotate"] = entry({{"limit", nb::int_(15)}, {"p", nb::float_(0.5)}});
    d["brightness"] = entry({{"limit", nb::float_(0.2)}, {"p", nb::float_(0.5)}});
    d["contrast"] = entry({{"limit", nb::float_(0.2)}, {"p", nb::float_(0.5)}});
    d["gaussian_noise"] = entry({{"var_limit", nb::make_tuple(10, 50)}, {"p", nb::float_(0.3)}});
    d["blur"] = entry({{"blur_limit", nb::int_(3)}, {"p", nb::float_(0.3)}});
    return d;
}

LUMORA_ARGS(ClassicalInitArgs, self, transforms, albumentations_config, probability);
nb::object ca_init(Args &a) {
    using P = ClassicalInitArgs;
    nb::handle self = a.self(), given = a[P::transforms];
    nb::object transforms;
    // None and an empty list both select the two default transforms.
    if (!given.is_none() && rt::truthy(given)) transforms = nb::borrow(given);
    else transforms = nb::list(nb::make_tuple("horizontal_flip", "rotate"));
    rt::setattr(self, N.transforms, transforms);
    rt::setattr(self, N.albumentations_config, a[P::albumentations_config]);
    rt::setattr(self, N.probability, a[P::probability]);
    // Set before the import is tried, so that apply() finds the attribute even when no pipeline
    // gets built.
    rt::setattr(self, N.pipeline, nb::none());
    // The block covers the pipeline construction as well as the import. An ImportError from either
    // marks the package as unavailable, overwriting the True set in between, while other errors,
    // such as a wrong argument to a transform, reach the caller.
    try {
        nb::object A = nb::steal(rt::check(PyImport_ImportModule("albumentations")));
        rt::setattr(self, N.albumentations_available, rt::py_bool(true));
        rt::call_method(self, N._build_pipeline, {A.ptr()});
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        logger.warning("albumentations not available. Install with: pip install albumentations");
        rt::warn_missing_once(warned_missing, "albumentations",
                              "ClassicalAugmentation needs 'albumentations', which is not installed: "
                              "ClassicalAugmentation.apply returns the data unchanged.");
        rt::setattr(self, N.albumentations_available, rt::py_bool(false));
    }
    logger.info("Initialized ClassicalAugmentation with transforms: " + rt::repr(rt::getattr(self, N.transforms)));
    return nb::none();
}

using rt::call_kw;

// Names a callable for an error message the way the interpreter does: a class Foo in pkg.mod gives
// "pkg.mod.Foo()", and the builtin dict gives "dict()" without its module.
std::string callable_name(nb::handle f) {
    nb::object q = rt::optional_attr(f, "__qualname__");
    nb::object m = rt::optional_attr(f, "__module__");
    std::string name = q.is_valid() ? rt::str(q) : rt::repr(f);
    if (m.is_valid() && PyUnicode_Check(m.ptr()) && rt::str(m) != "builtins") name = rt::str(m) + "." + name;
    return name + "()";
}

// `cls(**params)` with the interpreter's check that params is a mapping.
nb::object call_with_mapping(nb::handle cls, nb::handle params) {
    if (PyDict_Check(params.ptr())) return call_kw(cls, params);
    nb::dict kw;
    // The merge reports an object without keys() as an AttributeError, which is turned into the
    // TypeError that a ** call would raise. Other errors raised by the object while it is being
    // read pass through unchanged.
    if (PyDict_Merge(kw.ptr(), params.ptr(), 1) != 0) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        rt::raise_type_error(callable_name(cls) + " argument after ** must be a mapping, not " +
                             Py_TYPE(params.ptr())->tp_name);
    }
    return call_kw(cls, kw);
}

// Works like getattr(o, name, None): only AttributeError becomes None, and any other exception is
// thrown on. ca_build uses it to skip configured class names that the package does not have.
nb::object attr_or_none(nb::handle o, nb::handle name) {
    PyObject *v = PyObject_GetAttr(o.ptr(), name.ptr());
    if (v) return nb::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return nb::none();
}

LUMORA_ARGS(BuildArgs, self, A);
nb::object ca_build(Args &a) {
    nb::handle self = a.self(), A = a[BuildArgs::A];
    nb::list built;
    nb::object config = rt::getattr(self, N.albumentations_config);
    // A non-empty configuration replaces the named transforms completely. Each class then receives
    // exactly its own parameters, so self.probability plays no part in this branch, and a p has to
    // be given in the entry itself.
    if (rt::truthy(config)) {
        for (auto &[name, params] : rt::dict_items(config)) {
            nb::object cls = attr_or_none(A, name);
            if (rt::truthy(cls)) built.append(call_with_mapping(cls, params));
        }
    } else {
        nb::object p = rt::getattr(self, N.probability);
        // Builds the keyword arguments of a named transform: the extras given, plus p from
        // self.probability. An empty list of extras gives p alone.
        auto kw = [&](std::initializer_list<std::pair<const char *, nb::object>> extra) {
            nb::dict d;
            for (auto &[k, v] : extra) d[k] = v;
            d["p"] = p;
            return d;
        };
        for (auto &name_obj : rt::seq_items(rt::getattr(self, N.transforms))) {
            // Entries that are not strings are passed over, and so are strings that match none of
            // the names below.
            if (!PyUnicode_Check(name_obj.ptr())) continue;
            std::string name = rt::as_text(name_obj, "transform name");
            // The installed package has no RandomBrightness/RandomContrast and
            // GaussNoise takes a standard deviation on [0, 1]: these are the
            // same effects in its terms (variance 10..50 on 0..255).
            if (name == "horizontal_flip") built.append(call_kw(A.attr("HorizontalFlip"), kw({})));
            else if (name == "vertical_flip") built.append(call_kw(A.attr("VerticalFlip"), kw({})));
            else if (name == "rotate") built.append(call_kw(A.attr("Rotate"), kw({{"limit", nb::int_(15)}})));
            else if (name == "brightness")
                built.append(call_kw(A.attr("RandomBrightnessContrast"),
                                     kw({{"brightness_limit", nb::float_(0.2)}, {"contrast_limit", nb::int_(0)}})));
            else if (name == "contrast")
                built.append(call_kw(A.attr("RandomBrightnessContrast"),
                                     kw({{"brightness_limit", nb::int_(0)}, {"contrast_limit", nb::float_(0.2)}})));
            else if (name == "gaussian_noise")
                built.append(
                    call_kw(A.attr("GaussNoise"),
                            kw({{"std_range", nb::make_tuple(std::sqrt(10.0) / 255.0, std::sqrt(50.0) / 255.0)}})));
            else if (name == "blur") built.append(call_kw(A.attr("Blur"), kw({{"blur_limit", nb::int_(3)}})));
        }
    }
    // Assigned only after every transform has been constructed, so a failing constructor leaves
    // the previous pipeline attribute in place.
    rt::setattr(self, N.pipeline, A.attr("Compose")(built));
    return nb::none();
}

// To 8 bits: clipped to [0, 255], NaN as 0, fractions cut toward zero.
nb::object to_u8(nb::handle img) {
    nb::handle np = rt::numpy();
    nb::object f = np.attr("asarray")(img, nb::arg("dtype") = np.attr("float64"));
    // The clip has to precede the cast, because converting an out-of-range float to uint8 has no
    // defined result. It also returns a new array, so the in-place NaN replacement below cannot
    // reach the caller's image. For example 300 gives 255, -5 gives 0 and 254.9 gives 254.
    nb::object c = np.attr("clip")(f, 0.0, 255.0);
    np.attr("nan_to_num")(c, nb::arg("copy") = false, nb::arg("nan") = 0.0);
    return c.attr("astype")(np.attr("uint8"));
}

// Runs each image along the first axis through the pipeline as uint8 and stacks the results.
// Without the package or a pipeline it logs a warning and hands back the same data object.
nb::object ca_apply(Args &a) {
    nb::handle self = a.self(), data = a[DataArgs::data];
    if (!rt::truthy(rt::getattr(self, N.albumentations_available))) {
        logger.warning("Albumentations not available, returning original data");
        return nb::borrow(data);
    }
    nb::object pipeline = rt::getattr(self, N.pipeline);
    if (pipeline.is_none()) {
        logger.warning("Pipeline not built, returning original data");
        return nb::borrow(data);
    }
    nb::handle np = rt::numpy();
    nb::object u8 = np.attr("dtype")("uint8");
    nb::object one = nb::float_(1.0), scale = nb::int_(255), s255 = nb::float_(255.0);
    nb::list out;
    nb::object key = nb::str("image");
    size_t i = 0;
    for (auto &img0 : rt::seq_items(data)) {
        rt::check_signals_every(i++, 64);
        nb::object img = img0;
        nb::object mx = rt::call_method(img, N.max);
        nb::object dtype = rt::getattr(img, N.dtype);
        bool is_float = rt::str(rt::getattr(dtype, N.kind)) == "f";
        // Integer images are taken as they are: only float images in [0, 1] are rescaled.
        if (is_float && rt::compare(mx, one, Py_LE)) img = to_u8(rt::mul(img, scale));
        else if (!rt::equal(dtype, u8)) img = to_u8(img);
        nb::dict kw;
        kw["image"] = img;
        nb::object res = rt::item(call_kw(pipeline, kw), key);
        // Only 8-bit results are brought back to [0, 1]. If a configured transform already returns
        // another dtype, such as a normalisation to float, its values are kept as they are.
        if (rt::equal(rt::getattr(res, N.dtype), u8)) {
            nb::object f32 = res.attr("astype")(np.attr("float32"));
            res = rt::div(f32, s255);
        }
        out.append(res);
    }
    return np.attr("array")(out);
}

// ------------------------------------------------------------ combination
LUMORA_ARGS(HybridInitArgs, self, classical_transforms, quantum_config, apply_classical_first, classical_probability,
            quantum_probability);
nb::object hy_init(Args &a) {
    using P = HybridInitArgs;
    nb::handle self = a.self(), transforms = a[P::classical_transforms], config = a[P::quantum_config];
    rt::setattr(self, N.apply_classical_first, a[P::apply_classical_first]);
    // An empty list here switches the classical part off, unlike in ClassicalAugmentation itself,
    // where it selects the default transforms. The None stored in the other branch is what
    // hy_apply tests for.
    if (!transforms.is_none() && rt::truthy(transforms)) {
        nb::dict kw;
        kw["transforms"] = transforms;
        kw["probability"] = a[P::classical_probability];
        rt::setattr(self, N.classical_aug, call_kw(S.classical_augmentation_cls.get(), kw));
    } else {
        rt::setattr(self, N.classical_aug, nb::none());
    }
    // The probability goes in first, so a quantum_config that also contains "probability" is
    // refused as a duplicate keyword, as in a Python call, instead of silently overriding
    // quantum_probability.
    nb::dict kw;
    kw["probability"] = a[P::quantum_probability];
    if (!config.is_none() && rt::truthy(config)) {
        for (auto &[k, v] : rt::dict_items(config)) {
            int dup = PyDict_Contains(kw.ptr(), k.ptr());
            rt::check(dup >= 0);
            if (dup)
                rt::raise_type_error(callable_name(S.quantum_augmentation_cls.get()) +
                                     " got multiple values for keyword argument '" + rt::str(k) + "'");
            rt::check(PyDict_SetItem(kw.ptr(), k.ptr(), v.ptr()) == 0);
        }
    }
    rt::setattr(self, N.quantum_aug, call_kw(S.quantum_augmentation_cls.get(), kw));
    logger.info(std::string("Initialized HybridAugmentation: classical_first=") +
                (a.to_bool(P::apply_classical_first) ? "True" : "False"));
    return nb::none();
}

nb::object hy_apply(Args &a) {
    nb::handle self = a.self();
    nb::object data = nb::borrow(a[DataArgs::data]);
    // Both lambdas replace the captured data with their result, so whichever runs second works on
    // the output of the first. The classical one leaves data alone when no classical part was
    // configured.
    auto classical = [&]() {
        nb::object c = rt::getattr(self, N.classical_aug);
        if (rt::truthy(c)) data = rt::call_method(c, N.apply, {data.ptr()});
    };
    auto quantum = [&]() { data = rt::call_method(rt::getattr(self, N.quantum_aug), N.apply, {data.ptr()}); };
    // The flag is read on each call, so the order can be changed on an existing instance.
    if (rt::truthy(rt::getattr(self, N.apply_classical_first))) {
        classical();
        quantum();
    } else {
        quantum();
        classical();
    }
    return data;
}

// Passes the output of each augmentation to the next in list order. An element needs nothing but
// an apply method, so pipelines can be nested, and an empty list returns the data object itself.
nb::object pl_apply(Args &a) {
    nb::object data = nb::borrow(a[DataArgs::data]);
    for (auto &aug : rt::seq_items(rt::getattr(a.self(), N.augmentations)))
        data = rt::call_method(aug, N.apply, {data.ptr()});
    return data;
}

LUMORA_ARGS(CreateArgs, augmentation_type);
nb::object create(Args &a) {
    std::string t = a.to_string(CreateArgs::augmentation_type);
    // Extra keyword arguments are passed on as they are, so the chosen class checks them; without
    // any, it is built with its defaults.
    nb::object kw = (a.kwargs.is_valid() && !a.kwargs.is_none()) ? nb::borrow(a.kwargs) : nb::dict();
    if (t == "quantum") return call_kw(S.globals("QuantumAugmentation"), kw);
    if (t == "classical") return call_kw(S.globals("ClassicalAugmentation"), kw);
    if (t == "hybrid") return call_kw(S.globals("HybridAugmentation"), kw);
    rt::raise_value_error("Unsupported augmentation type: " + t + ". Use 'quantum', 'classical', or 'hybrid'");
}

LUMORA_ARGS(PipelineInitArgs, self, augmentations);

} // namespace

LUMORA_MODULE(augmentation, m) {
    m.attr("__doc__") = "Augmentation of feature vectors and images, with combination, chaining and a factory.";
    // The names have to exist before the classes and functions below can use N, and globals has to
    // be bound to this module before create can look up a class.
    N.intern_all();
    S.globals.bind(m);

    m.attr("logging") = rt::import("logging");
    m.attr("np") = rt::import("numpy");
    nb::object typing = rt::import("typing");
    for (const char *t : {"Any", "Dict", "List", "Optional", "Callable"}) m.attr(t) = typing.attr(t);
    m.attr("logger") = logger.logger();

    {
        rt::ClassBuilder cb(m, "QuantumAugmentation", {},
                            "Random phase shifts, amplitude noise and rotations of feature vectors.");
        cb.method("__init__",
                  rt::sig<QuantumInitArgs>(
                      {Arg("phase_shift_range", Kind::Float).def(0.1), Arg("amplitude_noise", Kind::Float).def(0.01),
                       Arg("rotation_range", Kind::Float).def(0.1), Arg("probability", Kind::Float).def(0.5),
                       Arg("random_seed", Kind::Int).none()}),
                  qa_init,
                  "Create the augmentation; apply() runs each step with the given probability.\n\n"
                  "Args:\n"
                  "    phase_shift_range: Bound of uniform shifts: added to real data, exp(i * shift)\n"
                  "        factors on complex data\n"
                  "    amplitude_noise: Standard deviation of added Gaussian noise; the rows of 2-D\n"
                  "        data are then rescaled to unit L2 norm\n"
                  "    rotation_range: Bound of a uniform angle per row rotating its first two features\n"
                  "    probability: Chance of each of the three steps on every apply()\n"
                  "    random_seed: Seed of the augmentation's own RandomState (None: unseeded)")
            .method("apply", rt::sig<DataArgs>({Arg("data")}), qa_apply,
                    "A perturbed copy of data.\n\n"
                    "Phase shift, amplitude noise and rotation, each run with the configured probability.")
            .method("_phase_shift", rt::sig<DataArgs>({Arg("data")}),
                    [](Args &a) { return phase_shift(a.self(), a[DataArgs::data]); })
            .method("_amplitude_noise", rt::sig<DataArgs>({Arg("data")}),
                    [](Args &a) { return amplitude_noise(a.self(), a[DataArgs::data]); })
            .method("_random_rotation", rt::sig<DataArgs>({Arg("data")}),
                    [](Args &a) { return random_rotation(a.self(), a[DataArgs::data]); });
        // Kept because hy_init constructs its quantum part from this reference; the classical
        // class is stored for the same reason.
        S.quantum_augmentation_cls.set(cb.build());
    }
    {
        rt::ClassBuilder cb(m, "ClassicalAugmentation", {}, "Image augmentation through albumentations (optional).");
        cb.attr("DEFAULT_TRANSFORMS", default_transforms())
            .method("__init__",
                    rt::sig<ClassicalInitArgs>({Arg("transforms", Kind::List).none(),
                                                Arg("albumentations_config", Kind::Dict).none(),
                                                Arg("probability", Kind::Float).def(0.5)}),
                    ca_init,
                    "Build the albumentations pipeline, or log a warning when the package is missing.\n\n"
                    "Args:\n"
                    "    transforms: Names among DEFAULT_TRANSFORMS (None or empty: horizontal_flip and\n"
                    "        rotate); unknown names are skipped\n"
                    "    albumentations_config: {albumentations class name: keyword arguments}, used\n"
                    "        instead of transforms when given\n"
                    "    probability: Probability p of every named transform")
            .method("_build_pipeline", rt::sig<BuildArgs>({Arg("A")}), ca_build,
                    "Build the Compose pipeline from the albumentations package A.")
            .method("apply", rt::sig<DataArgs>({Arg("data")}), ca_apply,
                    "The batch of images augmented, as float32 in [0, 1].\n\n"
                    "Float images in [0, 1] are scaled to 8 bits first, others clipped to [0, 255].\n"
                    "Without albumentations the data is returned unchanged.");
        S.classical_augmentation_cls.set(cb.build());
    }
    {
        rt::ClassBuilder cb(m, "HybridAugmentation", {}, "Classical then quantum augmentation, or the reverse.");
        cb.method("__init__",
                  rt::sig<HybridInitArgs>({Arg("classical_transforms", Kind::List).none(),
                                           Arg("quantum_config", Kind::Dict).none(),
                                           Arg("apply_classical_first", Kind::Bool).def(true),
                                           Arg("classical_probability", Kind::Float).def(0.5),
                                           Arg("quantum_probability", Kind::Float).def(0.5)}),
                  hy_init,
                  "Combine a ClassicalAugmentation and a QuantumAugmentation.\n\n"
                  "Args:\n"
                  "    classical_transforms: Transform names; None or empty skips the classical part\n"
                  "    quantum_config: Further QuantumAugmentation keyword arguments\n"
                  "    apply_classical_first: Order of the two parts\n"
                  "    classical_probability, quantum_probability: Their probability arguments")
            .method("apply", rt::sig<DataArgs>({Arg("data")}), hy_apply, "The data after both augmentations.");
        // The class is not stored in S, since the one place that constructs it, create, finds it
        // through the module's globals.
        cb.build();
    }
    {
        // Calling an instance looks up apply by name on self, so a subclass that overrides apply
        // changes both ways of running the pipeline.
        rt::ClassBuilder cb(m, "AugmentationPipeline", {}, "Augmentations applied in sequence; callable.");
        cb.method(
              "__init__", rt::sig<PipelineInitArgs>({Arg("augmentations", Kind::List)}),
              [](Args &a) {
                  nb::handle augmentations = a[PipelineInitArgs::augmentations];
                  rt::setattr(a.self(), N.augmentations, augmentations);
                  logger.info("Initialized AugmentationPipeline with " + std::to_string(rt::length(augmentations)) +
                              " augmentations");
                  return nb::none();
              },
              "Chain augmentations: a list of objects with an apply(data) method.")
            .method("apply", rt::sig<DataArgs>({Arg("data")}), pl_apply, "The data after every augmentation in order.")
            .method("__call__", rt::sig<DataArgs>({Arg("data")}),
                    [](Args &a) { return rt::call_method(a.self(), N.apply, {a[DataArgs::data].ptr()}); });
        cb.build();
    }
    rt::FunctionSpec s;
    s.name = "create_augmentation";
    s.qualname = "create_augmentation";
    s.module = kModule;
    s.doc = "Build a 'quantum', 'classical' or 'hybrid' augmentation.";
    s.args = rt::sig<CreateArgs>({Arg("augmentation_type", Kind::Str).def("quantum")});
    // Lets create_augmentation accept arbitrary keywords, which reach create as a.kwargs and are
    // meant for the class being built.
    s.var_kwargs = true;
    nb::setattr(m, "create_augmentation", rt::make_function(std::move(s), create));
}
