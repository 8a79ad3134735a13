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

/// The chat ids of one archive, or none when it cannot be read.
std::optional<std::vector<std::string>> chats_of_archive(const fs::path& file) {
  common::json::PieceParser parser;
  auto read = common::os::read_bounded_file_in_pieces(file, kArchiveReadLimit, kArchivePiece,
                                                       [&](std::string_view piece) { parser.write(piece); });
  if (!read) return std::nullopt;
  auto archive = parser.finish();
  if (!archive || !archive->is_object()) return std::nullopt;
  const bj::value* chats = archive->get_object().if_contains("chats");
  if (!chats || !chats->is_array()) return std::nullopt;
  std::vector<std::string> ids;
  for (const bj::value& chat : chats->get_array()) {
    const bj::value* id = chat.is_object() ? chat.get_object().if_contains("id") : nullptr;
    if (!id || !id->is_string()) return std::nullopt;
    ids.emplace_back(id->get_string());
  }
  return ids;
}

}  // namespace

std::optional<std::set<std::string>> archived_chat_ids(const fs::path& data_dir) {
  std::set<std::string> ids;
  const fs::path folder = data_dir / kRemovedProjectsFolder;
  auto kind = common::os::entry_kind(folder);
  if (!kind) return std::nullopt;
  if (*kind == common::os::EntryKind::Missing) return ids;
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) return std::nullopt;
  for (const fs::directory_entry& entry : entries) {
    const std::string name = entry.path().filename().string();
    // Archives are "{project id}-{ms}.json"; a write the engine's end cut
    // short left a temporary file, and the archive it was to be is not there.
    if (!name.ends_with(".json") || common::os::is_temporary_file_name(name)) continue;
    auto chats = chats_of_archive(entry.path());
    if (!chats) return std::nullopt;
    ids.insert(chats->begin(), chats->end());
  }
  return ids;
}

}  // namespace brackmoor::core
