#pragma once
// Shared internal helpers for checking caller input.

#include <algorithm>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumora::engine::detail {

// Throws unless the qubits are distinct and inside [0, n).
inline void check_qubit_list(std::span<const int> qubits, int n, const char *what) {
    std::uint64_t seen = 0;
    for (int q : qubits) {
        if (q < 0 || q >= n)
            throw std::out_of_range(std::string(what) + ": qubit " + std::to_string(q) + " out of range [0, " +
                                    std::to_string(n) + ")");
        const std::uint64_t bit = std::uint64_t{1} << q;
        if (seen & bit)
            throw std::invalid_argument(std::string(what) + ": qubit " + std::to_string(q) + " listed more than once");
        seen |= bit;
    }
}

// Maps a full basis index to the index over `qubits` (first = most
// significant) with one table lookup per byte of the index.
class BitGather {
public:
    BitGather(int n, std::span<const int> qubits) : bytes_((n + 7) / 8), table_(bytes_ * 256, 0) {
        const int k = static_cast<int>(qubits.size());
        for (int j = 0; j < k; ++j) {
            const int pos = n - 1 - qubits[j];
            const std::uint64_t out = std::uint64_t{1} << (k - 1 - j);
            for (int v = 0; v < 256; ++v)
                if ((v >> (pos % 8)) & 1) table_[(pos / 8) * 256 + v] |= out;
        }
    }
    std::uint64_t operator()(std::uint64_t index) const {
        std::uint64_t r = 0;
        for (int b = 0; b < bytes_; ++b) r |= table_[b * 256 + ((index >> (8 * b)) & 255)];
        return r;
    }

private:
    int bytes_;
    std::vector<std::uint64_t> table_;
};

// Scatters the bits of a local index (first listed qubit = most significant)
// into basis-index positions.
inline std::vector<std::uint64_t> scatter_offsets(int n, std::span<const int> qubits) {
    const int k = static_cast<int>(qubits.size());
    std::vector<std::uint64_t> off(std::size_t{1} << k, 0);
    for (std::size_t a = 0; a < off.size(); ++a)
        for (int j = 0; j < k; ++j)
            if ((a >> (k - 1 - j)) & 1) off[a] |= std::uint64_t{1} << (n - 1 - qubits[j]);
    return off;
}

// Enumerates indices with zeros at the given bit positions.
class ZeroInserter {
public:
    ZeroInserter(int n, std::span<const int> qubits) {
        std::vector<int> pos;
        for (int q : qubits) pos.push_back(n - 1 - q);
        std::sort(pos.begin(), pos.end());
        for (int p : pos) low_.push_back((std::uint64_t{1} << p) - 1);
    }
    std::uint64_t operator()(std::uint64_t i) const {
        for (std::uint64_t lo : low_) i = ((i & ~lo) << 1) | (i & lo);
        return i;
    }

private:
    std::vector<std::uint64_t> low_;
};

} // namespace lumora::engine::detail
