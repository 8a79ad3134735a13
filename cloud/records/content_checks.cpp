/*
 * Tests and converts names, downloaded bytes and times without keeping any state; only
 * timestamp_text depends on more than its arguments, as it reads the clock. Names get two
 * treatments: check_upload_file_name refuses a bad one, while local_file_name repairs it. Refusals
 * come back as CloudError values or an empty optional.
 */
#include "cloud/records/content_checks.h"

#include "common/text/control_characters.h"
#include "common/text/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

namespace brackmoor::cloud {

namespace {

// The characters a local name never keeps, besides the control characters.
constexpr std::string_view kChecksReservedCharacters = "<>:\"|?*";

// A name that ends in a separator gives an empty part ("docs/" gives ""), which local_file_name
// turns into its fallback.
std::string_view checks_last_name_part(std::string_view name) {
  const std::size_t slash = name.find_last_of("/\\");
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

}  // namespace

bool is_bounded_line_text(std::string_view text, std::size_t max_bytes) noexcept {
  // The explicit length 3 keeps the leading NUL in the set; built from the bare literal, the view
  // would end there and be empty, so nothing would be found.
  return text.size() <= max_bytes && text.find_first_of(std::string_view("\0\n\r", 3)) == std::string_view::npos;
}

std::expected<std::string, CloudError> reference_text(std::string bytes) {
  std::optional<CloudErrorKind> refused;
  // NUL needs its own test because it is valid UTF-8 and would pass the check below.
  if (bytes.size() > kReferenceTextLimit || bytes.find('\0') != std::string::npos) {
    refused = CloudErrorKind::ReferenceUnsupported;
  } else if (!common::text::is_valid_utf8(bytes)) {
    refused = CloudErrorKind::NotUtf8;
  }
  if (refused) {
    // This wipes only the parameter's own buffer; a caller that passed a copy still holds its
    // bytes.
    common::crypto::wipe_string(bytes);
    return std::unexpected(CloudError(*refused));
  }
  return bytes;
}

std::expected<void, CloudError> check_upload_file_name(std::string_view name) {
  const bool refused = name.empty() || name.size() > kUploadNameLimit || name == "." || name == ".." ||
                       name.find_first_of("/\\") != std::string_view::npos || common::text::has_control_character(name);
  if (refused) return std::unexpected(CloudError(CloudErrorKind::InvalidUploadName));
  return {};
}

std::string local_file_name(std::string_view name) {
  const std::string_view part = checks_last_name_part(name);
  std::string out;
  out.reserve(part.size());
  for (std::size_t i = 0; i < part.size(); ++i) {
    const auto byte = static_cast<unsigned char>(part[i]);
    // The unsigned cast matters: where char is signed, bytes from 0x80 up would be negative, count
    // as below 0x20 and break every multi-byte character. "a:b?.txt" becomes "a_b_.txt".
    if (byte < 0x20 || byte == 0x7F || kChecksReservedCharacters.find(part[i]) != std::string_view::npos) {
      out += '_';
    } else if (byte == 0xC2 && i + 1 < part.size() && static_cast<unsigned char>(part[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(part[i + 1]) <= 0x9F) {
      // U+0080 to U+009F, two bytes for one character.
      out += '_';
      ++i;
    } else {
      out += part[i];
    }
  }
  if (out.empty() || out == "." || out == "..") return std::string(kFallbackLocalName);
  return out;
}

std::optional<std::string> file_name_text(const std::filesystem::path& path) {
  const std::string& text = path.native();
  // The last component that is not "." (nor empty, between doubled or
  // trailing separators).
  std::string_view last;
  std::size_t start = 0;
  // For "/a/b/./" the components are "", "a", "b", "." and "", so `last` stays "b". Setting `end`
  // to the size at the final component makes `start` pass the size, which ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view component(text.data() + start, end - start);
    if (!component.empty() && component != ".") last = component;
    start = end + 1;
  }
  if (last.empty() || last == ".." || !common::text::is_valid_utf8(last)) return std::nullopt;
  return std::string(last);
}

std::string timestamp_text_at(std::chrono::system_clock::time_point time) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch());
  // Clamping comes before the division, since a negative count would give a negative remainder.
  // 5007 ms becomes "5.007Z".
  const std::int64_t ms = std::max<std::int64_t>(since_epoch.count(), 0);
  return fmt::format("{}.{:03}Z", ms / 1000, ms % 1000);
}

std::string timestamp_text() { return timestamp_text_at(std::chrono::system_clock::now()); }

}  // namespace brackmoor::cloud
