#include "lumora/engine/memory.hpp"
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>

#include "lumora/engine/parallel.hpp"
#include "lumora/engine/types.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace lumora::engine {

namespace {

// A fresh large state costs more to fault in than most circuits take to run:
// with 4 KiB pages one thread spends ~0.7 s on a 1 GiB state, serially. Ask
// for transparent huge pages (Linux; elsewhere a no-op), which also spare the
// TLB in the scattered accesses of far-apart gates, and fault the pages in
// from every thread before the vector writes its zeros.
constexpr std::size_t kMinHugeBytes = std::size_t{1} << 24; // below 16 MiB: not worth it

void advise_huge_pages([[maybe_unused]] void *data, [[maybe_unused]] std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;
    const std::uintptr_t lo = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t hi = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHuge - 1);
    if (hi > lo) madvise(reinterpret_cast<void *>(lo), hi - lo, MADV_HUGEPAGE); // advice only: failure is harmless
#endif
}

void zero_in_parallel(char *begin, std::size_t bytes) {
    constexpr std::size_t kTask = std::size_t{1} << 22; // 4 MiB per task
    parallel_for((bytes + kTask - 1) / kTask, [&](std::size_t t) {
        const std::size_t from = t * kTask;
        std::memset(begin + from, 0, std::min(kTask, bytes - from));
    });
}

void prepare_pages(cplx *data, std::size_t count) {
    const std::size_t bytes = count * sizeof(cplx);
    if (bytes < kMinHugeBytes) return;
    char *const begin = reinterpret_cast<char *>(data);
    advise_huge_pages(begin, bytes);
    zero_in_parallel(begin, bytes);
}

} // namespace

namespace {

// One released buffer kept for reuse. Never destroyed: arrays that own
// buffers may be released after the C++ statics at exit.
struct Spare {
    std::mutex lock;
    void *data = nullptr;
    std::size_t bytes = 0;
};
Spare &spare() {
    static Spare *s = new Spare;
    return *s;
}

} // namespace

cplx *allocate_amplitudes(std::size_t count, bool *zeroed) {
    if (count > SIZE_MAX / sizeof(cplx)) throw std::bad_alloc();
    const std::size_t bytes = count * sizeof(cplx);
    if (bytes >= kMinHugeBytes) {
        void *reuse = nullptr;
        {
            std::lock_guard<std::mutex> hold(spare().lock);
            if (spare().data && spare().bytes == bytes) std::swap(reuse, spare().data);
        }
        if (reuse) {
            *zeroed = false;
            return static_cast<cplx *>(reuse);
        }
    }
    *zeroed = true;
    // calloc hands out fresh zero pages for large blocks without writing them.
    void *p = std::calloc(count ? count : 1, sizeof(cplx));
    if (!p) throw std::bad_alloc();
    if (bytes >= kMinHugeBytes) advise_huge_pages(p, bytes);
    return static_cast<cplx *>(p);
}

void free_amplitudes(cplx *data, std::size_t count) noexcept {
#if defined(__linux__) && defined(MADV_FREE)
    const std::size_t bytes = count * sizeof(cplx);
    if (data && bytes >= kMinHugeBytes) {
        // MADV_FREE lets the system take a large spare's pages back under
        // pressure, but then every page written again faults in: 256 MiB took
        // 24 ms to stream over after it against 12 ms without (plus 6 ms for
        // the call). A spare up to 1/16 of the memory is kept as it is.
        const double memory = physical_memory_bytes();
        if (memory <= 0 || double(bytes) > memory / 16) {
            constexpr std::uintptr_t kPage = 4096;
            const std::uintptr_t lo = (reinterpret_cast<std::uintptr_t>(data) + kPage - 1) & ~(kPage - 1);
            const std::uintptr_t hi = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kPage - 1);
            if (hi > lo) madvise(reinterpret_cast<void *>(lo), hi - lo, MADV_FREE);
        }
        void *older = data;
        {
            std::lock_guard<std::mutex> hold(spare().lock);
            std::swap(older, spare().data);
            spare().bytes = bytes;
        }
        std::free(older);
        return;
    }
#else
    (void) count;
#endif
    std::free(data);
}

int qubit_count(std::size_t size) {
    if (size == 0 || (size & (size - 1)) != 0)
        throw std::invalid_argument("state size " + std::to_string(size) + " is not a power of two");
    int n = 0;
    while ((std::size_t{1} << n) != size) ++n;
    if (n > kMaxQubits) throw std::invalid_argument("state has too many qubits");
    return n;
}

StateVector basis_state(int n_qubits, std::uint64_t index) {
    if (n_qubits < 0 || n_qubits > kMaxQubits)
        throw std::invalid_argument("qubit count " + std::to_string(n_qubits) + " not in [0, " +
                                    std::to_string(kMaxQubits) + "]");
    const std::uint64_t dim = std::uint64_t{1} << n_qubits;
    if (index >= dim)
        throw std::out_of_range("basis index " + std::to_string(index) + " out of range for " +
                                std::to_string(n_qubits) + " qubits");
    check_state_memory(n_qubits);
    StateVector s;
    s.reserve(dim);
    prepare_pages(s.data(), dim);
    s.resize(dim);
    s[index] = 1.0;
    return s;
}

StateVector zero_state(int n_qubits) { return basis_state(n_qubits, 0); }

} // namespace lumora::engine
