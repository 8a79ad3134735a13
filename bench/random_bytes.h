// Incompressible file contents for the benchmarks that copy or hash files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

namespace brackmoor::bench {

/// `size` bytes drawn from `random`, eight at a time.
inline std::string random_bytes(std::mt19937_64& random, std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t at = 0; at < size; at += 8) {
    const std::uint64_t word = random();
    for (std::size_t b = 0; b < 8 && at + b < size; ++b) bytes[at + b] = static_cast<char>(word >> (8 * b));
  }
  return bytes;
}

}  // namespace brackmoor::bench
