#include "cloud/secret/secret_results.h"

#include <algorithm>

namespace brackmoor::cloud::secret {

namespace {

const char* secret_entry_type_text(SecretEntryType type) {
  switch (type) {
    case SecretEntryType::Directory:
      return "directory";
    case SecretEntryType::Symlink:
      return "symlink";
    case SecretEntryType::File:
      break;
  }
  return "file";
}

SecretEntryType ftp_entry_type(ftp::FtpEntryKind kind) {
  switch (kind) {
    case ftp::FtpEntryKind::Directory:
      return SecretEntryType::Directory;
    case ftp::FtpEntryKind::Symlink:
      return SecretEntryType::Symlink;
    case ftp::FtpEntryKind::File:
      break;
  }
  return SecretEntryType::File;
}

}  // namespace

boost::json::object secret_entry_json(std::string_view name, std::optional<std::uint64_t> size, SecretEntryType type) {
  boost::json::object entry;
  entry["name"] = name;
  if (size) {
    entry["size"] = *size;
  } else {
    entry["size"] = nullptr;
  }
  entry["type"] = secret_entry_type_text(type);
  return entry;
}

boost::json::array ftp_entries_json(std::span<const ftp::FtpListEntry> entries, std::size_t count) {
  boost::json::array objects;
  const std::size_t taken = std::min(entries.size(), count);
  objects.reserve(taken);
  for (const ftp::FtpListEntry& entry : entries.first(taken)) {
    objects.emplace_back(secret_entry_json(entry.name, entry.size, ftp_entry_type(entry.kind)));
  }
  return objects;
}

boost::json::object secret_list_result(boost::json::array entries, bool truncated) {
  boost::json::object result;
  result["entries"] = std::move(entries);
  result["truncated"] = truncated;
  return result;
}

boost::json::object secret_copy_result(std::string_view remote_path, std::uint64_t bytes) {
  boost::json::object result;
  result["remotePath"] = remote_path;
  result["bytes"] = bytes;
  return result;
}

}  // namespace brackmoor::cloud::secret
