/*
 * Converts a file change to a JSON object and back. Writing puts out every member, with null for
 * an absent reference. Reading is more lenient about references, which may be missing, but
 * requires path, status and both counts, and gives none on the first unusable member instead of a
 * partial change. Members it does not know are ignored.
 */
#include "files/saved_changes/file_change.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <array>

namespace brackmoor::files {

namespace file_change_detail {

// Indexed by the numeric value of ChangeStatus when writing and cast back from the index when
// reading, so the order here must match the enumerators.
constexpr std::array<std::string_view, 3> kChangeStatusTexts = {"added", "modified", "deleted"};

boost::json::value reference_value(const std::optional<std::string>& reference) {
  if (!reference) return nullptr;
  return boost::json::value(*reference);
}

/// True when the member is a readable reference (missing, null or text).
bool read_reference(const boost::json::object& object, std::string_view key, std::optional<std::string>& out) {
  const boost::json::value* member = object.if_contains(key);
  // Leaves `out` untouched and still succeeds; parse_file_change passes fresh optionals, so the
  // reference ends up absent.
  if (member == nullptr || member->is_null()) return true;
  if (!member->is_string()) return false;
  // Any text is taken; whether it has the form of a blob reference is checked only when the blob
  // is read.
  out = std::string(member->get_string());
  return true;
}

std::optional<std::uint64_t> read_count(const boost::json::object& object, std::string_view key) {
  const boost::json::value* member = object.if_contains(key);
  if (member == nullptr) return std::nullopt;
  // A JSON number may be held as signed or unsigned, and parsed small counts usually arrive as
  // signed, so both kinds are accepted. 7 is read either way, while -1 and 3.0 give none.
  if (member->is_uint64()) return member->get_uint64();
  if (member->is_int64() && member->get_int64() >= 0) return static_cast<std::uint64_t>(member->get_int64());
  return std::nullopt;
}

}  // namespace file_change_detail

std::string_view change_status_text(ChangeStatus status) {
  return file_change_detail::kChangeStatusTexts[static_cast<std::size_t>(status)];
}

boost::json::object serialize_file_change(const FileChange& change) {
  using file_change_detail::reference_value;
  boost::json::object out;
  out.emplace("path", change.path);
  out.emplace("status", change_status_text(change.status));
  out.emplace("additions", change.additions);
  out.emplace("deletions", change.deletions);
  // Stored as an explicit null when absent, so the three reference keys are present in every
  // written object.
  out.emplace("beforeRef", reference_value(change.refs.before));
  out.emplace("afterRef", reference_value(change.refs.after));
  out.emplace("patchRef", reference_value(change.refs.patch));
  return out;
}

std::optional<FileChange> parse_file_change(const boost::json::value& value) {
  using namespace file_change_detail;
  const boost::json::object* object = value.if_object();
  if (object == nullptr) return std::nullopt;
  FileChange change;
  const boost::json::value* path = object->if_contains("path");
  if (path == nullptr || !path->is_string()) return std::nullopt;
  change.path = std::string(path->get_string());

  const boost::json::value* status = object->if_contains("status");
  if (status == nullptr || !status->is_string()) return std::nullopt;
  bool known = false;
  for (std::size_t i = 0; i < kChangeStatusTexts.size(); ++i) {
    // The match is exact and case-sensitive: "modified" is index 1 and becomes the enumerator with
    // value 1, while "Modified" matches nothing and the change is rejected below.
    if (status->get_string() == kChangeStatusTexts[i]) {
      change.status = static_cast<ChangeStatus>(i);
      known = true;
    }
  }
  if (!known) return std::nullopt;

  const auto additions = read_count(*object, "additions");
  const auto deletions = read_count(*object, "deletions");
  // A missing count is not taken as 0; the whole change is refused.
  if (!additions || !deletions) return std::nullopt;
  change.additions = *additions;
  change.deletions = *deletions;
  if (!read_reference(*object, "beforeRef", change.refs.before) ||
      !read_reference(*object, "afterRef", change.refs.after) ||
      !read_reference(*object, "patchRef", change.refs.patch)) {
    return std::nullopt;
  }
  return change;
}

}  // namespace brackmoor::files
