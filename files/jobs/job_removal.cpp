// The records of deleted chats' jobs. Whose a record is comes from its first
// members, which the record's writer puts first ("id", then "chatId"), so a
// job's output is not read for it; a file that does not open so is nobody's
// to remove and stays (pruning still counts it).
#include "common/json/record_head.h"
#include "common/os/owned_file.h"
#include "common/os/record_files.h"
#include "files/jobs/command_job.h"
#include "files/jobs/job_manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace brackmoor::files {

namespace {

constexpr std::string_view kRecordSuffix = ".json";
/// How much of a record is read for its chat: the id, and a chat id of a
/// few kilobytes at most.
constexpr std::size_t kOwnerBytes = 4096;

bool is_record_name(std::string_view name) {
  return name.size() > kRecordSuffix.size() && name.ends_with(kRecordSuffix) &&
         is_valid_job_id(name.substr(0, name.size() - kRecordSuffix.size()));
}

struct StoredOwner {
  std::string id;
  common::os::ObjectKey key;
  std::string chat_id;
};

std::vector<StoredOwner> stored_owners(int dir_fd) {
  std::vector<StoredOwner> owners;
  for (const std::string& name : common::os::folder_names_at(dir_fd, is_record_name)) {
    const std::string id = name.substr(0, name.size() - kRecordSuffix.size());
    auto head = common::os::read_file_head_at(dir_fd, name, kOwnerBytes);
    if (!head) continue;
    auto chat_id = common::json::chat_id_in_record_head(head->bytes, id);
    if (chat_id) owners.push_back(StoredOwner{.id = id, .key = head->key, .chat_id = std::move(*chat_id)});
  }
  return owners;
}

}  // namespace

std::set<std::string> CommandJobManager::stored_job_chats() {
  std::set<std::string> chats;
  auto dir = common::os::open_directory(folder_);
  if (!dir) return chats;
  for (StoredOwner& owner : stored_owners(dir->get())) chats.insert(std::move(owner.chat_id));
  return chats;
}

std::size_t CommandJobManager::remove_chat_records(const std::set<std::string>& chat_ids) {
  if (chat_ids.empty()) return 0;
  auto dir = common::os::open_directory(folder_);
  if (!dir) return 0;
  std::vector<StoredOwner> owners = stored_owners(dir->get());
  {
    // A job still running writes its record again; it stays for the start
    // after the one that finds it finished.
    const auto table = table_.lock();
    std::erase_if(owners, [&](const StoredOwner& owner) {
      auto live = table->find(owner.id);
      return live != table->end() && !live->second->state.lock()->done;
    });
  }
  std::size_t removed = 0;
  for (const StoredOwner& owner : owners) {
    if (!chat_ids.contains(owner.chat_id)) continue;
    const std::string log = owner.id + ".log";
    if (::unlinkat(dir->get(), log.c_str(), 0) != 0 && errno != ENOENT) continue;
    if (common::os::remove_if_key(dir->get(), owner.id + std::string(kRecordSuffix), owner.key)) ++removed;
  }
  if (removed > 0) (void)common::os::sync_fd(dir->get());
  return removed;
}

}  // namespace brackmoor::files
