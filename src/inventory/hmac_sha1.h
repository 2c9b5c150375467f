// HMAC-SHA1 (RFC 2104 over FIPS 180-4 SHA-1), with its two pad blocks hashed once per key: what
// matching a host name against a hashed known_hosts entry (|1|salt|hash) needs, once per hashed
// entry and lookup. Through hashlib the same check costs five times as much (making and copying
// hash objects, six calls); here it is two compressions and no allocation, which keeps a lookup
// in a file of 10,000 hashed lines at a few milliseconds.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <type_traits>

namespace inventory {

class HmacSha1 {
  public:
    static constexpr std::size_t digest_size = 20;
    static constexpr std::size_t block_size = 64;
    using Digest = std::array<unsigned char, digest_size>;

    HmacSha1() = default;
    // `key` of at most one block (a known_hosts salt is 20 bytes); longer keys are not needed.
    explicit HmacSha1(std::span<const unsigned char> key) noexcept;

    [[nodiscard]] Digest digest(std::span<const unsigned char> message) const noexcept;

  private:
    using State = std::array<std::uint32_t, 5>;
    // Hashes `message` on from `state`, which has taken one block, and finishes.
    static Digest finish(State state, std::span<const unsigned char> message) noexcept;

    State inner_{};
    State outer_{};
};

static_assert(std::is_trivially_copyable_v<HmacSha1>);

} // namespace inventory
