// Removing the stored results of chats that are gone. Which chat a file
// belongs to is read from the first bytes of its record, where the store
// writes "id" and then "chatId": a removal never reads a result's text. A
// file that does not begin as the store writes a record is nobody's to
// remove, and stays.
#include "common/json/json.h"
#include "common/os/owned_file.h"
#include "records/tool_evidence/tool_evidence_files.h"
#include "records/tool_evidence/tool_evidence_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

namespace brackmoor::records {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRecordOpening = R"({"id":")";
constexpr std::string_view kChatMember = R"(","chatId":")";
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

/// The chat id at `at` in `head`: the JSON string that starts there, up to
/// its closing quotation mark, read as JSON reads it.
std::optional<std::string> chat_id_at(std::string_view head, std::size_t at) {
  for (std::size_t end = at; end < head.size(); ++end) {
    if (head[end] == '\\') {
      ++end;
      continue;
    }
    if (head[end] != '"') continue;
    auto parsed = common::json::parse(head.substr(at - 1, end - at + 2));
    if (!parsed || !parsed->is_string()) return std::nullopt;
    return std::string(parsed->get_string());
  }
  return std::nullopt;
}

/// The owner of the result file `name`, when it is a regular file whose
/// record opens with its own id and a chat id.
std::optional<StoredOwner> read_owner(int dir_fd, const std::string& name) {
  common::os::UniqueFd file(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!file) return std::nullopt;
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string head(kOwnerBytes, '\0');
  std::size_t filled = 0;
  while (filled < head.size()) {
    const ssize_t got = ::read(file.get(), head.data() + filled, head.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    filled += static_cast<std::size_t>(got);
  }
  head.resize(filled);
  const std::string_view id = std::string_view(name).substr(0, kIdLength);
  const std::size_t chat_at = kRecordOpening.size() + kIdLength + kChatMember.size();
  if (head.size() < chat_at || !std::string_view(head).starts_with(kRecordOpening) ||
      std::string_view(head).substr(kRecordOpening.size(), kIdLength) != id ||
      std::string_view(head).substr(kRecordOpening.size() + kIdLength, kChatMember.size()) != kChatMember) {
    return std::nullopt;
  }
  auto chat_id = chat_id_at(head, chat_at);
  if (!chat_id) return std::nullopt;
  return StoredOwner{.name = name, .key = common::os::object_key_of(st), .chat_id = std::move(*chat_id)};
}

/// Every stored result of the folder with its chat.
std::vector<StoredOwner> stored_owners(int dir_fd) {
  std::vector<StoredOwner> owners;
  // A description of its own, so that the folder's own stays unread.
  common::os::UniqueFd listed(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listed) return owners;
  DIR* dir = ::fdopendir(listed.get());
  if (dir == nullptr) return owners;
  listed.release();
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    if (is_result_name(entry->d_name)) names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  for (const std::string& name : names) {
    if (auto owner = read_owner(dir_fd, name)) owners.push_back(std::move(*owner));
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
