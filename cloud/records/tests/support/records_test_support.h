// Shared helpers of the cloud record tests: a recorder of every buffer the
// crypto layer wipes, to prove that a secret's own memory was zeroed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace brackmoor::cloud::testing {

/// Records every wipe while it lives; one at a time.
class WipeRecorder {
 public:
  WipeRecorder();
  ~WipeRecorder();
  WipeRecorder(const WipeRecorder&) = delete;
  WipeRecorder& operator=(const WipeRecorder&) = delete;

  /// True when one wipe zeroed at least the `size` bytes at `at`.
  bool wiped(const void* at, std::size_t size) const;
  /// True when one wipe zeroed at least `size` bytes anywhere.
  bool wiped_at_least(std::size_t size) const;
  void clear();

 private:
  struct Span {
    const std::uint8_t* at;
    std::size_t size;
  };
  static void record(std::span<const std::uint8_t> zeroed) noexcept;
  static std::vector<Span>* spans_;
  std::vector<Span> own_;
};

}  // namespace brackmoor::cloud::testing
