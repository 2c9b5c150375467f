// HMAC-SHA1 (RFC 2104 over FIPS 180-4 SHA-1) of one message under many keys: what matching a
// host name against the hashed known_hosts entries (|1|salt|hash, each with a salt of its own)
// needs at every lookup. Each key's two pad blocks are hashed once, when the file is read; a
// lookup expands the message's schedule once, for every key, and then hashes it under four keys
// at a time, one in each lane of a vector (the compiler's vector extension: SSE2 on x86-64, NEON
// on AArch64).
//
// Why not the standard library's hmac.digest: it is OpenSSL's one-shot HMAC, which looks the
// algorithm up again at every call; at ~8 µs a call, a lookup in a file of 5,000 hashed lines
// took 40 ms, twice the whole budget of a connection's host keys, and far more with the pool's
// threads contending for OpenSSL's lock. Here a check is ~0.1 µs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace inventory {

inline constexpr std::size_t hmac_lanes = 4;
// One 32-bit word per lane.
using HmacWords = std::uint32_t __attribute__((vector_size(4 * hmac_lanes)));
// A digest per lane, as SHA-1's five state words: word i holds the digest's bytes 4i to 4i+3,
// big-endian.
using HmacDigests = std::array<HmacWords, 5>;

// Up to four keys of at most one block (64 bytes; a known_hosts salt is 20), their pad blocks
// hashed.
struct HmacKeys {
    HmacDigests inner;
    HmacDigests outer;
};
// Lanes beyond keys.size() get the empty key.
[[nodiscard]] HmacKeys hmac_keys(std::span<const std::span<const unsigned char>> keys) noexcept;

// A 20-byte digest's words, for comparison with a lane of HmacMessage::digests.
[[nodiscard]] std::array<std::uint32_t, 5>
digest_words(std::span<const unsigned char, 20> digest) noexcept;

// A message, its schedule expanded once for every key.
class HmacMessage {
  public:
    explicit HmacMessage(std::span<const unsigned char> message);

    // HMAC-SHA1(key, message) in each lane of `keys`.
    [[nodiscard]] HmacDigests digests(const HmacKeys& keys) const noexcept;

  private:
    // Per block of the message, as hashed after the inner pad block (padding and length
    // included): the 80 words of its schedule, each with its round's constant added.
    std::vector<std::array<std::uint32_t, 80>> blocks_;
};

} // namespace inventory
