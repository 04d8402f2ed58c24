#pragma once
// Randomness and comparisons for key material.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mx {

// n bytes from OpenSSL's CSPRNG. Aborts if the generator fails: continuing without randomness
// would produce predictable keys and transaction ids.
std::vector<std::uint8_t> random_bytes(std::size_t n);
// n characters from [A-Za-z0-9_-], uniformly.
std::string random_url_safe(std::size_t n);

// Equal length and equal bytes, in time independent of where they differ.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace mx
