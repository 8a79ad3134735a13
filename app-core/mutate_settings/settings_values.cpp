/*
 * Reads JSON integers strictly, with nullopt for a mismatch so that the caller words the error,
 * and renders an attachment as a header line followed by its content.
 */
#include "app-core/mutate_settings/settings_values.h"

#include "app-core/mutate_base/helpers.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace brackmoor::core {


std::optional<std::int64_t> json_integer(const bj::value& value) {
  if (value.is_int64()) return value.get_int64();
  // Compared before the cast, because 9223372036854775808 would otherwise turn negative.
  if (value.is_uint64() && value.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(value.get_uint64());
  }
  // Floating-point values end here too, so 50.0 is refused although it is whole.
  return std::nullopt;
}

std::optional<std::int64_t> json_integer_between(const bj::value& value, std::int64_t low, std::int64_t high) {
  const auto number = json_integer(value);
  if (!number || *number < low || *number > high) return std::nullopt;
  return number;
}


std::string attached_file_entry(const bj::value& attachment) {
  const bj::value& cloud = member_of(attachment, "cloud");
  const std::string id = text_member_of(attachment, "id");
  const std::string name = text_member_of(attachment, "name");
  const std::string content = text_member_of(attachment, "content");
  // Only the mode "edit" names a local path; any other attachment is marked read-only.
  if (text_member_of(cloud, "mode") == "edit") {
    return fmt::format("[Cloud working copy {}: {}; local project path {}]\n{}", id, name,
                       text_member_of(attachment, "workingPath"), content);
  }
  return fmt::format("[Attached file {}: {}; SHA-256: {}; read-only user attachment, not a project path]\n{}", id,
                     name, text_member_of(attachment, "sha256"), content);
}

}  // namespace brackmoor::core
