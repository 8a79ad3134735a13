// Removing the stored results of chats that are gone. Which chat a file
// belongs to is read from the first bytes of its record, where the store
// writes "id" and then "chatId": a removal never reads a result's text. A
// file that does not begin as the store writes a record is nobody's to
// remove, and stays.
#include "common/json/record_head.h"
#include "common/os/owned_file.h"
#include "common/os/record_files.h"
#include "records/tool_evidence/tool_evidence_files.h"
#include "records/tool_evidence/tool_evidence_store.h"

#include <functional>

namespace brackmoor::records {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kIdLength = 36;
constexpr std::string_view kRecordSuffix = ".json";
/// How much of a record is read for its chat: the id, and a chat id of a
/// few kilobytes at most; a longer one is not looked for further.
constexpr std::size_t kOwnerBytes = 4096;

/// One stored result: its file's name, what the name leads to, its chat.
struct StoredOwner {
  std::string name;
  common::os::ObjectKey key;
  std::string chat_id;
};

bool is_result_name(std::string_view name) {
  if (name.size() != kIdLength + kRecordSuffix.size() || !name.ends_with(kRecordSuffix)) return false;
  return static_cast<bool>(tool_evidence_path(fs::path(), name.substr(0, kIdLength)));
}

/// Every stored result of the folder with its chat: the records whose
/// first members are their own id and a chat id.
std::vector<StoredOwner> stored_owners(int dir_fd) {
  std::vector<StoredOwner> owners;
  for (const std::string& name : common::os::folder_names_at(dir_fd, is_result_name)) {
    auto head = common::os::read_file_head_at(dir_fd, name, kOwnerBytes);
    if (!head) continue;
    auto chat_id = common::json::chat_id_in_record_head(head->bytes, std::string_view(name).substr(0, kIdLength));
    if (chat_id) owners.push_back(StoredOwner{.name = name, .key = head->key, .chat_id = std::move(*chat_id)});
  }
  return owners;
}

/// Runs `work` on the opened folder under the store's lock; `none` when
/// no result was ever stored (the folder is not made for this).
template <class T>
common::Result<T> with_folder(const fs::path& folder, bool& entry_synced, T none,
                              const std::function<T(int dir_fd)>& work) {
  auto kind = common::os::entry_kind(folder);
  if (!kind) return std::unexpected(common::CoreError::storage(common::os::describe_error(kind.error())));
  if (*kind == common::os::EntryKind::Missing) return none;
  auto opened = ensure_tool_evidence_directory(folder, entry_synced);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return work(opened->get());
}

}  // namespace

common::Result<std::set<std::string>> tool_evidence_chats(ToolEvidenceStore& store) {
  auto held = store.lock_.take();
  if (!held) return std::unexpected(std::move(held.error()));
  return with_folder<std::set<std::string>>(store.folder_, (*held)->folder_entry_synced, {}, [](int dir_fd) {
    std::set<std::string> chats;
    for (StoredOwner& owner : stored_owners(dir_fd)) chats.insert(std::move(owner.chat_id));
    return chats;
  });
}

common::Result<std::size_t> remove_tool_evidence_of_chats(ToolEvidenceStore& store,
                                                          const std::set<std::string>& chat_ids) {
  if (chat_ids.empty()) return std::size_t{0};
  auto held = store.lock_.take();
  if (!held) return std::unexpected(std::move(held.error()));
  return with_folder<std::size_t>(store.folder_, (*held)->folder_entry_synced, 0, [&](int dir_fd) {
    std::size_t removed = 0;
    for (const StoredOwner& owner : stored_owners(dir_fd)) {
      if (!chat_ids.contains(owner.chat_id)) continue;
      // Only the file that was read goes, should the name have been taken since.
      if (common::os::remove_if_key(dir_fd, owner.name, owner.key)) ++removed;
    }
    if (removed > 0) (void)common::os::sync_fd(dir_fd);
    return removed;
  });
}

}  // namespace brackmoor::records
