#include "cloud/http/provider_entries.h"

#include "common/json/json.h"

#include <charconv>
#include <string>
#include <string_view>
#include <system_error>

namespace brackmoor::cloud {

namespace {

namespace bj = boost::json;

// The text of a member when it is a JSON string; empty otherwise.
std::string provider_text(const bj::object& item, std::string_view key) {
  return std::string(common::json::text_member(item, key));
}

// "size": a non-negative integer number, or a string of decimal digits
// with an optional "+"; 0 for anything else (negative, fractional, empty,
// a lone sign, another character, too large, another type, absent).
std::uint64_t provider_size(const bj::object& item) {
  const bj::value* size = item.if_contains("size");
  if (size == nullptr) return 0;
  if (size->is_uint64()) return size->get_uint64();
  if (size->is_int64()) return size->get_int64() < 0 ? 0 : static_cast<std::uint64_t>(size->get_int64());
  if (!size->is_string()) return 0;
  std::string_view digits = size->get_string();
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return 0;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return 0;
  return value;
}

// Google Drive's "version": a string as it is, any other value as its
// compact JSON text; empty when absent.
std::string drive_version_text(const bj::object& item) {
  const bj::value* version = item.if_contains("version");
  if (version == nullptr) return {};
  if (version->is_string()) return std::string(version->get_string());
  return common::json::to_string(*version);
}

// Box's tag: a non-empty "etag" string, else the "sha1" text.
std::string box_tag(const bj::object& item) {
  std::string etag = provider_text(item, "etag");
  if (!etag.empty()) return etag;
  return provider_text(item, "sha1");
}

std::string_view page_array_key(CloudKind kind) {
  switch (kind) {
    case CloudKind::Dropbox:
    case CloudKind::Box:
      return "entries";
    case CloudKind::Gdrive:
      return "files";
    case CloudKind::Onedrive:
      return "value";
    case CloudKind::Ftp:
    case CloudKind::Sftp:
      break;
  }
  return {};
}

}  // namespace

CloudEntry entry_from_provider_item(CloudKind kind, const bj::value& value) {
  CloudEntry entry;
  const bj::object* item = value.if_object();
  if (item == nullptr) return entry;
  entry.size = provider_size(*item);
  switch (kind) {
    case CloudKind::Dropbox:
      // The lower-case path is the id; "id" only when there is no path at all.
      if (const bj::value* path = item->if_contains("path_lower")) {
        entry.id = common::json::text_or_empty(path);
      } else {
        entry.id = provider_text(*item, "id");
      }
      entry.name = provider_text(*item, "name");
      entry.folder = common::json::text_member(*item, ".tag") == "folder";
      entry.revision = provider_text(*item, "rev");
      entry.modified = provider_text(*item, "server_modified");
      break;
    case CloudKind::Gdrive:
      entry.id = provider_text(*item, "id");
      entry.name = provider_text(*item, "name");
      entry.folder = common::json::text_member(*item, "mimeType") == "application/vnd.google-apps.folder";
      entry.revision = drive_version_text(*item);
      if (entry.revision.empty()) entry.revision = provider_text(*item, "modifiedTime");
      entry.mime = provider_text(*item, "mimeType");
      entry.modified = provider_text(*item, "modifiedTime");
      break;
    case CloudKind::Box:
      entry.id = provider_text(*item, "id");
      entry.name = provider_text(*item, "name");
      entry.folder = common::json::text_member(*item, "type") == "folder";
      entry.revision = box_tag(*item);
      entry.etag = entry.revision;
      entry.modified = provider_text(*item, "modified_at");
      break;
    case CloudKind::Onedrive:
      entry.id = provider_text(*item, "id");
      entry.name = provider_text(*item, "name");
      entry.folder = item->contains("folder");
      entry.revision = provider_text(*item, "eTag");
      entry.etag = entry.revision;
      entry.modified = provider_text(*item, "lastModifiedDateTime");
      break;
    case CloudKind::Ftp:
    case CloudKind::Sftp:
      return CloudEntry{};
  }
  return entry;
}

std::expected<std::vector<CloudEntry>, CloudError> page_entries(CloudKind kind, const bj::object& page,
                                                                std::size_t most) {
  const std::string_view key = page_array_key(kind);
  if (key.empty()) return std::unexpected(CloudErrorKind::UndecodableResponse);
  const bj::value* items = page.if_contains(key);
  if (items == nullptr || !items->is_array()) return std::unexpected(CloudErrorKind::UndecodableResponse);
  const bj::array& array = items->get_array();
  // A page of many tiny items would otherwise become as many entries first.
  if (array.size() > most) return std::unexpected(CloudErrorKind::FileTooLarge);
  std::vector<CloudEntry> entries;
  entries.reserve(array.size());
  for (const bj::value& item : array) entries.push_back(entry_from_provider_item(kind, item));
  return entries;
}

}  // namespace brackmoor::cloud
