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

/// Sees every buffer just zeroed by `SecretBytes` or `wipe_string`, before it
/// is released or reused; lets tests check a wipe without reading freed memory.
using WipeObserver = void (*)(std::span<const std::uint8_t> zeroed) noexcept;
/// Installs `observer` (nullptr for none) and returns the one it replaces.
WipeObserver set_wipe_observer(WipeObserver observer) noexcept;

/// Bytes of key material: zeroed over their whole capacity when released.
class SecretBytes {
 public:
  SecretBytes() = default;
  /// A copy of `bytes`.
  explicit SecretBytes(std::span<const std::uint8_t> bytes);
  explicit SecretBytes(std::vector<std::uint8_t>&& bytes);  ///< takes and wipes the source
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  /// Takes `other`'s buffer; `other` is left empty.
  SecretBytes(SecretBytes&& other) noexcept;
  /// Wipes this buffer, then takes `other`'s.
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  /// The key material.
  std::span<const std::uint8_t> bytes() const { return {data_.data(), data_.size()}; }
  /// The number of bytes held.
  std::size_t size() const { return data_.size(); }
  /// True when no bytes are held.
  bool empty() const { return data_.empty(); }
  /// Zeros the whole capacity and empties the buffer.
  void wipe() noexcept;

 private:
  std::vector<std::uint8_t> data_;
};

/// Wipes a string's whole capacity, then clears it.
void wipe_string(std::string& text) noexcept;
/// Zeros `bytes` in place and shows them to the wipe observer: for key
/// material held in a buffer of another owner (a JSON string of a parsed reply).
void wipe_bytes(std::span<std::uint8_t> bytes) noexcept;

/// Fills `out` from the operating system's secure random source.
void random_bytes(std::span<std::uint8_t> out);

/// SHA-256 of `bytes`, in one call.
std::array<std::uint8_t, 32> sha256(std::string_view bytes);
/// SHA-256 as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);
/// SHA-256 of `bytes` as 64 lower-case hex digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

/// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  /// Feeds the next bytes of the message.
  void update(std::string_view bytes);
  /// Feeds the next bytes of the message.
  void update(std::span<const std::uint8_t> bytes);
  /// The digest of everything fed so far; the hasher then starts a new message.
  std::array<std::uint8_t, 32> finish();
  /// `finish` as 64 lower-case hex digits.
  std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// SHA-1 (for Git-compatible object ids) of `bytes`.
std::array<std::uint8_t, 20> sha1(std::string_view bytes);

/// Incremental SHA-1.
class Sha1 {
 public:
  Sha1();
  ~Sha1();
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;
  /// Feeds the next bytes of the message.
  void update(std::string_view bytes);
  /// The digest of everything fed so far; the hasher then starts a new message.
  std::array<std::uint8_t, 20> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// `bytes` as lower-case hex digits, two per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);

/// True when `a` and `b` hold the same bytes; for equal lengths it looks at
/// every byte whatever they hold, so its time does not tell where they
/// differ. Lengths that differ answer false at once.
bool constant_time_eq(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;

/// Frees what the crypto library keeps for the calling thread. A detached
/// thread calls it before it reports that it is done: its exit then leaves
/// nothing for the library to release while the process may already be
/// tearing the library down.
void release_thread_state() noexcept;
/// constant_time_eq over the bytes of two texts.
bool constant_time_eq(std::string_view a, std::string_view b) noexcept;

}  // namespace brackmoor::common::crypto
