// CRC-32C (Castagnoli; the checksum of iSCSI, ext4 and zarr's "crc32c" codec) at memory
// speed: the SSE4.2 or ARMv8 CRC instruction where the CPU has it, slicing-by-8 tables
// elsewhere. combine() joins the checksums of consecutive pieces, so the pieces of one
// buffer can be summed on several threads. Pure C++, no Python.
#pragma once
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(_M_X64)
#define LUMORA_CRC32C_X86 1
#include <nmmintrin.h>
#if defined(_MSC_VER)
#include <intrin.h>
#endif
#elif defined(__ARM_FEATURE_CRC32)
#define LUMORA_CRC32C_ARM 1
#include <arm_acle.h>
#endif

namespace lumora::storage::crc32c {

inline constexpr uint32_t kPoly = 0x82F63B78u; // reflected

namespace detail {

using Tables = std::array<std::array<uint32_t, 256>, 8>;

inline const Tables &tables() {
    static const Tables t = [] {
        Tables r{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = c & 1 ? (c >> 1) ^ kPoly : c >> 1;
            r[0][i] = c;
        }
        for (uint32_t i = 0; i < 256; ++i)
            for (int s = 1; s < 8; ++s) r[s][i] = (r[s - 1][i] >> 8) ^ r[0][r[s - 1][i] & 0xff];
        return r;
    }();
    return t;
}

inline uint32_t swap(uint32_t v) { return (v >> 24) | ((v >> 8) & 0xff00) | ((v << 8) & 0xff0000) | (v << 24); }

// `crc` and the result are the raw register (not inverted).
inline uint32_t portable(uint32_t crc, const unsigned char *p, size_t n) {
    const Tables &t = tables();
    while (n >= 8) {
        uint32_t lo, hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + 4, 4);
        if constexpr (std::endian::native == std::endian::big) {
            lo = swap(lo);
            hi = swap(hi);
        }
        lo ^= crc;
        crc = t[7][lo & 0xff] ^ t[6][(lo >> 8) & 0xff] ^ t[5][(lo >> 16) & 0xff] ^ t[4][lo >> 24] ^ t[3][hi & 0xff] ^
              t[2][(hi >> 8) & 0xff] ^ t[1][(hi >> 16) & 0xff] ^ t[0][hi >> 24];
        p += 8;
        n -= 8;
    }
    while (n--) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xff];
    return crc;
}

#if defined(LUMORA_CRC32C_X86)
#if defined(_MSC_VER) && !defined(__clang__)
#define LUMORA_CRC32C_TARGET
#else
#define LUMORA_CRC32C_TARGET __attribute__((target("sse4.2")))
#endif
LUMORA_CRC32C_TARGET inline uint32_t hardware(uint32_t crc, const unsigned char *p, size_t n) {
    uint64_t c = crc;
    while (n >= 8) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        c = _mm_crc32_u64(c, v);
        p += 8;
        n -= 8;
    }
    uint32_t c32 = (uint32_t) c;
    while (n--) c32 = _mm_crc32_u8(c32, *p++);
    return c32;
}

// Three streams at once over the three thirds of a buffer: the instruction takes three
// cycles but starts one every cycle, so one stream runs at a third of its speed. `out`
// gets the three registers: the first continues `crc`, the others start afresh.
LUMORA_CRC32C_TARGET inline void hardware3(uint32_t crc, const unsigned char *p, size_t third, uint32_t out[3]) {
    uint64_t a = crc, b = 0xffffffffu, c = 0xffffffffu;
    const unsigned char *pb = p + third, *pc = p + 2 * third;
    for (size_t i = 0; i < third; i += 8) {
        uint64_t va, vb, vc;
        std::memcpy(&va, p + i, 8);
        std::memcpy(&vb, pb + i, 8);
        std::memcpy(&vc, pc + i, 8);
        a = _mm_crc32_u64(a, va);
        b = _mm_crc32_u64(b, vb);
        c = _mm_crc32_u64(c, vc);
    }
    out[0] = (uint32_t) a;
    out[1] = (uint32_t) b;
    out[2] = (uint32_t) c;
}
#define LUMORA_CRC32C_THREE 1

inline bool have_hardware() {
    static const bool yes = [] {
#if defined(_MSC_VER) && !defined(__clang__)
        int info[4];
        __cpuid(info, 1);
        return (info[2] & (1 << 20)) != 0;
#else
        return __builtin_cpu_supports("sse4.2") != 0;
#endif
    }();
    return yes;
}
#elif defined(LUMORA_CRC32C_ARM)
inline uint32_t hardware(uint32_t crc, const unsigned char *p, size_t n) {
    while (n >= 8) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        crc = __crc32cd(crc, v);
        p += 8;
        n -= 8;
    }
    while (n--) crc = __crc32cb(crc, *p++);
    return crc;
}
inline bool have_hardware() { return true; }
#else
inline uint32_t hardware(uint32_t crc, const unsigned char *p, size_t n) { return portable(crc, p, n); }
inline bool have_hardware() { return false; }
#endif

// a * b modulo the polynomial, both reflected.
inline uint32_t multiply(uint32_t a, uint32_t b) {
    uint32_t m = 1u << 31, p = 0;
    for (;;) {
        if (a & m) {
            p ^= b;
            if ((a & (m - 1)) == 0) break;
        }
        m >>= 1;
        b = b & 1 ? (b >> 1) ^ kPoly : b >> 1;
    }
    return p;
}

// x^(2^k) modulo the polynomial, k < 32 (the powers repeat after that).
inline const std::array<uint32_t, 32> &powers() {
    static const std::array<uint32_t, 32> t = [] {
        std::array<uint32_t, 32> r{};
        uint32_t p = 1u << 30; // x^1
        r[0] = p;
        for (int k = 1; k < 32; ++k) r[k] = p = multiply(p, p);
        return r;
    }();
    return t;
}

} // namespace detail

// The CRC-32C of A followed by B, from crc(A), crc(B) and the length of B.
inline uint32_t combine(uint32_t crc_a, uint32_t crc_b, uint64_t len_b) {
    const auto &pw = detail::powers();
    uint32_t xp = 1u << 31; // x^0
    for (unsigned k = 3; len_b; len_b >>= 1, ++k)
        if (len_b & 1) xp = detail::multiply(pw[k & 31], xp);
    return detail::multiply(xp, crc_a) ^ crc_b;
}

// The CRC-32C of `n` bytes following a piece whose CRC-32C is `crc` (0 to start).
inline uint32_t extend(uint32_t crc, const void *data, size_t n) {
    const auto *p = static_cast<const unsigned char *>(data);
    if (!detail::have_hardware()) return ~detail::portable(~crc, p, n);
#if defined(LUMORA_CRC32C_THREE)
    // Joining the three streams costs about as much as 2 KiB of bytes.
    if (n >= (64u << 10)) {
        const size_t third = n / 24 * 8;
        uint32_t r[3];
        detail::hardware3(~crc, p, third, r);
        crc = combine(combine(~r[0], ~r[1], third), ~r[2], third);
        p += 3 * third;
        n -= 3 * third;
    }
#endif
    return ~detail::hardware(~crc, p, n);
}

inline uint32_t of(const void *data, size_t n) { return extend(0, data, n); }

} // namespace lumora::storage::crc32c
