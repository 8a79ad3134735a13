#include "app-core/mutate_projects/removed_projects.h"

#include "common/json/json.h"
#include "common/os/files.h"
#include "common/os/owned_file.h"

#include <boost/json/value.hpp>

#include <system_error>

namespace brackmoor::core {

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

/// The largest archive read: a project's whole chats, far past any kept so far.
constexpr std::uint64_t kArchiveReadLimit = 1ULL << 32;
constexpr std::size_t kArchivePiece = 1 << 20;

/// Adds the chats of one archive and what they name; false when it cannot be read.
bool add_archive_chats(const fs::path& file, KeptChats& kept) {
  common::json::PieceParser parser;
  auto read = common::os::read_bounded_file_in_pieces(file, kArchiveReadLimit, kArchivePiece,
                                                       [&](std::string_view piece) { parser.write(piece); });
  if (!read) return false;
  auto archive = parser.finish();
  if (!archive || !archive->is_object()) return false;
  const bj::value* chats = archive->get_object().if_contains("chats");
  if (!chats || !chats->is_array()) return false;
  for (const bj::value& chat : chats->get_array()) {
    const bj::value* id = chat.is_object() ? chat.get_object().if_contains("id") : nullptr;
    if (!id || !id->is_string()) return false;
    kept.chat_ids.emplace(id->get_string());
    add_named_records(chat, kept.named_records);
  }
  return true;
}

}  // namespace

std::optional<KeptChats> archived_chats(const fs::path& data_dir) {
  KeptChats kept;
  const fs::path folder = data_dir / kRemovedProjectsFolder;
  auto kind = common::os::entry_kind(folder);
  if (!kind) return std::nullopt;
  if (*kind == common::os::EntryKind::Missing) return kept;
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) return std::nullopt;
  for (const fs::directory_entry& entry : entries) {
    const std::string name = entry.path().filename().string();
    // Archives are "{project id}-{ms}.json"; a write the engine's end cut
    // short left a temporary file, and the archive it was to be is not there.
    if (!name.ends_with(".json") || common::os::is_temporary_file_name(name)) continue;
    if (!add_archive_chats(entry.path(), kept)) return std::nullopt;
  }
  return kept;
}

}  // namespace brackmoor::core
