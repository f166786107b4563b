/*
 * Static Register objects put each TEST body into one process-wide Registry before main starts,
 * and the main that CHECK_MAIN defines runs them through run_all. The CHECK macros report to fail,
 * which raises a shared counter and returns, so a test carries on after a failed check. run_all
 * compares that counter before and after a body to label the test, then turns the total into the
 * exit status. The counter is a plain int, so checks belong on the thread that runs the tests.
 */
#pragma once
// Minimal self-registering test harness: TEST(name) { CHECK(...); }.
// Each test binary runs all of its tests and exits non-zero on any failure.

#include <cmath>
#include <complex>
#include <cstdio>
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace check {

struct Registry {
    std::vector<std::pair<std::string, std::function<void()>>> tests;
    int failures = 0;
    // Built on the first call, because Register objects arrive during static initialization, when
    // a namespace-scope registry might not be constructed yet.
    static Registry &get() {
        static Registry r;
        return r;
    }
};

struct Register {
    Register(const char *name, std::function<void()> fn) { Registry::get().tests.emplace_back(name, std::move(fn)); }
};

inline void fail(const char *file, int line, const std::string &what) {
    ++Registry::get().failures;
    std::fprintf(stderr, "%s:%d: FAILED: %s\n", file, line, what.c_str());
}

inline double distance(std::complex<double> a, std::complex<double> b) { return std::abs(a - b); }
inline double distance(double a, double b) { return std::abs(a - b); }

inline int run_all() {
    auto &r = Registry::get();
    for (auto &[name, fn] : r.tests) {
        const int before = r.failures;
        // A std::exception ends only its own test and counts as one failure. The throw site is
        // unknown here, so the test name takes the place of the file and the line is 0.
        try {
            fn();
        } catch (const std::exception &e) {
            fail(name.c_str(), 0, std::string("unexpected exception: ") + e.what());
        }
        std::fprintf(stderr, "[%s] %s\n", r.failures == before ? " ok " : "FAIL", name.c_str());
    }
    std::fprintf(stderr, "%zu tests, %d failed checks\n", r.tests.size(), r.failures);
    return r.failures == 0 ? 0 : 1;
}

} // namespace check

// ## pastes its operands unexpanded; the extra level in CHECK_CAT lets macro arguments expand
// first.
#define CHECK_CAT2(a, b) a##b
#define CHECK_CAT(a, b) CHECK_CAT2(a, b)
// The forward declaration lets the Register object take the function's address; the last line is
// left open so that the braces after TEST(x) become the body. Names must be unique within a source
// file.
#define TEST(name)                                                                                                     \
    static void CHECK_CAT(test_fn_, name)();                                                                           \
    static check::Register CHECK_CAT(test_reg_, name)(#name, CHECK_CAT(test_fn_, name));                               \
    static void CHECK_CAT(test_fn_, name)()

#define CHECK(cond)                                                                                                    \
    do {                                                                                                               \
        if (!(cond)) check::fail(__FILE__, __LINE__, #cond);                                                           \
    } while (0)

#define CHECK_MSG(cond, msg)                                                                                           \
    do {                                                                                                               \
        if (!(cond)) check::fail(__FILE__, __LINE__, std::string(#cond) + " [" + (msg) + "]");                         \
    } while (0)

// Written as !(d <= tol) so that a NaN distance fails; d > tol would let it pass. A tolerance of 0
// demands equality.
#define CHECK_NEAR(a, b, tol)                                                                                          \
    do {                                                                                                               \
        const double check_d_ = check::distance((a), (b));                                                             \
        if (!(check_d_ <= (tol)))                                                                                      \
            check::fail(__FILE__, __LINE__, std::string(#a " ~= " #b ", distance ") + std::to_string(check_d_));       \
    } while (0)

// An exception of another type is swallowed and fails the check just as no exception does.
#define CHECK_THROWS_AS(expr, Exc)                                                                                     \
    do {                                                                                                               \
        bool check_ok_ = false;                                                                                        \
        try {                                                                                                          \
            (void) (expr);                                                                                             \
        } catch (const Exc &) {                                                                                        \
            check_ok_ = true;                                                                                          \
        } catch (...) {}                                                                                               \
        if (!check_ok_) check::fail(__FILE__, __LINE__, #expr " did not throw " #Exc);                                 \
    } while (0)

#define CHECK_MAIN()                                                                                                   \
    int main() { return check::run_all(); }
