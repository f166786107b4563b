#pragma once
// Memory checks before the engine allocates a state: a register too large for
// the machine is refused with what was asked, instead of failing part-way.

#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

namespace lumora::engine {

struct StateTooLarge : std::exception {
    int n_qubits;
    double bytes;
    double limit;
    std::string text;
    StateTooLarge(int n, double b, double l) : n_qubits(n), bytes(b), limit(l) {
        char buf[200];
        std::snprintf(buf, sizeof buf,
                      "a state of %d qubits needs %.0f bytes, more than the machine's total memory of %.0f bytes", n, b,
                      l);
        text = buf;
    }
    const char *what() const noexcept override { return text.c_str(); }
};

// Total physical memory in bytes (0 when unknown).
double physical_memory_bytes();

// Throws StateTooLarge when `copies` vectors of 2^n_qubits `element_bytes`
// entries exceed the machine's memory.
inline void check_state_memory(int n_qubits, double element_bytes = 16.0, double copies = 1.0) {
    const double bytes = copies * element_bytes * double(std::uint64_t{1} << (n_qubits < 63 ? n_qubits : 63));
    const double limit = physical_memory_bytes();
    if (limit > 0 && bytes > limit) throw StateTooLarge(n_qubits, bytes, limit);
}

} // namespace lumora::engine
