// Hashing, secure random bytes and buffers for key material.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::common::crypto {

/// Overwrites `size` bytes with zeros in a way the compiler keeps.
void secure_zero(void* data, std::size_t size) noexcept;

/// Bytes of key material: zeroed over their whole capacity when released.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::span<const std::uint8_t> bytes);
  explicit SecretBytes(std::vector<std::uint8_t>&& bytes);  ///< takes and wipes the source
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  std::span<const std::uint8_t> bytes() const { return {data_.data(), data_.size()}; }
  std::size_t size() const { return data_.size(); }
  bool empty() const { return data_.empty(); }
  /// Zeros the whole capacity and empties the buffer.
  void wipe() noexcept;

 private:
  std::vector<std::uint8_t> data_;
};

/// Wipes a string's whole capacity, then clears it.
void wipe_string(std::string& text) noexcept;

/// Fills `out` from the operating system's secure random source.
void random_bytes(std::span<std::uint8_t> out);

/// SHA-256 as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);
std::string sha256_hex(std::span<const std::uint8_t> bytes);

/// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  void update(std::span<const std::uint8_t> bytes);
  std::array<std::uint8_t, 32> finish();
  std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace brackmoor::common::crypto
