/*
 * Keeps one JSON record per worktree on disk and decides whether a project's folder is one of the
 * checkouts those records describe. An id has to pass worktree_record_path, which accepts UUID
 * text forms alone, before a record file is read or written. load_worktree_record then compares
 * the record with what the id and root imply, and load_managed_checkout builds on it by taking the
 * id from the folder's path and comparing the owning project too. Nothing is cached between calls.
 */
#include "engine/local_history/worktree_records.h"

#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "common/text/text.h"
#include "services/storage/private_storage.h"

#include <cctype>
#include <ctime>
#include <utility>

namespace brackmoor::engine::local_history_unit {

namespace {

using common::CoreError;

// An empty text passes, so callers check the length first. The cast matters because isxdigit is
// undefined for negative char values.
bool is_hex_digits(std::string_view text) {
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The standard text forms of a UUID: 32 digits, hyphenated 8-4-4-4-12, the
// hyphenated form in braces, or as a URN; digits of either case.
bool is_uuid_text(std::string_view id) {
  if (id.size() == 32) return is_hex_digits(id);
  if (id.size() == 38 && id.front() == '{' && id.back() == '}') id = id.substr(1, 36);
  // 45 is the 9-character prefix plus the 36 of the hyphenated form. The prefix must be wholly
  // lower or wholly upper case, so "Urn:uuid:" is refused.
  if (id.size() == 45 && (id.starts_with("urn:uuid:") || id.starts_with("URN:UUID:"))) id = id.substr(9);
  if (id.size() != 36) return false;
  for (std::size_t at : {8u, 13u, 18u, 23u}) {
    if (id[at] != '-') return false;
  }
  return is_hex_digits(id.substr(0, 8)) && is_hex_digits(id.substr(9, 4)) && is_hex_digits(id.substr(14, 4)) &&
         is_hex_digits(id.substr(19, 4)) && is_hex_digits(id.substr(24));
}

bool text_equals(const bj::object& record, std::string_view name, std::string_view expected) {
  const bj::value* value = record.if_contains(name);
  return value && value->is_string() && value->get_string() == expected;
}

bool is_repo_key(const bj::object& record) {
  const bj::value* value = record.if_contains("repoKey");
  return value && value->is_string() && value->get_string().size() == 64 &&
         is_hex_digits(std::string_view(value->get_string()));
}

}  // namespace

std::string project_repo_key(std::string_view project_id, std::string_view folder) {
  std::string input(project_id);
  // The NUL keeps the two parts apart: without it "ab" with "c" and "a" with "bc" would give the
  // same key.
  input.push_back('\0');
  input.append(folder);
  return common::crypto::sha256_hex(std::string_view(input));
}

std::optional<std::string> checkout_repo_key(const bj::object& record) {
  const bj::value* key = record.if_contains("repoKey");
  if (!key || !key->is_string()) return std::nullopt;
  return common::text::ascii_lowered(std::string_view(key->get_string()));
}

fs::path worktree_checkout_path(const fs::path& root, std::string_view id) { return root / kCheckoutsFolder / id; }

Result<fs::path> worktree_record_path(const fs::path& root, std::string_view id) {
  // An accepted id holds nothing but hex digits, hyphens, braces and the URN prefix, so the file
  // name cannot contain a path separator.
  if (!is_uuid_text(id)) return std::unexpected(CoreError::invalid(kInvalidWorktreeIdText));
  return root / kWorktreeRecordsFolder / (std::string(id) + ".json");
}

Result<bj::object> load_worktree_record(const fs::path& root, std::string_view id) {
  auto path = worktree_record_path(root, id);
  if (!path) return std::unexpected(std::move(path.error()));
  auto bytes = services::read_private_file(*path, kMaxWorktreeRecordBytes);
  if (!bytes) return std::unexpected(CoreError::invalid(std::move(bytes.error())));
  if (!*bytes) return std::unexpected(CoreError::invalid(kWorktreeNotFoundText));
  auto value = common::json::parse(**bytes);
  if (!value) return std::unexpected(CoreError::storage(value.error().display()));
  const bj::object* record = value->if_object();
  // The id is compared byte for byte, and the path is rebuilt from root, so a record copied to
  // another id's file, or read under a moved root, is refused.
  if (!record || !text_equals(*record, "id", id) ||
      !text_equals(*record, "branch", std::string(kWorktreeBranchPrefix) + std::string(id)) ||
      !is_repo_key(*record) || !text_equals(*record, "path", worktree_checkout_path(root, id).string())) {
    return std::unexpected(CoreError::invalid(kWorktreeMetadataInvalidText));
  }
  return std::move(value->get_object());
}

Status save_worktree_record(const fs::path& root, const bj::object& record) {
  const bj::value* id = record.if_contains("id");
  // Of the members only the id is checked here. A record with a wrong branch, key or path is still
  // written, and load_worktree_record then refuses it.
  if (!id || !id->is_string()) return std::unexpected(CoreError::invalid(kInvalidWorktreeRecordText));
  auto path = worktree_record_path(root, std::string_view(id->get_string()));
  if (!path) return std::unexpected(std::move(path.error()));
  auto written = services::write_private_file(*path, common::json::to_string(record));
  if (!written) return std::unexpected(CoreError::invalid(std::move(written.error())));
  return {};
}

Result<std::optional<bj::object>> load_managed_checkout(const fs::path& root, const core::ProjectRef& project) {
  const fs::path checkouts = root / kCheckoutsFolder;
  const fs::path folder(project.root);
  auto at = folder.begin();
  // Compares whole components rather than a text prefix, so "/r/checkouts-old/x" is an ordinary
  // folder when root is "/r". Symbolic links are not resolved.
  for (const fs::path& component : checkouts) {
    if (at == folder.end() || *at != component) return std::nullopt;
    ++at;
  }
  // Exactly one component must remain. With root "/r", both "/r/checkouts" and
  // "/r/checkouts/<id>/src" are errors, not ordinary folders.
  if (at == folder.end() || std::next(at) != folder.end()) {
    return std::unexpected(CoreError::invalid(kInvalidCheckoutPathText));
  }
  std::string id = at->string();
  // An empty id matches no UUID form, so a folder name that is not UTF-8 ends in the invalid ID
  // error.
  if (!common::text::is_valid_utf8(id)) id.clear();
  auto record = load_worktree_record(root, id);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!text_equals(*record, "parentProjectId", project.id) || !text_equals(*record, "path", project.root)) {
    return std::unexpected(CoreError::invalid(kCheckoutOfAnotherProjectText));
  }
  return std::move(*record);
}

std::string worktree_created_at(std::chrono::system_clock::time_point at) {
  const auto since = at.time_since_epoch();
  // Rounds down, not towards zero, so the fraction is never negative: 0.25 s before 1970 gives
  // second -1 and 750,000,000 ns.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
  const std::time_t whole = seconds.count();
  std::tm parts{};
  ::gmtime_r(&whole, &parts);
  char text[40];
  std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  std::string stamp(text, length);
  if (nanos != 0) {
    char fraction[16];
    // 120,000,000 ns becomes ".120000000"; the loop below cuts it to ".120000" and then ".120",
    // where the length of 4 stops it.
    std::snprintf(fraction, sizeof fraction, ".%09lld", static_cast<long long>(nanos));
    std::string digits(fraction);
    // The fewest of 3, 6 or 9 digits that keep the value.
    while (digits.size() > 4 && digits.ends_with("000")) digits.resize(digits.size() - 3);
    stamp += digits;
  }
  return stamp + "+00:00";
}

}  // namespace brackmoor::engine::local_history_unit
