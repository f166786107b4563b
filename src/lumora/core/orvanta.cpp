// The quantum-enhanced vector database: configuration and records, the
// connection pool (vector index and quantum backend), the mock index and the
// database facade with its insert and query paths and its result cache.
//
// Once the database is initialised an insert or a query runs to its end
// without yielding to the event loop: the index calls are plain calls on the
// loop's thread and the state manager never suspends while it holds its lock.
// The one-time Pinecone set-up calls do run in the loop's default executor.
#include <lumora/runtime/loop.hpp>
#include <lumora/runtime/ndarray.hpp>
#include <lumora/runtime/runtime.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

namespace rt = lumora::rt;
namespace nb = nanobind;
using rt::Arg;
using rt::Args;
using rt::Coro;
using rt::Kind;

namespace {

// Names the C++ logger, the module's Python `logger` attribute and the module recorded on the
// query function, so records from either side go to the same logging.getLogger() name.
constexpr const char *kModule = "lumora.core.orvanta";
// Most answers the cache keeps. cache_add() stores first and checks afterwards, so the dict holds
// 1001 entries for a moment and one eviction brings it back to 1000.
constexpr Py_ssize_t kCacheBound = 1000;

// Shared by pool and database code. The check with enabled() in insert_body() lets a debug line
// skip its formatting when the level is off.
rt::Logger logger(kModule);

// Strings used as attribute names and dict keys on the hot paths. N.intern_all() fills them in the
// module's set-up, so code that reads N must run after that call.
LUMORA_NAMES(classical, quantum, matches, id, values, score, metadata, time, _initialized, initialize, pool, keelhold,
             tiebook, metrics, _cache, config, get_pinecone_client, get_quantum_backend, measure_with_context, query,
             upsert, tolist, tobytes, get, create_superposition, total_queries, cache_hits, cache_misses,
             quantum_queries, error_count, avg_latency_ms, answerstash_ttl, enable_superposition,
             default_coherence_time, backend_manager, _pinecone_client, _lifecycle_lock, start, stop, close,
             tunneling_engine);

// References shared by all the code here and filled once while the module is imported: the module
// body sets the imported classes and the kw tuples, the build functions set the classes they make.
// Methods read them at call time, so a class may be set later than the code that uses it is
// registered, except balanced, which build_database() reads while it builds.
struct State {
    rt::Immortal time_module, asyncio, os;
    rt::Immortal backend_manager_cls, mock_backend_cls, registry_cls, state_manager_cls, tunneling_cls;
    rt::Immortal query_mode_cls, balanced, result_cls, metrics_cls, mock_index_cls, pool_cls, connection_cls;
    rt::Immortal zero;                     // 0.0, the score of a match without one
    // Each kw tuple names the last values of a call, in order. With four values and two names, as
    // in register_backend(), the first two values go by position and the last two by keyword.
    // Changing the order of names here without changing the value lists at the calls would
    // silently swap arguments.
    PyObject *kw_result = nullptr;         // id, vector, score, metadata, quantum_enhanced, source
    PyObject *kw_query = nullptr;          // vector, top_k, include_metadata
    PyObject *kw_vectors = nullptr;        // vectors
    PyObject *kw_superposition = nullptr;  // state_id, vectors, contexts, coherence_time
    PyObject *kw_superposition3 = nullptr; // state_id, vectors, contexts
    PyObject *kw_register = nullptr;       // set_as_default, metadata
    PyObject *kw_ionq = nullptr;           // api_key, target
    PyObject *kw_mock = nullptr;           // name, max_qubits, noise_level
    PyObject *kw_group = nullptr;          // group_id, entity_ids, correlation_strength
};
State S;

// ------------------------------------------------------------------ helpers

using rt::vcall;

// Plain helpers for the calls made inside coroutines (GCC mishandles brace
// lists in coroutine frames).
nb::object call2(nb::handle f, nb::handle x, nb::handle y) { return vcall(f, {x.ptr(), y.ptr()}); }
// The call_kw helpers differ just in how many values they take. The kw tuple may hold fewer names
// than there are values, and the unnamed ones at the front then go by position.
nb::object call_kw2(nb::handle f, nb::handle x, nb::handle y, PyObject *kw) { return vcall(f, {x.ptr(), y.ptr()}, kw); }
nb::object call_kw3(nb::handle f, nb::handle x, nb::handle y, nb::handle z, PyObject *kw) {
    return vcall(f, {x.ptr(), y.ptr(), z.ptr()}, kw);
}
nb::object call_kw4(nb::handle f, nb::handle w, nb::handle x, nb::handle y, nb::handle z, PyObject *kw) {
    return vcall(f, {w.ptr(), x.ptr(), y.ptr(), z.ptr()}, kw);
}
// Hands the records over as the keyword `vectors`, which is also the parameter name of the mock
// index, so both kinds of index accept the same call.
void upsert(nb::handle index, nb::handle records) { rt::call_method(index, N.upsert, {records.ptr()}, S.kw_vectors); }
nb::object get1(nb::handle o, nb::handle key) { return rt::call_method(o, N.get, {key.ptr()}); }
nb::object get2(nb::handle o, nb::handle key, nb::handle dflt) {
    return rt::call_method(o, N.get, {key.ptr(), dflt.ptr()});
}

// Wall-clock seconds. time.time is looked up afresh on each call, so a replacement installed on
// the time module takes effect at once. Cache stamps and latencies both use it; callers multiply
// differences by 1000 to get milliseconds.
double now() {
    nb::object f = rt::getattr(S.time_module.get(), N.time);
    return rt::to_double(rt::steal_or_throw(PyObject_CallNoArgs(f.ptr())));
}

// Raises a counter attribute by one. An exact int below 2**62 is handled in C arithmetic; a larger
// one, a bool, a float or another numeric type goes through Python's own addition, so a field
// reassigned from Python still counts properly.
void add_one(nb::handle rec, const rt::Immortal &name) {
    nb::object v = rt::getattr(rec, name);
    if (PyLong_CheckExact(v.ptr())) {
        // An int too large for long long sets this flag and raises no Python error, so falling
        // through to the general addition needs no clean-up.
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        if (!overflow && x < (1LL << 62)) {
            rt::setattr(rec, name, nb::int_(x + 1));
            return;
        }
    }
    nb::object one = nb::int_(1);
    rt::setattr(rec, name, rt::steal_or_throw(PyNumber_Add(v.ptr(), one.ptr())));
}

// Builds a TypeError naming the actual type, with the type name cut to 200 characters so that an
// extreme name can't swell the message.
[[noreturn]] void raise_expected(const char *expected, nb::handle got) {
    std::string tn = Py_TYPE(got.ptr())->tp_name;
    if (tn.size() > 200) tn.resize(200);
    rt::raise_type_error(std::string("Expected ") + expected + ", got " + tn);
}

// A match key read by subscript (KeyError when absent).
nb::object match_item(nb::handle match, const rt::Immortal &key) {
    // Direct lookup is kept for exact dicts. A dict subclass or a response object takes the
    // general subscript below, which honours its own __getitem__ or __missing__.
    if (PyDict_CheckExact(match.ptr())) {
        PyObject *v = PyDict_GetItemWithError(match.ptr(), key.ptr());
        if (v) return nb::borrow(v);
        // A null result means either an absent key or a failed lookup. Testing the error state
        // first keeps a real error from being replaced by the KeyError below.
        if (PyErr_Occurred()) throw nb::python_error();
        PyErr_SetObject(PyExc_KeyError, key.ptr());
        throw nb::python_error();
    }
    return rt::steal_or_throw(PyObject_GetItem(match.ptr(), key.ptr()));
}

// A match key read with get(key, default); the default is built only when needed.
template <class Default> nb::object match_get(nb::handle match, const rt::Immortal &key, Default make_default) {
    // A key that is present with the value None gives None, not the default; the default stands in
    // just for an absent key, as with dict.get().
    if (PyDict_CheckExact(match.ptr())) {
        PyObject *v = PyDict_GetItemWithError(match.ptr(), key.ptr());
        if (v) return nb::borrow(v);
        if (PyErr_Occurred()) throw nb::python_error();
        return make_default();
    }
    // An object with its own get() needs the default as an argument, so here it must be built
    // before knowing whether it will be used.
    nb::object d = make_default();
    return rt::call_method(match, N.get, {key.ptr(), d.ptr()});
}

nb::object values_of(nb::handle match) {
    // Every miss builds a new list, so results made from different matches don't share one.
    return match_get(match, N.values, [] { return nb::object(nb::list()); });
}
nb::object score_of(nb::handle match) {
    // Shares one immutable 0.0 for all matches without a score, which spares an allocation per
    // match.
    return match_get(match, N.score, [] { return nb::borrow(S.zero.get()); });
}
nb::object metadata_of(nb::handle match) {
    // A new dict per miss: the dict ends up in the QueryResult, where a caller may change it
    // without touching other results.
    return match_get(match, N.metadata, [] { return nb::object(nb::dict()); });
}

// np.array(values): a list of plain floats is copied straight into a float64
// array; anything else goes through numpy's own conversion.
nb::object to_array(nb::handle values) {
    if (PyList_CheckExact(values.ptr())) {
        Py_ssize_t n = PyList_GET_SIZE(values.ptr());
        bool plain = true;
        // Stops at the first element that is not exactly a float. [1.0, 2.0] is copied directly,
        // while [1, 2.0] goes to numpy, which picks the dtype. An empty list counts as plain and
        // gives an empty float64 array.
        for (Py_ssize_t i = 0; i < n && plain; ++i) plain = PyFloat_CheckExact(PyList_GET_ITEM(values.ptr(), i));
        if (plain) {
            std::vector<double> data((size_t) n);
            for (Py_ssize_t i = 0; i < n; ++i) data[(size_t) i] = PyFloat_AS_DOUBLE(PyList_GET_ITEM(values.ptr(), i));
            return rt::to_numpy(std::move(data), {(size_t) n});
        }
    }
    // Also the way for arrays and other sequences; np.array() copies an array by default, so the
    // result doesn't alias the caller's data.
    return rt::numpy().attr("array")(values);
}

// A contiguous one-dimensional float64 view, when the object offers one.
struct DoubleView {
    // Zeroed so that buf.obj is null when no buffer was taken; the destructor relies on that.
    // Don't copy a DoubleView: both copies would release the same buffer.
    Py_buffer buf{};
    bool ok = false;
    explicit DoubleView(nb::handle o) {
        if (!PyObject_CheckBuffer(o.ptr())) return;
        if (PyObject_GetBuffer(o.ptr(), &buf, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) {
            // A refusal, for instance from a strided array that isn't contiguous, is no error
            // here. It leaves ok false and the caller uses numpy instead, so the pending exception
            // must go.
            PyErr_Clear();
            return;
        }
        // Accepts one dimension of 8-byte doubles only. A float32 array fails on the item size and
        // a big-endian ">d" array on the format, because reading either as native doubles would
        // give garbage.
        ok = buf.ndim == 1 && buf.itemsize == (Py_ssize_t) sizeof(double) && buf.format &&
             (std::string(buf.format) == "d" || std::string(buf.format) == "<d" || std::string(buf.format) == "=d");
    }
    ~DoubleView() {
        // Tests buf.obj and not ok, since a buffer may have been taken and then found unsuitable;
        // it still has to be released.
        if (buf.obj) PyBuffer_Release(&buf);
    }
    const double *data() const { return static_cast<const double *>(buf.buf); }
    Py_ssize_t size() const { return buf.shape ? buf.shape[0] : buf.len / (Py_ssize_t) sizeof(double); }
};

// Cosine similarity with two routes: a C loop when both arguments show equally long double
// buffers, numpy for all else, such as lists or other dtypes. Vectors of unequal length reach
// np.dot(), which raises ValueError for one-dimensional input. quantum_refined() uses it to score
// a measured state against the query vector.
double cosine(nb::handle v1, nb::handle v2) {
    {
        // The views live in a block of their own, so their buffers are released before the numpy
        // route runs.
        DoubleView a(v1), b(v2);
        if (a.ok && b.ok && a.size() == b.size()) {
            const double *x = a.data(), *y = b.data();
            double dot = 0.0, nx = 0.0, ny = 0.0;
            for (Py_ssize_t i = 0; i < a.size(); ++i) {
                dot += x[i] * y[i];
                nx += x[i] * x[i];
                ny += y[i] * y[i];
            }
            // For (3, 4) and (4, 3) dot is 24 and both square sums are 25, giving 24 / (5 * 5) =
            // 0.96. Taking the roots before multiplying keeps large vectors finite: two square
            // sums of 1e200 give 1e200 here, where their product would overflow.
            double np_ = std::sqrt(nx) * std::sqrt(ny);
            // A zero vector makes the product 0 and scores 0.0 without a division by zero. A NaN
            // product also fails the comparison and scores 0.0.
            return np_ > 0.0 ? dot / np_ : 0.0;
        }
    }
    nb::handle np = rt::numpy();
    nb::object dot = np.attr("dot")(v1, v2);
    nb::object norm = np.attr("linalg").attr("norm");
    nb::object prod = rt::steal_or_throw(PyNumber_Multiply(norm(v1).ptr(), norm(v2).ptr()));
    nb::object zero = nb::int_(0);
    // Compares as Python objects because norm() returns numpy scalars; -1 signals that the
    // comparison raised.
    int gt = PyObject_RichCompareBool(prod.ptr(), zero.ptr(), Py_GT);
    rt::check(gt >= 0);
    if (!gt) return 0.0;
    nb::object q = rt::steal_or_throw(PyNumber_TrueDivide(dot.ptr(), prod.ptr()));
    return rt::to_double(q);
}

// Builds a QueryResult by keyword. One flag sets both quantum_enhanced and source, so the two
// fields agree; execution_time_ms is not passed and keeps its default of 0.0.
nb::object make_result(nb::handle id, nb::handle vector, nb::handle score, nb::handle metadata, bool quantum) {
    return vcall(S.result_cls.get(),
                 {id.ptr(), vector.ptr(), score.ptr(), metadata.ptr(), quantum ? Py_True : Py_False,
                  quantum ? N.quantum.ptr() : N.classical.ptr()},
                 S.kw_result);
}

// How many of n elements the slice [:top_k] keeps (a negative top_k drops that many from the end).
size_t head(size_t n, long long top_k) {
    // Follows Python slicing: of 8 elements, top_k 3 keeps 3, top_k 20 keeps 8, top_k -3 keeps 5
    // and top_k -10 keeps none. The public query refuses negative values, but the underscore
    // methods for ranking and refining let them through.
    if (top_k >= 0) return std::min(n, (size_t) top_k);
    long long kept = (long long) n + top_k;
    return kept > 0 ? (size_t) kept : 0;
}

// `from module import name`, with ImportError for a missing name as the statement gives.
nb::object import_from(const char *module, const char *name) {
    nb::object mod = rt::import(module);
    // A module that exists but lacks the name raises ImportError and not AttributeError, so the
    // handlers in the Pinecone and quantum set-up treat it just like a package that isn't
    // installed.
    nb::object v = rt::optional_attr(mod, name);
    if (!v.is_valid())
        rt::raise(PyExc_ImportError, std::string("cannot import name '") + name + "' from '" + module + "'");
    return v;
}

// ------------------------------------------------------------------ MockPineconeIndex

// Mock and database alike take a list of vector records.
LUMORA_ARGS(VectorsArgs, self, vectors);
// Stores each record under its id, so a later record with the same id replaces the earlier one.
// The record itself is kept, not a copy. If one lacks an id the call fails there, and the records
// before it stay stored.
nb::object mock_upsert(Args &a) {
    nb::object store = a.self().attr("vectors");
    nb::object records = rt::snapshot(a[VectorsArgs::vectors]);
    for (nb::handle r : records) rt::set_item(store, rt::item(r, N.id), r);
    return nb::none();
}

LUMORA_ARGS(MockQueryArgs, self, vector, top_k, include_metadata);
nb::object mock_query(Args &a) {
    // The matches are made up, not searched: stored records affect nothing but how many can be
    // returned, and even an empty index offers five. With nothing stored, top_k 20 gives min(20,
    // 5) = 5 matches, vec_0 to vec_4, scored from 0.9 down to 0.7. Zero or a negative top_k gives
    // none.
    long long top_k = a.to_int(MockQueryArgs::top_k);
    long long m = std::max<long long>(rt::length(a.self().attr("vectors")), 5);
    long long n = std::min(top_k, m);
    // The match vectors get the length of the query vector, so later similarity code sees matching
    // dimensions.
    Py_ssize_t dim = PyList_GET_SIZE(a[MockQueryArgs::vector].ptr());
    nb::object point_one = nb::float_(0.1);
    nb::list matches;
    for (long long i = 0; i < n; ++i) {
        nb::dict match;
        match[N.id.get()] = nb::str(("vec_" + std::to_string(i)).c_str());
        // Falls by 0.05 per match and has no floor: with enough records stored, the twentieth
        // match (i = 19) scores about -0.05.
        match[N.score.get()] = nb::float_(0.9 - (double) i * 0.05);
        nb::object values = rt::steal_or_throw(PyList_New(dim));
        // PyList_SET_ITEM takes over a reference, so each slot needs a new one although all of
        // them hold the same float.
        for (Py_ssize_t j = 0; j < dim; ++j) PyList_SET_ITEM(values.ptr(), j, Py_NewRef(point_one.ptr()));
        match[N.values.get()] = values;
        match[N.metadata.get()] = nb::dict();
        matches.append(match);
    }
    nb::dict out;
    out[N.matches.get()] = matches;
    return out;
}

// ------------------------------------------------------------------ ConnectionPool

nb::object pool_config(nb::handle self) { return rt::getattr(self, N.config); }
nb::object pool_manager(nb::handle self) { return rt::getattr(self, N.backend_manager); }

// Registers a backend with the manager and asks for it to become the default, which is why later
// calls can fetch the backend without naming it. Both callers register before awaiting the
// backend's initialize(), so a backend that fails there has already been registered.
nb::object register_backend(nb::handle self, const char *name, nb::handle backend, const std::string &description) {
    nb::dict meta;
    meta["description"] = nb::str(description.c_str());
    nb::object reg = pool_manager(self).attr("register_backend");
    return vcall(reg, {nb::str(name).ptr(), backend.ptr(), Py_True, meta.ptr()}, S.kw_register);
}

// Sets up a noiseless 20-qubit mock simulator. It serves both as the configured choice and as the
// fallback of pool_init_quantum().
Coro pool_init_mock(Args a) {
    nb::handle self = a.self();
    nb::object name = nb::str("mock_simulator"), mq = nb::int_(20), noise = nb::float_(0.0);
    nb::object backend = call_kw3(S.mock_backend_cls.get(), name, mq, noise, S.kw_mock);
    register_backend(self, "mock_simulator", backend, "Mock simulator for testing");
    nb::object ready = backend.attr("initialize")();
    co_await ready;
    co_return nb::none();
}

// Leaves either a mock index or an opened Pinecone index in _pinecone_client. The real route
// builds the client, lists the indexes, creates the configured one if it is missing and opens it.
// The attribute is assigned last, so a failure on the way leaves its earlier value, None on a new
// pool.
Coro pool_init_pinecone(Args a) {
    nb::handle self = a.self();
    nb::object config = pool_config(self);
    if (rt::truthy(config.attr("use_mock_pinecone"))) {
        logger.info("Using MockPineconeIndex for testing");
        rt::setattr(self, N._pinecone_client, S.mock_index_cls.get()());
        co_return nb::none();
    }
    try {
        // The imports come before the checks of the settings, so without the package the caller
        // hears about the package first, even if the key is missing too.
        nb::object spec_cls = import_from("pinecone", "ServerlessSpec");
        nb::object client_cls = import_from("pinecone.grpc", "PineconeGRPC");
        nb::object env = config.attr("pinecone_environment");
        // The environment may come from the process environment when the config leaves it empty.
        // The API key has no such fallback here and is read from the config alone.
        if (!rt::truthy(env)) {
            nb::object environ = S.os.get().attr("environ");
            env = environ.attr("get")("PINECONE_ENVIRONMENT");
        }
        nb::object key = config.attr("pinecone_api_key");
        if (!rt::truthy(key))
            rt::raise_value_error("PINECONE_API_KEY is required. Please set it in your .env file or DatabaseConfig.");
        if (!rt::truthy(env))
            rt::raise_value_error(
                "PINECONE_ENVIRONMENT is required. Please set it in your .env file or DatabaseConfig.");
        nb::dict ckw;
        ckw["api_key"] = key;
        // The lambda captures by value, so the work in the executor holds its own references to
        // the class and its arguments. The same pattern is used for each blocking client call
        // below.
        nb::object pending = rt::in_executor([client_cls, ckw] { return client_cls(**ckw); });
        nb::object client = co_await pending;
        logger.info("Pinecone initialized with environment: " + rt::str(env));
        pending = rt::in_executor([client] { return client.attr("list_indexes")(); });
        nb::object listing = co_await pending;
        nb::list names;
        for (nb::handle d : listing) names.append(d.attr("name"));
        nb::object index_name = config.attr("pinecone_index_name");
        // Gives 1, 0 or -1, where -1 means a comparison raised; the check turns that into an
        // exception before the value is used as a yes or no.
        int present = PySequence_Contains(names.ptr(), index_name.ptr());
        rt::check(present >= 0);
        if (!present) {
            logger.info("Creating Pinecone index: " + rt::str(index_name));
            nb::dict skw;
            skw["cloud"] = nb::str("aws");
            // The new index is serverless on AWS, and the environment setting serves as its
            // region. An existing index is opened as it is: its dimension and metric aren't
            // compared with the config.
            skw["region"] = env;
            nb::object spec = spec_cls(**skw);
            nb::dict ikw;
            ikw["name"] = index_name;
            ikw["dimension"] = config.attr("pinecone_dimension");
            ikw["metric"] = config.attr("pinecone_metric");
            ikw["spec"] = spec;
            pending = rt::in_executor([client, ikw] { return client.attr("create_index")(**ikw); });
            co_await pending;
            logger.info("Pinecone index '" + rt::str(index_name) + "' created successfully");
        } else {
            logger.info("Using existing Pinecone index: " + rt::str(index_name));
        }
        pending = rt::in_executor([client, index_name] { return client.attr("Index")(index_name); });
        nb::object index = co_await pending;
        rt::setattr(self, N._pinecone_client, index);
        logger.info("Pinecone connection established");
    } catch (nb::python_error &e) {
        // Covers both imports and any ImportError raised later in the block. The replacement
        // carries the install hint and keeps the original as its context. It leaves before the
        // logging line below, so this function doesn't log it; pool_initialize() does.
        if (e.matches(PyExc_ImportError)) {
            nb::object exc = rt::steal_or_throw(PyObject_CallFunction(
                PyExc_ImportError, "s", "Pinecone package is required. Install it with: pip install pinecone"));
            PyException_SetContext(exc.ptr(), Py_NewRef(e.value().ptr()));
            rt::raise_object(exc);
        }
        // Cancellation derives from BaseException, not Exception, so it passes on without being
        // logged as a failure.
        if (e.matches(PyExc_Exception)) logger.error("Failed to initialize Pinecone: " + rt::str(e.value()));
        throw;
    }
    co_return nb::none();
}

// The part common to the Cirq and Qiskit routes, which differ in module, class, registered name
// and wording. key and target are borrowed handles: the caller must keep the objects alive until
// this coroutine ends, as pool_init_quantum() does by holding them in its own frame while it
// awaits.
Coro init_ionq(nb::handle self, const char *module, const char *cls_name, const char *reg_name, const char *via,
               const char *info, nb::handle key, nb::handle target) {
    // Imported when needed, so a missing optional package raises ImportError here, before anything
    // has been registered.
    nb::object cls = import_from(module, cls_name);
    nb::object backend = call_kw2(cls, key, target, S.kw_ionq);
    register_backend(self, reg_name, backend, "IonQ " + rt::str(target) + " via " + via);
    nb::object ready = backend.attr("initialize")();
    co_await ready;
    logger.info(std::string(info) + rt::str(target));
    co_return nb::none();
}

// Picks the backend from the config and falls back to the mock one: when the SDK setting is "mock"
// or unknown, when no key is given, when the SDK is missing, or when set-up raises an ordinary
// exception. So a bad quantum configuration doesn't stop the pool, but a failure of the last mock
// attempt does reach the caller.
Coro pool_init_quantum(Args a) {
    nb::handle self = a.self();
    // C++ doesn't allow co_await inside a catch handler. The handlers here just set a flag, and
    // the awaiting is done after the try block.
    bool fallback = false;
    try {
        nb::object config = pool_config(self);
        nb::object key = config.attr("quantum_api_key");
        // The general key wins; the IonQ key is read only when it is empty.
        if (!rt::truthy(key)) key = config.attr("ionq_api_key");
        nb::object target = config.attr("quantum_target");
        // "simulator" is the default of quantum_target and is treated as not chosen, so
        // ionq_target decides. With both at their defaults the target is still "simulator".
        if (rt::equal(target, nb::str("simulator"))) target = config.attr("ionq_target");
        nb::object sdk = config.attr("quantum_sdk");
        // A setting that isn't a str matches no name and ends in the last branch, the mock
        // backend, without an error.
        auto is = [&](const char *s) { return PyUnicode_Check(sdk.ptr()) && rt::str(sdk) == s; };
        nb::object init_mock = self.attr("_init_mock_backend");
        // Without a key the mock is used even if the SDK is "cirq" or "qiskit".
        if (is("mock") || !rt::truthy(key)) {
            nb::object step = init_mock();
            co_await step;
            logger.info("Initialized mock quantum backend");
        } else if (is("cirq") || is("qiskit")) {
            bool cirq = is("cirq");
            bool missing_sdk = false;
            try {
                Coro init = cirq ? init_ionq(self, "lumora.backends.mosslink", "CirqIonQBackend", "ionq_cirq", "Cirq",
                                             "Initialized Cirq-IonQ backend: ", key, target)
                                 : init_ionq(self, "lumora.backends.kitelink", "QiskitIonQBackend", "ionq_qiskit",
                                             "Qiskit", "Initialized Qiskit-IonQ backend: ", key, target);
                co_await std::move(init);
            } catch (nb::python_error &e) {
                // Just ImportError means a missing SDK and gets the specific warning. Other
                // failures go to the outer handler, which logs them as errors and then also falls
                // back.
                if (!e.matches(PyExc_ImportError)) throw;
                missing_sdk = true;
            }
            if (missing_sdk) {
                logger.warning(cirq ? "cirq-ionq not installed, falling back to mock"
                                    : "qiskit-ionq not installed, falling back to mock");
                nb::object step = init_mock();
                co_await step;
            }
        } else {
            nb::object step = init_mock();
            co_await step;
        }
    } catch (nb::python_error &e) {
        // Lets cancellation through, so a cancelled set-up doesn't carry on with the mock backend.
        if (!e.matches(PyExc_Exception)) throw;
        logger.error("Failed to initialize quantum backends: " + rt::str(e.value()));
        fallback = true;
    }
    if (fallback) {
        // Runs outside the try block. If the mock set-up was what failed above, it is tried once
        // more and this time its exception goes to the caller.
        nb::object step = self.attr("_init_mock_backend")();
        co_await step;
    }
    co_return nb::none();
}

// Brings up the index first and the quantum side second. With enable_quantum off, no backend is
// registered from here, and the database may then find none for its tunneling engine. The steps
// are looked up on self, so a subclass can override them.
Coro pool_initialize(Args a) {
    nb::handle self = a.self();
    try {
        nb::object step = self.attr("_init_pinecone")();
        co_await step;
        if (rt::truthy(pool_config(self).attr("enable_quantum"))) {
            step = self.attr("_init_quantum_backends")();
            co_await step;
        }
        logger.info("Connection pool initialized successfully");
    } catch (nb::python_error &e) {
        // Logged here and rethrown: the caller decides what a failed set-up means.
        if (e.matches(PyExc_Exception)) logger.error("Failed to initialize connection pool: " + rt::str(e.value()));
        throw;
    }
    co_return nb::none();
}

nb::object pool_get_client(nb::handle self) {
    // None marks a pool that hasn't been initialised or has been closed; failing here gives a
    // clear message instead of an attribute error on None at the first index call.
    nb::object c = rt::getattr(self, N._pinecone_client);
    if (c.is_none()) rt::raise_runtime_error("Pinecone client not initialized");
    return c;
}

Coro pool_close(Args a) {
    nb::handle self = a.self();
    logger.info("Closing connection pool");
    // The backends are closed before the client reference is dropped. If close_all() raises,
    // _pinecone_client stays set.
    nb::object closing = pool_manager(self).attr("close_all")();
    co_await closing;
    rt::setattr(self, N._pinecone_client, nb::none());
    co_return nb::none();
}

// Pool and database are built from the same two.
LUMORA_ARGS(ConfigArgs, self, config, backend_manager);
LUMORA_ARGS(BackendNameArgs, self, name);

// Makes the Python class out of the free functions above. The constructor just stores its
// arguments and a None client; the rest is done by initialize().
void build_pool(nb::module_ m) {
    rt::ClassBuilder cb(m, "ConnectionPool", {}, "Manages connections to classical and quantum backends");
    cb.method(
          "__init__", rt::sig<ConfigArgs>({Arg("config"), Arg("backend_manager")}),
          [](Args &a) -> nb::object {
              rt::setattr(a.self(), N.config, a[ConfigArgs::config]);
              rt::setattr(a.self(), N.backend_manager, a[ConfigArgs::backend_manager]);
              rt::setattr(a.self(), N._pinecone_client, nb::none());
              return nb::none();
          },
          "Pool over a DatabaseConfig and a BackendManager; connects nothing until initialize().")
        .coroutine("initialize", {}, pool_initialize, "Initialize all backend connections")
        .coroutine("_init_pinecone", {}, pool_init_pinecone, "Initialize Pinecone connection")
        .coroutine("_init_quantum_backends", {}, pool_init_quantum, "Initialize quantum backends via manager")
        .coroutine("_init_mock_backend", {}, pool_init_mock, "Initialize mock backend as fallback")
        .method(
            "get_pinecone_client", {}, [](Args &a) { return pool_get_client(a.self()); }, "Get Pinecone client")
        .method(
            "get_quantum_backend", rt::sig<BackendNameArgs>({Arg("name", Kind::Str).none()}),
            [](Args &a) -> nb::object {
                nb::handle name = a[BackendNameArgs::name];
                // Takes a str or None. The database calls this without a name, and None is then
                // passed to the manager's get_backend().
                if (!name.is_none() && !PyUnicode_Check(name.ptr())) rt::raise_arg_type("name", "str", name, false);
                return pool_manager(a.self()).attr("get_backend")(name);
            },
            "Get quantum backend from manager")
        .coroutine("close", {}, pool_close, "Close all connections");
    // db_init() creates its pool through this reference.
    S.pool_cls.set(cb.build());
}

// ------------------------------------------------------------------ QuantumDatabase: cache and latency

nb::dict cache_of(nb::handle self) {
    // The attribute can be reassigned from Python, and the callers use PyDict functions that
    // require a real dict, so the type is checked on each access.
    nb::object c = rt::getattr(self, N._cache);
    if (!PyDict_Check(c.ptr())) rt::raise_type_error("QuantumDatabase._cache must be a dict");
    return nb::borrow<nb::dict>(c);
}

// str(hash(str(args))), as the interpreter computes it.
nb::object cache_key(nb::handle args_tuple) {
    nb::object text = rt::steal_or_throw(PyObject_Str(args_tuple.ptr()));
    // String hashes are randomised per process by default, so the keys have a meaning inside one
    // process only and can't be stored for another. -1 is reserved for errors and is no valid
    // hash.
    Py_hash_t h = PyObject_Hash(text.ptr());
    if (h == -1 && PyErr_Occurred()) throw nb::python_error();
    return nb::str(std::to_string((long long) h).c_str());
}

// Returns the stored answer, or None when there is no entry or it has expired; an expired entry is
// removed on the way. Entries are (answer, store time) pairs, read as sequences so that pairs set
// from Python work too.
nb::object cache_get(nb::handle self, nb::handle key) {
    nb::dict cache = cache_of(self);
    nb::object entry = rt::dict_get(cache, key);
    if (!entry.is_valid()) return nb::none();
    nb::object answer = rt::steal_or_throw(PySequence_GetItem(entry.ptr(), 0));
    nb::object stamp = rt::steal_or_throw(PySequence_GetItem(entry.ptr(), 1));
    nb::object ttl = rt::getattr(rt::getattr(self, N.config), N.answerstash_ttl);
    nb::object age = nb::float_(now() - rt::to_double(stamp));
    // The age must be strictly below the limit. With answerstash_ttl at 300 an entry 299.9 seconds
    // old is served and one of exactly 300 is deleted. A limit of 0 makes an entry of age 0 expire
    // at once.
    if (rt::less(age, ttl)) return answer;
    if (PyDict_DelItem(cache.ptr(), key.ptr()) < 0) {
        // A key that is already gone is what was wanted, so that error is dropped; other errors
        // still propagate.
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
        PyErr_Clear();
    }
    return nb::none();
}

// Stores an answer with the current time, then evicts at most one entry, the oldest. One is enough
// because a call adds at most one. Expiry plays no part in the choice; cache_get() deals with that
// when a key is asked for.
void cache_add(nb::handle self, nb::handle key, nb::handle result) {
    nb::dict cache = cache_of(self);
    nb::object stamp = nb::float_(now());
    nb::object entry = nb::steal(rt::check(PyTuple_Pack(2, result.ptr(), stamp.ptr())));
    // An existing key gets a new stamp but keeps its place in the dict's order.
    if (PyDict_SetItem(cache.ptr(), key.ptr(), entry.ptr()) < 0) throw nb::python_error();
    if (PyDict_GET_SIZE(cache.ptr()) <= kCacheBound) return;
    // One pass in store order; the first of equal store times goes. Entries as
    // this class stores them are read in place (nothing in the walk can run
    // Python code); anything else goes through a snapshot.
    {
        PyObject *k, *v, *oldest_k = nullptr;
        Py_ssize_t pos = 0;
        double best = 0.0;
        bool plain = true;
        while (plain && PyDict_Next(cache.ptr(), &pos, &k, &v)) {
            // Any entry that isn't an exact tuple with an exact float in second place ends the
            // fast walk, since reading it could run Python code and change the dict during
            // PyDict_Next().
            if (!PyTuple_CheckExact(v) || PyTuple_GET_SIZE(v) < 2 || !PyFloat_CheckExact(PyTuple_GET_ITEM(v, 1))) {
                plain = false;
                break;
            }
            double t = PyFloat_AS_DOUBLE(PyTuple_GET_ITEM(v, 1));
            if (!oldest_k || t < best) {
                best = t;
                oldest_k = k;
            }
        }
        if (plain && oldest_k) {
            // PyDict_Next() lends its references. The key is owned here so it survives the removal
            // of its own entry.
            nb::object victim = nb::borrow(oldest_k);
            if (PyDict_DelItem(cache.ptr(), victim.ptr()) < 0) throw nb::python_error();
            return;
        }
    }
    nb::object items = rt::steal_or_throw(PyDict_Items(cache.ptr()));
    nb::handle oldest;
    double best = 0.0;
    for (nb::handle item : items) {
        // pair and oldest are borrowed from the tuples in items. That list stays alive to the end
        // of the function, so they remain valid even if converting a stamp changes the cache.
        nb::handle pair = PyTuple_GET_ITEM(item.ptr(), 1);
        nb::object ts = rt::steal_or_throw(PySequence_GetItem(pair.ptr(), 1));
        double t = rt::to_double(ts);
        if (!oldest.is_valid() || t < best) {
            best = t;
            oldest = PyTuple_GET_ITEM(item.ptr(), 0);
        }
    }
    if (PyDict_DelItem(cache.ptr(), oldest.ptr()) < 0) throw nb::python_error();
}

// Moving average in which a new sample weighs one tenth: an average of 20 ms and a sample of 50 ms
// give 5 + 18 = 23 ms. The average starts at 0, so a first query of 100 ms shows as 10.
// query_body() calls this only for queries answered without the cache and without an error.
void update_latency(nb::handle self, double ms) {
    nb::object metrics = rt::getattr(self, N.metrics);
    double prev = rt::to_double(rt::getattr(metrics, N.avg_latency_ms));
    rt::setattr(metrics, N.avg_latency_ms, nb::float_(ms * 0.1 + 0.9 * prev));
}

// ------------------------------------------------------------------ QuantumDatabase: query path

nb::object classical_query(nb::handle self, nb::handle vector, nb::handle top_k) {
    // Fetched through the pool on each call, so an uninitialised or closed pool fails here with
    // its own message.
    nb::object index = rt::call_method(rt::getattr(self, N.pool), N.get_pinecone_client);
    nb::object values = rt::call_method(vector, N.tolist);
    // All arguments go by keyword, with metadata requested, because the result records are built
    // from it.
    nb::object response = rt::call_method(index, N.query, {values.ptr(), top_k.ptr(), Py_True}, S.kw_query);
    nb::object empty = nb::list();
    nb::object matches = rt::call_method(response, N.get, {N.matches.ptr(), empty.ptr()});
    // None is handed back as it is. query_body() rejects it with a type error, while a direct call
    // of _classical_query returns it to Python.
    if (matches.is_none()) return matches;
    // The ranking and refining code uses the unchecked PyList macros, so nothing but an exact list
    // may pass.
    if (!PyList_CheckExact(matches.ptr())) raise_expected("list", matches);
    return matches;
}

// Turns matches into QueryResults sorted by falling score and cut to top_k. The fields are read
// first and an index array is sorted, so on the usual route only the results that are kept get
// built and only their vectors converted.
nb::object rank_results(nb::handle candidates, long long top_k) {
    // Works on a copy, because the lookups below can run Python code that changes the caller's
    // list.
    nb::object cands = rt::steal_or_throw(PyList_GetSlice(candidates.ptr(), 0, PY_SSIZE_T_MAX));
    Py_ssize_t n = PyList_GET_SIZE(cands.ptr());
    std::vector<nb::object> ids, scores, metas, values;
    ids.reserve((size_t) n);
    scores.reserve((size_t) n);
    metas.reserve((size_t) n);
    values.reserve((size_t) n);
    bool plain = true;
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::handle match = PyList_GET_ITEM(cands.ptr(), i);
        ids.push_back(match_item(match, N.id));
        values.push_back(values_of(match));
        scores.push_back(score_of(match));
        metas.push_back(metadata_of(match));
        PyObject *s = scores.back().ptr();
        // NaN has to be kept out of the C++ sort: comparisons with it break the strict ordering
        // std::stable_sort requires. Exact ints are fine, and any other type sends the whole list
        // to Python's sort.
        if (PyFloat_CheckExact(s)) plain = plain && !std::isnan(PyFloat_AS_DOUBLE(s));
        else if (!PyLong_CheckExact(s)) plain = false;
    }
    std::vector<size_t> order((size_t) n);
    std::iota(order.begin(), order.end(), size_t(0));
    size_t keep = head((size_t) n, top_k);
    if (plain) {
        std::vector<double> key((size_t) n);
        for (size_t i = 0; i < (size_t) n; ++i) key[i] = rt::to_double(scores[i]);
        // Stable, so equal scores keep the index's order: scores 0.8, 0.9, 0.8 give the order 1,
        // 0, 2.
        std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return key[x] > key[y]; });
    } else {
        // Scores of other kinds are ordered by the interpreter's own comparison.
        nb::list results;
        for (size_t i = 0; i < (size_t) n; ++i)
            results.append(make_result(ids[i], to_array(values[i]), scores[i], metas[i], false));
        nb::dict kw;
        kw["key"] = rt::import("operator").attr("attrgetter")("score");
        // A reversed Python sort is stable too, so ties come out in the same order as on the C++
        // route.
        kw["reverse"] = nb::bool_(true);
        results.attr("sort")(**kw);
        return rt::steal_or_throw(PyList_GetSlice(results.ptr(), 0, (Py_ssize_t) keep));
    }
    nb::object out = rt::steal_or_throw(PyList_New((Py_ssize_t) keep));
    for (size_t j = 0; j < keep; ++j) {
        size_t i = order[j];
        nb::object r = make_result(ids[i], to_array(values[i]), scores[i], metas[i], false);
        // PyList_SET_ITEM takes over the reference, hence release(). Slots not yet filled are
        // null, which list deallocation accepts if a later result raises.
        PyList_SET_ITEM(out.ptr(), (Py_ssize_t) j, r.release().ptr());
    }
    return out;
}

// Measures the first top_k candidates in the given context and builds one result for each, in
// candidate order. The objects are taken by value so the coroutine owns them across its awaits;
// self is borrowed and must be kept alive by the awaiting frame.
Coro quantum_refined(nb::handle self, nb::object query_vector, nb::object candidates, nb::object context,
                     long long top_k) {
    // query_body() fetches up to twice top_k candidates, but just the first top_k are measured.
    // The slice is also a private copy, so changes to the caller's list during an await don't
    // disturb the loop.
    nb::object cands = rt::steal_or_throw(
        PyList_GetSlice(candidates.ptr(), 0, (Py_ssize_t) head((size_t) PyList_GET_SIZE(candidates.ptr()), top_k)));
    nb::object keelhold = rt::getattr(self, N.keelhold);
    nb::object measure = rt::getattr(keelhold, N.measure_with_context);
    nb::list results;
    for (nb::handle match : cands) {
        nb::object id = match_item(match, N.id);
        nb::object candidate_vector = to_array(values_of(match));
        nb::object measuring = call2(measure, id, context);
        nb::object state = co_await measuring;
        nb::object meta = metadata_of(match);
        // A measured state replaces both vector and score: the result carries the state and its
        // cosine with the query. Without one the candidate's own vector and index score are used
        // and the result is marked classical, so a single answer can mix both kinds.
        if (!state.is_none()) {
            nb::object score = nb::float_(cosine(query_vector, state));
            results.append(make_result(id, state, score, meta, true));
        } else {
            results.append(make_result(id, candidate_vector, score_of(match), meta, false));
        }
    }
    co_return results;
}

// Drops results whose id has already been seen and keeps the first, so a, b, a becomes a, b. Ids
// must be hashable. Nothing is added in place of a dropped result, so an answer can be shorter
// than top_k.
nb::object post_process(nb::handle results) {
    nb::object snap = rt::steal_or_throw(PyList_GetSlice(results.ptr(), 0, PY_SSIZE_T_MAX));
    nb::object seen = nb::steal(rt::check(PySet_New(nullptr)));
    nb::list out;
    for (nb::handle r : snap) {
        nb::object id = r.attr("id");
        int has = PySet_Contains(seen.ptr(), id.ptr());
        rt::check(has >= 0);
        if (has) continue;
        rt::check(PySet_Add(seen.ptr(), id.ptr()) == 0);
        out.append(r);
    }
    return out;
}

// Inserts and queries initialise the database on first use.
Coro ensure_initialized(nb::handle self) {
    // Calls initialize through the object, so an override is respected. Several first calls may
    // pass this test together; the lock and second test in db_initialize() sort them out.
    if (!rt::truthy(rt::getattr(self, N._initialized))) {
        nb::object step = rt::call_method(self, N.initialize);
        co_await step;
    }
    co_return nb::none();
}

LUMORA_ARGS(QueryArgs, self, vector, context, mode, enable_tunneling, top_k, timeout_ms);
// Order of work: look in the cache, ask the index, refine or rank, remove duplicates, store,
// update the latency. Each call that gets past set-up counts in total_queries and then as a hit or
// a miss; ordinary failures also count in error_count and are rethrown.
Coro query_body(Args a) {
    using P = QueryArgs;
    nb::handle self = a.self();
    Coro setup = ensure_initialized(self);
    // Awaited before the try block and before the clock starts, so a failed set-up doesn't count
    // as a query error and set-up time doesn't enter the latency.
    co_await std::move(setup);
    double start = now();
    nb::object metrics = rt::getattr(self, N.metrics);
    try {
        add_one(metrics, N.total_queries);
        nb::handle vector = a[P::vector], context = a[P::context], mode = a[P::mode], top_k = a[P::top_k];
        nb::object raw = rt::call_method(vector, N.tobytes);
        // These four values decide whether two queries share an answer. Vectors must match byte
        // for byte, so equal numbers in float32 and float64 give different keys. An option that
        // starts to affect the results has to be added here.
        nb::object key_args = nb::steal(rt::check(PyTuple_Pack(4, raw.ptr(), context.ptr(), mode.ptr(), top_k.ptr())));
        nb::object key = cache_key(key_args);
        nb::object cached = cache_get(self, key);
        // Tests for truth and not for None: an empty list in the cache counts as a miss and the
        // query runs again.
        if (rt::truthy(cached)) {
            add_one(metrics, N.cache_hits);
            co_return cached;
        }
        add_one(metrics, N.cache_misses);
        long long k = a.to_int(P::top_k);
        // The index is asked for twice top_k, so 10 requests 20. The cut back to top_k follows in
        // rank_results() or quantum_refined().
        nb::object k2 = rt::mul(top_k, nb::int_(2)); // no overflow near 2**63
        nb::object candidates = classical_query(self, vector, k2);
        if (candidates.is_none()) rt::raise_arg_type("candidates", "list", candidates, false);
        nb::object results;
        nb::object config = rt::getattr(self, N.config);
        // An empty context string counts as no context. Both conditions must hold for refinement,
        // otherwise the index scores alone decide the order.
        if (!context.is_none() && PyUnicode_GET_LENGTH(context.ptr()) > 0 &&
            rt::truthy(rt::getattr(config, N.enable_superposition))) {
            add_one(metrics, N.quantum_queries);
            Coro refine = quantum_refined(self, nb::borrow(vector), candidates, nb::borrow(context), k);
            results = co_await std::move(refine);
        } else {
            results = rank_results(candidates, k);
        }
        results = post_process(results);
        // The stored list is the one returned below and again on later hits, so callers share it.
        cache_add(self, key, results);
        update_latency(self, (now() - start) * 1000.0);
        co_return results;
    } catch (nb::python_error &e) {
        // Cancellation and other non-Exception errors pass through uncounted and unlogged.
        if (!e.matches(PyExc_Exception)) throw;
        add_one(metrics, N.error_count);
        logger.error("Query failed: " + rt::str(e.value()));
        throw;
    }
}

// ------------------------------------------------------------------ QuantumDatabase: insertion path

nb::object context_names(nb::handle contexts) {
    // Takes the item at index 0 of each context entry as its name; whatever else an entry holds
    // isn't passed on. An entry that can't be indexed with 0 raises.
    nb::object entries = rt::steal_or_throw(PySequence_List(contexts.ptr()));
    nb::object zero = nb::int_(0);
    nb::list names;
    for (nb::handle e : entries) names.append(rt::steal_or_throw(PyObject_GetItem(e.ptr(), zero.ptr())));
    return names;
}

// A list of n references to the same object, not copies. It gives create_superposition() one
// vector per context name: three contexts yield the same vector three times.
nb::object repeated(nb::handle item, Py_ssize_t n) {
    nb::object l = rt::steal_or_throw(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(l.ptr(), i, Py_NewRef(item.ptr()));
    return l;
}

LUMORA_ARGS(InsertArgs, self, id, vector, contexts, coherence_time, metadata);
// Writes the record to the index first and creates the superposition second. If the second step
// fails the call raises, but the record is already in the index and isn't taken back.
Coro insert_body(Args a) {
    using P = InsertArgs;
    nb::handle self = a.self(), id = a[P::id], vector = a[P::vector], contexts = a[P::contexts],
               coherence_time = a[P::coherence_time], metadata = a[P::metadata];
    Coro setup = ensure_initialized(self);
    co_await std::move(setup);
    double start = now();
    try {
        nb::object index = rt::call_method(rt::getattr(self, N.pool), N.get_pinecone_client);
        nb::dict record;
        record[N.id.get()] = id;
        record[N.values.get()] = rt::call_method(vector, N.tolist);
        // Missing or empty metadata is stored as a new dict. A dict with entries is passed on by
        // reference, not copied.
        bool has_meta = !metadata.is_none() && PyDict_GET_SIZE(metadata.ptr()) > 0;
        record[N.metadata.get()] = has_meta ? nb::borrow(metadata) : nb::object(nb::dict());
        nb::list batch;
        batch.append(record);
        upsert(index, batch);
        nb::object config = rt::getattr(self, N.config);
        if (!contexts.is_none() && PyList_GET_SIZE(contexts.ptr()) > 0 &&
            rt::truthy(rt::getattr(config, N.enable_superposition))) {
            // None and 0.0 both mean the configured default, so a coherence time of zero can't be
            // requested this way.
            nb::object ct = (!coherence_time.is_none() && rt::truthy(coherence_time))
                                ? nb::borrow(coherence_time)
                                : rt::getattr(config, N.default_coherence_time);
            nb::object names = context_names(contexts);
            nb::object vectors = repeated(vector, PyList_GET_SIZE(names.ptr()));
            nb::object create = rt::getattr(rt::getattr(self, N.keelhold), N.create_superposition);
            nb::object creating = call_kw4(create, id, vectors, names, ct, S.kw_superposition);
            co_await creating;
        }
        // Covers the index write and the superposition, but not a set-up triggered by this call.
        // It is only logged and doesn't enter avg_latency_ms.
        double ms = (now() - start) * 1000.0;
        if (logger.enabled(rt::Logger::DEBUG))
            logger.debug("Inserted " + a.to_string(P::id) + " in " + rt::fixed(ms, 2) + "ms");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        add_one(rt::getattr(self, N.metrics), N.error_count);
        logger.error("Failed to insert " + a.to_string(P::id) + ": " + rt::str(e.value()));
        throw;
    }
    co_return nb::none();
}

// Checks and converts all items, writes them in a single upsert and then creates the
// superpositions one after another. An item without id or vector therefore fails the batch before
// anything is written, while a failing superposition leaves the records and the earlier states in
// place.
Coro insert_batch_body(Args a) {
    nb::handle self = a.self();
    Coro setup = ensure_initialized(self);
    co_await std::move(setup);
    double start = now();
    try {
        nb::object index = rt::call_method(rt::getattr(self, N.pool), N.get_pinecone_client);
        nb::object items = rt::snapshot(a[VectorsArgs::vectors]);
        nb::object config = rt::getattr(self, N.config);
        nb::list records;
        // Owns its references, so the collected values stay alive across the awaits in the loop
        // below.
        std::vector<std::array<nb::object, 3>> pending;
        nb::object s_vector = nb::str("vector"), s_contexts = nb::str("contexts");
        for (nb::handle item : items) {
            nb::object id = rt::item(item, N.id);
            nb::object vec = rt::item(item, s_vector);
            nb::object empty = nb::dict();
            // Metadata and contexts are optional: absent metadata becomes an empty dict, and
            // absent contexts give None, which means no superposition for that item.
            nb::object meta = get2(item, N.metadata.get(), empty);
            nb::object contexts = get1(item, s_contexts);
            nb::dict record;
            record[N.id.get()] = id;
            record[N.values.get()] = rt::call_method(vec, N.tolist);
            record[N.metadata.get()] = meta;
            records.append(record);
            if (rt::truthy(contexts) && rt::truthy(rt::getattr(config, N.enable_superposition)))
                pending.push_back({id, vec, contexts});
        }
        // Runs for an empty batch as well, with an empty list of records.
        upsert(index, records);
        nb::object create = rt::getattr(rt::getattr(self, N.keelhold), N.create_superposition);
        for (auto &[id, vec, contexts] : pending) {
            nb::object names = context_names(contexts);
            nb::object vectors = repeated(vec, PyList_GET_SIZE(names.ptr()));
            // Passes no coherence time, unlike a single insert, so the state manager's own default
            // applies.
            nb::object creating = call_kw3(create, id, vectors, names, S.kw_superposition3);
            co_await creating;
        }
        double ms = (now() - start) * 1000.0;
        logger.info("Batch inserted " + std::to_string(PyList_GET_SIZE(items.ptr())) + " vectors in " +
                    rt::fixed(ms, 2) + "ms");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        add_one(rt::getattr(self, N.metrics), N.error_count);
        logger.error("Batch insert failed: " + rt::str(e.value()));
        throw;
    }
    co_return nb::none();
}

// ------------------------------------------------------------------ QuantumDatabase: lifecycle

// Overlapping initialize/close calls queue on one lock, so the set-up never runs twice at once.
Coro db_initialize(Args a) {
    nb::handle self = a.self();
    // Quick exit without the lock. It is only a shortcut; the test that counts is repeated once
    // the lock is held.
    if (rt::truthy(rt::getattr(self, N._initialized))) co_return nb::none();
    nb::object lock = rt::getattr(self, N._lifecycle_lock);
    nb::object acquiring = lock.attr("acquire")();
    // Stands before the try block: if waiting is cancelled, the lock isn't held and must not be
    // released.
    co_await acquiring;
    // Set once the state manager has started, since only then does a failure call for stopping it.
    bool started = false;
    // The failure is kept here because the clean-up has to await, which a catch handler can't do.
    // It is rethrown after the lock is released.
    std::exception_ptr failure;
    try {
        // Another caller may have finished the set-up while this one waited; in that case nothing
        // is left to do but release the lock.
        if (!rt::truthy(rt::getattr(self, N._initialized))) {
            nb::object pool = rt::getattr(self, N.pool), keelhold = rt::getattr(self, N.keelhold);
            nb::object step = rt::call_method(pool, N.initialize);
            co_await step;
            step = rt::call_method(keelhold, N.start);
            co_await step;
            started = true;
            nb::object backend = rt::call_method(rt::getattr(self, N.pool), N.get_quantum_backend);
            // Without a backend, as when quantum support is off, the engine keeps the None from
            // construction.
            if (rt::truthy(backend)) rt::setattr(self, N.tunneling_engine, S.tunneling_cls.get()(backend));
            // Set last, so callers that skip the lock can't see the database as ready while a part
            // is still missing.
            rt::setattr(self, N._initialized, nb::bool_(true));
            logger.info("Quantum database initialized successfully");
        }
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_Exception)) logger.error("Failed to initialize database: " + rt::str(e.value()));
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && started) {
        // A failed set-up leaves no sweeping task behind.
        try {
            nb::object keelhold = rt::getattr(self, N.keelhold);
            nb::object stopping = rt::call_method(keelhold, N.stop);
            co_await stopping;
        } catch (nb::python_error &e) {
            // An ordinary error from stopping is dropped, so the caller sees the original failure.
            // A cancellation goes out instead, and the lock is released first because the normal
            // release below is skipped.
            if (!e.matches(PyExc_Exception)) {
                lock.attr("release")();
                throw;
            }
        }
    }
    lock.attr("release")();
    if (failure) std::rethrow_exception(failure);
    co_return nb::none();
}

// Stops the state manager, then closes the pool. Ordinary errors are logged and not raised, and
// _initialized then stays true, so a later close() tries again. After a successful close the flag
// is false, and the next insert or query initialises the database anew.
Coro db_close(Args a) {
    nb::handle self = a.self();
    if (!rt::truthy(rt::getattr(self, N._initialized))) co_return nb::none();
    nb::object lock = rt::getattr(self, N._lifecycle_lock);
    nb::object acquiring = lock.attr("acquire")();
    co_await acquiring;
    try {
        // Tested again under the lock, so of two overlapping close() calls the second finds the
        // work done.
        if (rt::truthy(rt::getattr(self, N._initialized))) {
            nb::object keelhold = rt::getattr(self, N.keelhold), pool = rt::getattr(self, N.pool);
            nb::object step = rt::call_method(keelhold, N.stop);
            co_await step;
            step = rt::call_method(pool, N.close);
            co_await step;
            rt::setattr(self, N._initialized, nb::bool_(false));
            logger.info("Quantum database closed");
        }
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) {
            lock.attr("release")();
            throw;
        }
        logger.error("Error closing database: " + rt::str(e.value()));
    } catch (...) {
        // Each way out of the block must release the lock; otherwise all later initialize() and
        // close() calls would wait for ever.
        lock.attr("release")();
        throw;
    }
    lock.attr("release")();
    co_return nb::none();
}

Coro conn_enter(Args a) {
    nb::object db = a.self().attr("_database");
    nb::object step = rt::call_method(db, N.initialize);
    co_await step;
    // The value bound by `async with db.connect() as x` is the database itself, not this helper.
    co_return db;
}

Coro conn_exit(Args a) {
    nb::object db = a.self().attr("_database");
    nb::object step = rt::call_method(db, N.close);
    co_await step;
    // False tells Python not to swallow an exception raised in the body of the `async with` block.
    co_return nb::bool_(false);
}

LUMORA_ARGS(DatabaseArgs, self, database);
void build_connection(nb::module_ m) {
    rt::ClassBuilder cb(m, "_DatabaseConnection", {}, "Initialises the database on entry and closes it on exit.");
    cb.method("__init__", rt::sig<DatabaseArgs>({Arg("database")}),
              [](Args &a) -> nb::object {
                  nb::setattr(a.self(), "_database", a[DatabaseArgs::database]);
                  return nb::none();
              })
        .coroutine("__aenter__", {}, conn_enter)
        .coroutine("__aexit__", {Arg("exc_type"), Arg("exc"), Arg("tb")}, conn_exit);
    S.connection_cls.set(cb.build());
    // Takes the helper's name out of the module. The class lives on through S.connection_cls, and
    // connect() is how callers get an instance.
    nb::delattr(m, "_DatabaseConnection");
}

// Builds all parts of a database but contacts nothing. Config and manager are shared with the
// pool, and the config also with the state manager.
nb::object db_init(Args &a) {
    nb::handle self = a.self();
    nb::handle config = a[ConfigArgs::config], given = a[ConfigArgs::backend_manager];
    rt::setattr(self, N.config, config);
    // Tested for truth, so a manager object that evaluates to false is replaced as if none had
    // been given.
    nb::object manager = rt::truthy(given) ? nb::borrow(given) : S.backend_manager_cls.get()();
    rt::setattr(self, N.backend_manager, manager);
    // The pool gets the same manager as the database. switch_backend() depends on this: it sets
    // the default on the manager and reads it back through the pool.
    rt::setattr(self, N.pool, S.pool_cls.get()(config, manager));
    rt::setattr(self, N.keelhold, S.state_manager_cls.get()(config));
    rt::setattr(self, N.tiebook, S.registry_cls.get()());
    rt::setattr(self, N.tunneling_engine, nb::none());
    rt::setattr(self, N.metrics, S.metrics_cls.get()());
    rt::setattr(self, N._initialized, nb::bool_(false));
    rt::setattr(self, N._cache, nb::dict());
    // One lock per database, shared by initialize() and close(), so the two can't overlap either.
    rt::setattr(self, N._lifecycle_lock, S.asyncio.get().attr("Lock")());
    return nb::none();
}

nb::object db_get_stats(Args &a) {
    nb::handle self = a.self();
    nb::object metrics = rt::getattr(self, N.metrics), config = rt::getattr(self, N.config);
    nb::dict out;
    out["total_vectors"] = nb::str("N/A");
    out["quantum_states"] = rt::getattr(self, N.keelhold).attr("get_active_count")();
    nb::dict m;
    nb::object total = rt::getattr(metrics, N.total_queries), one = nb::int_(1);
    // Divides by at least 1, so a database without queries reports a rate of 0.0 instead of
    // failing. With 3 hits in 12 queries the rate is 0.25. Queries that fail before the cache
    // lookup count in the total as well.
    bool gt = rt::compare(total, one, Py_GT);
    m["total_queries"] = total;
    m["quantum_queries"] = rt::getattr(metrics, N.quantum_queries);
    m["cache_hit_rate"] = rt::div(rt::getattr(metrics, N.cache_hits), gt ? total : one);
    m["avg_latency_ms"] = rt::getattr(metrics, N.avg_latency_ms);
    m["error_count"] = rt::getattr(metrics, N.error_count);
    out["metrics"] = m;
    nb::dict c;
    c["quantum_enabled"] = config.attr("enable_quantum");
    c["superposition_enabled"] = config.attr("enable_superposition");
    c["tunneling_enabled"] = config.attr("enable_tunneling");
    out["config"] = c;
    return out;
}

LUMORA_ARGS(ClassicalArgs, self, vector, top_k);
LUMORA_ARGS(RefinedArgs, self, query_vector, candidates, context, mode, top_k);
LUMORA_ARGS(RankArgs, self, candidates, query_vector, top_k);
LUMORA_ARGS(PostProcessArgs, self, results, query_vector);
LUMORA_ARGS(SimilarityArgs, self, v1, v2);
LUMORA_ARGS(CacheKeyArgs, self, key);
LUMORA_ARGS(CacheAddArgs, self, key, result);
LUMORA_ARGS(LatencyArgs, self, duration_ms);
LUMORA_ARGS(GroupArgs, self, group_id, entity_ids, correlation_strength);
LUMORA_ARGS(SwitchArgs, self, backend_name);

// Binds the functions above to the Python class. S.balanced must be set before this runs, because
// the default of the query's mode is read here and not at call time.
void build_database(nb::module_ m) {
    rt::ClassBuilder cb(m, "QuantumDatabase", {}, "Production-ready quantum database with hardware abstraction");
    cb.method("__init__", rt::sig<ConfigArgs>({Arg("config"), Arg("backend_manager").none()}), db_init,
              "Database over a DatabaseConfig and a BackendManager (a new one when None); nothing\n"
              "is contacted until initialize().")
        .coroutine("initialize", {}, db_initialize, "Initialize database and all components")
        .coroutine("close", {}, db_close, "Close database and cleanup resources")
        .method(
            "connect", {}, [](Args &a) { return S.connection_cls.get()(a.self()); },
            "Context manager for database connection")
        .coroutine("insert",
                   rt::sig<InsertArgs>({Arg("id", Kind::Str), Arg("vector"), Arg("contexts", Kind::List).none(),
                                        Arg("coherence_time", Kind::Float).none(), Arg("metadata", Kind::Dict).none()}),
                   insert_body, "Insert vector with optional quantum features")
        .coroutine("insert_batch", rt::sig<VectorsArgs>({Arg("vectors", Kind::List)}), insert_batch_body,
                   "Batch insert for efficiency");
    {
        // Arguments are checked at the call, before the coroutine exists.
        rt::FunctionSpec s;
        s.name = "query";
        s.qualname = "QuantumDatabase.query";
        s.module = kModule;
        s.doc = "Quantum-enhanced similarity search";
        // self is listed because this function is built on its own; the signatures passed to the
        // class builder leave it out.
        s.args = rt::sig<QueryArgs>({Arg("self"), Arg("vector"), Arg("context", Kind::Str).none(),
                                     Arg("mode").def(S.balanced.get()), Arg("enable_tunneling", Kind::Bool).none(),
                                     Arg("top_k", Kind::Int).def(10), Arg("timeout_ms", Kind::Int).none()});
        nb::object f = rt::make_function(std::move(s), [](Args &a) -> nb::object {
            long long top_k = a.to_int(QueryArgs::top_k);
            // The check runs when query() is called, so a negative top_k raises there and not when
            // the result is awaited.
            if (top_k < 0) rt::raise_value_error("top_k must be non-negative, got " + std::to_string(top_k));
            return rt::wrap_coroutine(query_body(a), "QuantumDatabase.query");
        });
        // The lambda is a plain function that returns a coroutine, so it has to be marked for code
        // that asks whether query is a coroutine function.
        rt::mark_coroutine_function(f);
        cb.attr("query", f);
    }
    // The underscore methods open the single steps of the query path to Python. query_body() calls
    // the C++ functions directly, so overriding one of these methods in a subclass doesn't change
    // what query() does.
    cb.coroutine("_classical_query", rt::sig<ClassicalArgs>({Arg("vector"), Arg("top_k", Kind::Int)}),
                 [](Args a) -> Coro {
                     co_return classical_query(a.self(), a[ClassicalArgs::vector], a[ClassicalArgs::top_k]);
                 })
        .coroutine("_quantum_refined_query",
                   rt::sig<RefinedArgs>({Arg("query_vector"), Arg("candidates", Kind::List),
                                         Arg("context", Kind::Str).none(), Arg("mode"), Arg("top_k", Kind::Int)}),
                   [](Args a) -> Coro {
                       using P = RefinedArgs;
                       // Takes owned references to the arguments, as the refining coroutine needs.
                       // A context of None is passed on to the measurement as it is.
                       Coro refine =
                           quantum_refined(a.self(), nb::borrow(a[P::query_vector]), nb::borrow(a[P::candidates]),
                                           nb::borrow(a[P::context]), a.to_int(P::top_k));
                       co_return co_await std::move(refine);
                   })
        .method("_rank_results",
                rt::sig<RankArgs>({Arg("candidates", Kind::List), Arg("query_vector"), Arg("top_k", Kind::Int)}),
                [](Args &a) { return rank_results(a[RankArgs::candidates], a.to_int(RankArgs::top_k)); })
        .method("_post_process_results", rt::sig<PostProcessArgs>({Arg("results", Kind::List), Arg("query_vector")}),
                [](Args &a) { return post_process(a[PostProcessArgs::results]); })
        .method("_calculate_similarity", rt::sig<SimilarityArgs>({Arg("v1"), Arg("v2")}),
                [](Args &a) -> nb::object { return nb::float_(cosine(a[SimilarityArgs::v1], a[SimilarityArgs::v2])); })
        .method_va("_get_cache_key", {}, true, false, [](Args &a) { return cache_key(a.varargs); })
        .method("_get_from_cache", rt::sig<CacheKeyArgs>({Arg("key", Kind::Str)}),
                [](Args &a) { return cache_get(a.self(), a[CacheKeyArgs::key]); })
        .method("_add_to_cache", rt::sig<CacheAddArgs>({Arg("key", Kind::Str), Arg("result", Kind::List)}),
                [](Args &a) -> nb::object {
                    cache_add(a.self(), a[CacheAddArgs::key], a[CacheAddArgs::result]);
                    return nb::none();
                })
        .method("_update_latency_metrics", rt::sig<LatencyArgs>({Arg("duration_ms", Kind::Float)}),
                [](Args &a) -> nb::object {
                    update_latency(a.self(), a.to_double(LatencyArgs::duration_ms));
                    return nb::none();
                })
        .method(
            "get_metrics", {},
            [](Args &a) {
                nb::object metrics = rt::getattr(a.self(), N.metrics);
                // Refreshes the count on the live metrics object and returns that object, not a
                // copy, so the caller sees later queries change it.
                metrics.attr("active_quantum_states") = rt::getattr(a.self(), N.keelhold).attr("get_active_count")();
                return metrics;
            },
            "Get current metrics")
        .method("get_stats", {}, db_get_stats, "Get comprehensive database statistics")
        .method(
            "create_entangled_group",
            rt::sig<GroupArgs>({Arg("group_id", Kind::Str), Arg("entity_ids", Kind::List),
                                Arg("correlation_strength", Kind::Float).def(0.85)}),
            [](Args &a) {
                using P = GroupArgs;
                nb::object create = rt::getattr(a.self(), N.tiebook).attr("create_entangled_group");
                return vcall(create, {a[P::group_id].ptr(), a[P::entity_ids].ptr(), a[P::correlation_strength].ptr()},
                             S.kw_group);
            },
            "Create an entangled group of entities")
        .method(
            "list_backends", {},
            [](Args &a) -> nb::object {
                nb::object r = rt::getattr(a.self(), N.backend_manager).attr("list_backends")();
                // None or an exact list passes; any other type from the manager is reported as a
                // TypeError.
                if (!r.is_none() && !PyList_CheckExact(r.ptr())) raise_expected("list", r);
                return r;
            },
            "List all available quantum backends")
        .method(
            "switch_backend", rt::sig<SwitchArgs>({Arg("backend_name", Kind::Str)}),
            [](Args &a) -> nb::object {
                nb::handle self = a.self();
                // The default has to change first: the lookup on the next line gives no name and
                // so gets the new default. The tunneling engine is then rebuilt around it. If no
                // backend comes back, the previous engine stays.
                rt::getattr(self, N.backend_manager).attr("set_default_backend")(a[SwitchArgs::backend_name]);
                nb::object backend = rt::call_method(rt::getattr(self, N.pool), N.get_quantum_backend);
                if (rt::truthy(backend)) rt::setattr(self, N.tunneling_engine, S.tunneling_cls.get()(backend));
                logger.info("Switched to backend: " + a.to_string(SwitchArgs::backend_name));
                return nb::none();
            },
            "Switch to a different quantum backend");
    cb.build();
}

// ------------------------------------------------------------------ records

void build_records(nb::module_ m) {
    // Defines the enum and the three dataclasses. The later parts rely on it: results and metrics
    // are created through the classes stored here.
    nb::object enum_mod = rt::import("enum");
    nb::object dc_field = rt::import("dataclasses").attr("field");
    nb::handle dict_type((PyObject *) &PyDict_Type);
    {
        rt::ClassBuilder cb(m, "QueryMode", {enum_mod.attr("Enum")}, "Query execution modes");
        cb.attr("PRECISE", nb::str("precise"))
            .attr("BALANCED", nb::str("balanced"))
            .attr("EXPLORATORY", nb::str("exploratory"));
        S.query_mode_cls.set(cb.build());
        // Kept separately as the default of the query's mode argument.
        S.balanced.set(S.query_mode_cls.get().attr("BALANCED"));
    }
    {
        // Keys never appear in the record's text form.
        auto secret = [&](bool required) {
            // Produces a dataclass field left out of repr(). A required one gets no default, so
            // creating a config without it raises TypeError.
            nb::dict kw;
            kw["repr"] = nb::bool_(false);
            if (!required) kw["default"] = nb::none();
            return dc_field(**kw);
        };
        rt::ClassBuilder cb(m, "DatabaseConfig", {}, "Comprehensive database configuration");
        // The only field without a default. Dataclasses require such fields to come before those
        // with defaults, so it has to stay first.
        cb.field("pinecone_api_key", "str", secret(true))
            .field("pinecone_environment", "Optional[str]", nb::none())
            .field("pinecone_index_name", "str", nb::str("quantum-vectors"))
            .field("pinecone_dimension", "int", nb::int_(768))
            .field("pinecone_metric", "str", nb::str("cosine"))
            .field("use_mock_pinecone", "bool", nb::bool_(false))
            .field("quantum_backend_name", "Optional[str]", nb::none())
            .field("quantum_api_key", "Optional[str]", secret(false))
            .field("quantum_target", "str", nb::str("simulator"))
            .field("quantum_sdk", "str", nb::str("mock"))
            .field("ionq_api_key", "Optional[str]", secret(false))
            .field("ionq_target", "str", nb::str("simulator"))
            .field("max_connections", "int", nb::int_(50))
            .field("min_connections", "int", nb::int_(10))
            .field("connection_timeout", "int", nb::int_(30))
            .field("idle_timeout", "int", nb::int_(300))
            .field("enable_quantum", "bool", nb::bool_(true))
            .field("enable_superposition", "bool", nb::bool_(true))
            .field("enable_entanglement", "bool", nb::bool_(true))
            .field("enable_tunneling", "bool", nb::bool_(true))
            .field("max_quantum_states", "int", nb::int_(1000))
            .field("classical_candidate_pool", "int", nb::int_(1000))
            .field("quantum_batch_size", "int", nb::int_(50))
            .field("hoardnet_size", "int", nb::int_(500))
            .field("answerstash_ttl", "int", nb::int_(300))
            .field("default_coherence_time", "float", nb::float_(1000.0))
            .field("decoherence_check_interval", "int", nb::int_(60))
            .field("max_retries", "int", nb::int_(3))
            .field("retry_backoff_base", "float", nb::float_(1.0))
            .field("quantum_job_timeout", "int", nb::int_(120))
            .field("enable_metrics", "bool", nb::bool_(true))
            .field("enable_tracing", "bool", nb::bool_(true));
        cb.build_dataclass();
    }
    {
        rt::ClassBuilder cb(m, "QueryResult", {}, "Enhanced query result with metadata");
        // Metadata uses a factory because dataclasses refuse a shared dict as default, and each
        // result needs its own. id, vector and score have to be given.
        cb.field("id", "str")
            .field("vector", "np.ndarray")
            .field("score", "float")
            .field_factory("metadata", "Dict", dict_type)
            .field("quantum_enhanced", "bool", nb::bool_(false))
            .field("execution_time_ms", "float", nb::float_(0.0))
            .field("source", "str", nb::str("classical"));
        S.result_cls.set(cb.build_dataclass());
    }
    {
        rt::ClassBuilder cb(m, "Metrics", {}, "Performance and operational metrics");
        // Plain counters that start at zero. add_one() updates them by attribute name, so renaming
        // a field means changing the name list as well.
        cb.field("total_queries", "int", nb::int_(0))
            .field("quantum_queries", "int", nb::int_(0))
            .field("cache_hits", "int", nb::int_(0))
            .field("cache_misses", "int", nb::int_(0))
            .field("avg_latency_ms", "float", nb::float_(0.0))
            .field("p95_latency_ms", "float", nb::float_(0.0))
            .field("p99_latency_ms", "float", nb::float_(0.0))
            .field("active_quantum_states", "int", nb::int_(0))
            .field("decoherence_events", "int", nb::int_(0))
            .field("error_count", "int", nb::int_(0));
        S.metrics_cls.set(cb.build_dataclass());
    }
}

void build_mock_index(nb::module_ m) {
    rt::ClassBuilder cb(m, "MockPineconeIndex", {}, "Mock Pinecone index for testing without real backend");
    // The parameter names must stay `vectors`, `vector`, `top_k` and `include_metadata`: the
    // database calls both methods by keyword. Each instance starts with its own empty store.
    cb.method("__init__", {},
              [](Args &a) -> nb::object {
                  nb::setattr(a.self(), "vectors", nb::dict());
                  return nb::none();
              })
        .method("upsert", rt::sig<VectorsArgs>({Arg("vectors", Kind::List)}), mock_upsert, "Store vectors")
        .method("query",
                rt::sig<MockQueryArgs>(
                    {Arg("vector", Kind::List), Arg("top_k", Kind::Int), Arg("include_metadata").def(true)}),
                mock_query, "Mock query");
    S.mock_index_cls.set(cb.build());
}

} // namespace

LUMORA_MODULE(orvanta, m) {
    // Order matters in this function: imported classes, interned names and keyword tuples come
    // first, because the build functions and the methods they register use them.
    m.attr("__doc__") = "The quantum-enhanced vector database: configuration, records, pool, mock index and facade.";
    // The module's namespace holds the names it imports, as its body would.
    nb::object asyncio = rt::import("asyncio"), logging = rt::import("logging");
    S.asyncio.set(asyncio);
    S.os.set(rt::import("os"));
    S.time_module.set(rt::import("time"));
    rt::import("functools");
    m.attr("asyncio") = asyncio;
    m.attr("logging") = logging;
    m.attr("os") = S.os.get();
    m.attr("time") = S.time_module.get();
    m.attr("uuid") = rt::import("uuid");
    m.attr("asynccontextmanager") = rt::import("contextlib").attr("asynccontextmanager");
    nb::object dataclasses = rt::import("dataclasses");
    m.attr("dataclass") = dataclasses.attr("dataclass");
    m.attr("field") = dataclasses.attr("field");
    m.attr("Enum") = rt::import("enum").attr("Enum");
    nb::object typing = rt::import("typing");
    for (const char *n : {"Any", "Dict", "List", "Optional", "Tuple", "Union"}) m.attr(n) = typing.attr(n);
    m.attr("np") = rt::numpy();
    nb::object bm = rt::import("lumora.backends.backend_manager");
    // Classes go both into S and into the module. The C++ code creates objects through S, so
    // rebinding a name such as TunnelingEngine in the module doesn't change which class the
    // database uses.
    S.backend_manager_cls.set(bm.attr("BackendManager"));
    S.mock_backend_cls.set(bm.attr("MockQuantumBackend"));
    m.attr("BackendManager") = bm.attr("BackendManager");
    m.attr("MockQuantumBackend") = bm.attr("MockQuantumBackend");
    nb::object iface = rt::import("lumora.backends.quantum_backend_interface");
    for (const char *n : {"CircuitBuilder", "ExecutionResult", "QuantumCircuit", "amplitude_encode_to_circuit"})
        m.attr(n) = iface.attr(n);
    nb::object tiebook = rt::import("lumora.core.tiebook");
    S.registry_cls.set(tiebook.attr("EntanglementRegistry"));
    m.attr("EntanglementRegistry") = tiebook.attr("EntanglementRegistry");
    nb::object keelhold = rt::import("lumora.core.keelhold");
    S.state_manager_cls.set(keelhold.attr("StateManager"));
    for (const char *n : {"QuantumState", "StateManager", "StateStatus"}) m.attr(n) = keelhold.attr(n);
    nb::object tunneling = rt::import("lumora.core.tunneling_engine");
    S.tunneling_cls.set(tunneling.attr("TunnelingEngine"));
    m.attr("TunnelingEngine") = tunneling.attr("TunnelingEngine");

    // The library's one logging set-up, at the import of the database module.
    nb::dict kw;
    // basicConfig() does nothing when the root logger already has handlers, so an application that
    // set up logging before the import keeps its own settings. Otherwise INFO is the level, and
    // the debug line of a single insert isn't shown.
    kw["level"] = logging.attr("INFO");
    logging.attr("basicConfig")(**kw);
    m.attr("logger") = logging.attr("getLogger")(kModule);

    S.zero.set(nb::float_(0.0));
    N.intern_all();
    // The order has to match the value list in make_result(), and the same holds for each tuple
    // below and the calls that use it.
    S.kw_result = rt::kwnames({"id", "vector", "score", "metadata", "quantum_enhanced", "source"});
    S.kw_query = rt::kwnames({"vector", "top_k", "include_metadata"});
    S.kw_vectors = rt::kwnames({"vectors"});
    S.kw_superposition = rt::kwnames({"state_id", "vectors", "contexts", "coherence_time"});
    S.kw_superposition3 = rt::kwnames({"state_id", "vectors", "contexts"});
    S.kw_register = rt::kwnames({"set_as_default", "metadata"});
    S.kw_ionq = rt::kwnames({"api_key", "target"});
    S.kw_mock = rt::kwnames({"name", "max_qubits", "noise_level"});
    S.kw_group = rt::kwnames({"group_id", "entity_ids", "correlation_strength"});

    // The records come first because build_database() reads the default query mode at once. The
    // other classes are looked up when methods run, so the mock index can be built last.
    build_records(m);
    build_pool(m);
    build_connection(m);
    build_database(m);
    build_mock_index(m);
}
