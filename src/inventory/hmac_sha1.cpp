#include "inventory/hmac_sha1.h"

#include <algorithm>
#include <cstring>

namespace inventory {

namespace {

constexpr std::array<std::uint32_t, 5> initial = {0x67452301U, 0xEFCDAB89U, 0x98BADCFEU,
                                                  0x10325476U, 0xC3D2E1F0U};

constexpr std::uint32_t rotl(std::uint32_t x, unsigned n) { return (x << n) | (x >> (32U - n)); }

// One round: `f` is the round's function of b, c, d, `k` its constant.
template <std::uint32_t K, class F>
inline void sha1_round(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d,
                       std::uint32_t& e, std::uint32_t w, F f) noexcept {
    const std::uint32_t t = rotl(a, 5U) + f(b, c, d) + e + K + w;
    e = d;
    d = c;
    c = rotl(b, 30U);
    b = a;
    a = t;
}

// SHA-1's compression function on one 64-byte block; the message schedule in a ring of 16.
void compress(std::array<std::uint32_t, 5>& h, const unsigned char* block) noexcept {
    std::array<std::uint32_t, 16> w{};
    for (std::size_t i = 0; i < 16; ++i) {
        w[i] = (std::uint32_t{block[4 * i]} << 24U) | (std::uint32_t{block[4 * i + 1]} << 16U) |
               (std::uint32_t{block[4 * i + 2]} << 8U) | std::uint32_t{block[4 * i + 3]};
    }
    auto next = [&w](std::size_t i) {
        const std::uint32_t x =
            rotl(w[(i + 13) & 15U] ^ w[(i + 8) & 15U] ^ w[(i + 2) & 15U] ^ w[i & 15U], 1U);
        w[i & 15U] = x;
        return x;
    };
    auto choose = [](std::uint32_t b, std::uint32_t c, std::uint32_t d) {
        return d ^ (b & (c ^ d));
    };
    auto parity = [](std::uint32_t b, std::uint32_t c, std::uint32_t d) { return b ^ c ^ d; };
    auto majority = [](std::uint32_t b, std::uint32_t c, std::uint32_t d) {
        return (b & c) | (d & (b | c));
    };
    std::uint32_t a = h[0];
    std::uint32_t b = h[1];
    std::uint32_t c = h[2];
    std::uint32_t d = h[3];
    std::uint32_t e = h[4];
    for (std::size_t i = 0; i < 16; ++i) {
        sha1_round<0x5A827999U>(a, b, c, d, e, w[i], choose);
    }
    for (std::size_t i = 16; i < 20; ++i) {
        sha1_round<0x5A827999U>(a, b, c, d, e, next(i), choose);
    }
    for (std::size_t i = 20; i < 40; ++i) {
        sha1_round<0x6ED9EBA1U>(a, b, c, d, e, next(i), parity);
    }
    for (std::size_t i = 40; i < 60; ++i) {
        sha1_round<0x8F1BBCDCU>(a, b, c, d, e, next(i), majority);
    }
    for (std::size_t i = 60; i < 80; ++i) {
        sha1_round<0xCA62C1D6U>(a, b, c, d, e, next(i), parity);
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

} // namespace

HmacSha1::HmacSha1(std::span<const unsigned char> key) noexcept : inner_(initial), outer_(initial) {
    std::array<unsigned char, block_size> inner_pad{};
    std::array<unsigned char, block_size> outer_pad{};
    const std::size_t size = std::min(key.size(), block_size);
    for (std::size_t i = 0; i < block_size; ++i) {
        const unsigned byte = i < size ? key[i] : 0U;
        inner_pad[i] = static_cast<unsigned char>(byte ^ 0x36U);
        outer_pad[i] = static_cast<unsigned char>(byte ^ 0x5cU);
    }
    compress(inner_, inner_pad.data());
    compress(outer_, outer_pad.data());
}

HmacSha1::Digest HmacSha1::finish(State state, std::span<const unsigned char> message) noexcept {
    std::size_t done = 0;
    for (; message.size() - done >= block_size; done += block_size) {
        compress(state, message.data() + done);
    }
    // The rest, 0x80, zeros, and the length in bits of everything hashed (one block before).
    std::array<unsigned char, 2 * block_size> tail{};
    const std::size_t rest = message.size() - done;
    std::memcpy(tail.data(), message.data() + done, rest);
    tail[rest] = 0x80;
    const std::size_t blocks = rest + 1 + 8 <= block_size ? 1 : 2;
    const std::uint64_t bits = (std::uint64_t{block_size} + message.size()) * 8U;
    for (std::size_t i = 0; i < 8; ++i) {
        tail[blocks * block_size - 1 - i] = static_cast<unsigned char>(bits >> (8U * i));
    }
    for (std::size_t i = 0; i < blocks; ++i) {
        compress(state, tail.data() + i * block_size);
    }
    Digest out{};
    for (std::size_t i = 0; i < 5; ++i) {
        out[4 * i] = static_cast<unsigned char>(state[i] >> 24U);
        out[4 * i + 1] = static_cast<unsigned char>(state[i] >> 16U);
        out[4 * i + 2] = static_cast<unsigned char>(state[i] >> 8U);
        out[4 * i + 3] = static_cast<unsigned char>(state[i]);
    }
    return out;
}

HmacSha1::Digest HmacSha1::digest(std::span<const unsigned char> message) const noexcept {
    const Digest inner = finish(inner_, message);
    return finish(outer_, inner);
}

} // namespace inventory
