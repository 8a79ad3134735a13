// UUIDs as the remote API reads and writes them: read from any of the four
// standard text forms, written as 36 lower-case hyphenated characters.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::remote {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  /// 32 hexadecimal digits, the hyphenated 36-character form, that form in
  /// braces, or after "urn:uuid:"; digits of either case. None otherwise.
  static std::optional<Uuid> parse(std::string_view text);
  /// A new random version-4 UUID from the operating system's secure source.
  static Uuid random_v4();

  /// All 128 bits zero.
  bool is_nil() const noexcept;
  /// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case.
  std::string hyphenated() const;
  /// 32 lower-case hexadecimal digits.
  std::string simple() const;

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

struct UuidHash {
  std::size_t operator()(const Uuid& id) const noexcept;
};

}  // namespace brackmoor::remote
