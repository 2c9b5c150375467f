#include "inventory/hmac_sha1.h"

#include <algorithm>
#include <cstring>

namespace inventory {

namespace {

constexpr std::size_t block_size = 64;
constexpr std::array<std::uint32_t, 5> initial = {0x67452301U, 0xEFCDAB89U, 0x98BADCFEU,
                                                  0x10325476U, 0xC3D2E1F0U};
constexpr std::array<std::uint32_t, 4> round_constants = {0x5A827999U, 0x6ED9EBA1U, 0x8F1BBCDCU,
                                                          0xCA62C1D6U};

HmacWords splat(std::uint32_t x) {
    HmacWords words{};
    return words + x;
}

template <class W> W rotl(W x, unsigned n) { return (x << n) | (x >> (32U - n)); }

std::uint32_t big_endian(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24U) | (std::uint32_t{p[1]} << 16U) |
           (std::uint32_t{p[2]} << 8U) | std::uint32_t{p[3]};
}

HmacWords choose(HmacWords b, HmacWords c, HmacWords d) { return d ^ (b & (c ^ d)); }
HmacWords parity(HmacWords b, HmacWords c, HmacWords d) { return b ^ c ^ d; }
HmacWords majority(HmacWords b, HmacWords c, HmacWords d) { return (b & c) | (d & (b | c)); }

// SHA-1's compression function on one block in every lane. `schedule(t)` is round t's word of
// the message schedule plus the round's constant: a scalar when the block is the same in every
// lane, a vector otherwise.
template <class Schedule> void compress(HmacDigests& h, Schedule schedule) {
    HmacWords a = h[0];
    HmacWords b = h[1];
    HmacWords c = h[2];
    HmacWords d = h[3];
    HmacWords e = h[4];
    auto rounds = [&](std::size_t from, auto f) {
    // Unrolled, the state's moves are renamings, and the rounds overlap: 1.3 times as fast.
#pragma GCC unroll 20
        for (std::size_t t = from; t < from + 20; ++t) {
            const HmacWords next = rotl(a, 5U) + f(b, c, d) + e + schedule(t);
            e = d;
            d = c;
            c = rotl(b, 30U);
            b = a;
            a = next;
        }
    };
    rounds(0, choose);
    rounds(20, parity);
    rounds(40, majority);
    rounds(60, parity);
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

// A block that differs from lane to lane, as its 16 words; expanded in a ring of 16 as the
// rounds go.
void compress(HmacDigests& h, std::array<HmacWords, 16> w) {
    compress(h, [&w](std::size_t t) {
        if (t >= 16) {
            w[t & 15U] =
                rotl(w[(t + 13) & 15U] ^ w[(t + 8) & 15U] ^ w[(t + 2) & 15U] ^ w[t & 15U], 1U);
        }
        return w[t & 15U] + round_constants[t / 20];
    });
}

HmacDigests initial_state() {
    HmacDigests h{};
    for (std::size_t i = 0; i < 5; ++i) {
        h[i] = splat(initial[i]);
    }
    return h;
}

} // namespace

HmacKeys hmac_keys(std::span<const std::span<const unsigned char>> keys) noexcept {
    std::array<HmacWords, 16> inner_pad{};
    std::array<HmacWords, 16> outer_pad{};
    for (std::size_t lane = 0; lane < hmac_lanes; ++lane) {
        std::array<unsigned char, block_size> block{};
        if (lane < keys.size()) {
            const std::span<const unsigned char> key = keys[lane];
            std::memcpy(block.data(), key.data(), std::min(key.size(), block_size));
        }
        for (std::size_t i = 0; i < 16; ++i) {
            const std::uint32_t word = big_endian(block.data() + 4 * i);
            inner_pad[i][lane] = word ^ 0x36363636U;
            outer_pad[i][lane] = word ^ 0x5c5c5c5cU;
        }
    }
    HmacKeys prepared{initial_state(), initial_state()};
    compress(prepared.inner, inner_pad);
    compress(prepared.outer, outer_pad);
    return prepared;
}

std::array<std::uint32_t, 5> digest_words(std::span<const unsigned char, 20> digest) noexcept {
    std::array<std::uint32_t, 5> words{};
    for (std::size_t i = 0; i < 5; ++i) {
        words[i] = big_endian(digest.data() + 4 * i);
    }
    return words;
}

HmacMessage::HmacMessage(std::span<const unsigned char> message) {
    // The message, 0x80, zeros, and the length in bits of everything the inner hash takes (the
    // pad block first), in whole blocks.
    const std::size_t blocks = (message.size() + 1 + 8 + block_size - 1) / block_size;
    std::vector<unsigned char> padded(blocks * block_size);
    std::copy(message.begin(), message.end(), padded.begin());
    padded[message.size()] = 0x80;
    const std::uint64_t bits = (std::uint64_t{block_size} + message.size()) * 8U;
    for (std::size_t i = 0; i < 8; ++i) {
        padded[padded.size() - 1 - i] = static_cast<unsigned char>(bits >> (8U * i));
    }
    blocks_.resize(blocks);
    for (std::size_t n = 0; n < blocks; ++n) {
        std::array<std::uint32_t, 80> w{};
        for (std::size_t t = 0; t < 16; ++t) {
            w[t] = big_endian(padded.data() + n * block_size + 4 * t);
        }
        for (std::size_t t = 16; t < 80; ++t) {
            w[t] = rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1U);
        }
        for (std::size_t t = 0; t < 80; ++t) {
            blocks_[n][t] = w[t] + round_constants[t / 20];
        }
    }
}

HmacDigests HmacMessage::digests(const HmacKeys& keys) const noexcept {
    HmacDigests inner = keys.inner;
    for (const std::array<std::uint32_t, 80>& block : blocks_) {
        compress(inner, [&block](std::size_t t) { return block[t]; });
    }
    // The outer hash takes the inner digest (five words), 0x80 and the length: 64 + 20 bytes.
    std::array<HmacWords, 16> w{};
    std::copy(inner.begin(), inner.end(), w.begin());
    w[5] = splat(0x80000000U);
    w[15] = splat((block_size + 20) * 8);
    HmacDigests outer = keys.outer;
    compress(outer, w);
    return outer;
}

} // namespace inventory
