/*
 * Parses dotted version text and checks the names built from it. Two readings of a version exist
 * side by side: check_strict_version rejects anything but three plain numbers, while
 * version_at_least tolerates odd text and always gives an answer. build_update_runtime applies the
 * strict one before the lenient one picks the storage name. The name checks share one byte set,
 * which has no path separator, so an accepted name stays a single path component.
 */
#include "updates/versions.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/text/text.h"

namespace brackmoor::updates {

namespace {

constexpr std::array<std::uint64_t, 3> kStorageThreshold{0, 7, 2};

bool is_release_name_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// Empty text is not a number, which is what rejects "1..2" in the strict check.
bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Keeps empty parts, so n dots give n + 1 parts: "1..2" yields "1", "" and "2". The parts are
// views into the caller's text and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

UpdateError strict_version_error() {
  return UpdateError::invalid_metadata("version must be strict numeric semver");
}

}  // namespace

std::expected<void, UpdateError> check_strict_version(std::string_view version) {
  const std::vector<std::string_view> parts = split_dots(version);
  if (parts.size() != 3) return std::unexpected(strict_version_error());
  for (const std::string_view part : parts) {
    if (!all_digits(part)) return std::unexpected(strict_version_error());
    // "0" passes but "01" does not, so each version has one spelling.
    if (part.size() > 1 && part.front() == '0') return std::unexpected(strict_version_error());
    if (!common::text::parse_u64(part)) return std::unexpected(strict_version_error());
  }
  return {};
}

bool version_at_least(std::string_view version) {
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : split_dots(version)) {
    // One leading "+" is allowed, as an unsigned decimal reader takes it.
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    // A skipped part leaves no gap, so later numbers move up: "0.7.2-beta" becomes {0, 7} and
    // falls below the threshold, while "0.x.7.2" becomes {0, 7, 2} and meets it.
    if (!all_digits(part)) continue;
    if (auto value = common::text::parse_u64(part)) numbers.push_back(*value);
  }
  // The first differing number decides: "0.10" passes at 10 > 7 without a patch number, but "0.7"
  // runs out at the third place and fails. Numbers past the third are ignored.
  for (std::size_t i = 0; i < kStorageThreshold.size(); ++i) {
    if (i == numbers.size()) return false;
    if (numbers[i] != kStorageThreshold[i]) return numbers[i] > kStorageThreshold[i];
  }
  return true;
}

std::expected<void, UpdateError> check_release_name(std::string_view name) {
  // "." and ".." consist of allowed bytes, so the loop below would accept them; they are excluded
  // by name.
  bool ok = !name.empty() && name.size() <= kMaxReleaseNameBytes && name != "." && name != "..";
  for (const char c : name) ok = ok && is_release_name_byte(c);
  if (!ok) return std::unexpected(UpdateError::invalid_metadata("invalid release pointer"));
  return {};
}

std::expected<void, UpdateError> check_release_pointer(std::string_view version,
                                                       std::string_view directory,
                                                       std::string_view manifest_version) {
  if (auto ok = check_strict_version(version); !ok) return ok;
  if (auto ok = check_release_name(directory); !ok) return ok;
  // The size test comes first so that the index stays in range. The dash stops one version
  // matching a longer one: for "1.2.3", "1.2.3-a" fits, but "1.2.30-a" has "0" at that position.
  const bool folder_matches = directory.size() > version.size() && directory.starts_with(version) &&
                              directory[version.size()] == '-';
  if (version != manifest_version || !folder_matches) {
    return std::unexpected(
        UpdateError::invalid_metadata("release pointer does not match signed version"));
  }
  return {};
}

bool is_zip_descriptor_name(std::string_view name) {
  // The suffix test is case-sensitive, so "a.ZIP" is refused although its bytes are all allowed.
  if (name.size() < 4 || name.size() > kMaxReleaseNameBytes || !name.ends_with(".zip")) {
    return false;
  }
  for (const char c : name) {
    if (!is_release_name_byte(c)) return false;
  }
  return true;
}

}  // namespace brackmoor::updates
