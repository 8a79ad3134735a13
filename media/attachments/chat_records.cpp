/*
 * Finds the records of a folder and removes those of given chats, working through one opened
 * folder descriptor. Names are filtered first, then the caller's reader decides ownership, and
 * only owned records reach the removal loop. The folder stays open for the whole call, so the
 * reads and unlinks concern the same directory.
 */
#include "media/attachments/chat_records.h"

#include "common/os/record_files.h"
#include "media/attachments/private_files.h"

#include <unistd.h>

#include <cerrno>

namespace brackmoor::media {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRecordSuffix = ".json";
constexpr std::size_t kReferenceLength = 36;

// A name is 36 characters of UUID plus 5 of suffix, 41 in all. The length is checked first, so the
// substr takes exactly what precedes the suffix.
bool is_record_name(std::string_view name) {
  return name.size() == kReferenceLength + kRecordSuffix.size() && name.ends_with(kRecordSuffix) &&
         is_hyphenated_uuid(name.substr(0, kReferenceLength));
}

std::vector<ChatRecord> owned_records(int dir_fd, const RecordOwnerReader& read_owner) {
  std::vector<ChatRecord> records;
  for (const std::string& name : common::os::folder_names_at(dir_fd, is_record_name)) {
    if (auto record = read_owner(dir_fd, name.substr(0, kReferenceLength))) records.push_back(std::move(*record));
  }
  return records;
}

/// Removes the record's companions; false when one is still there.
bool remove_companions(int dir_fd, const std::vector<std::string>& names) {
  bool removed = true;
  for (const std::string& name : names) {
    // ENOENT counts as done, so a removal cut short earlier can be repeated. After another error
    // the loop still tries the remaining names.
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) removed = false;
  }
  return removed;
}

}  // namespace

common::Result<std::vector<ChatRecord>> chat_records_in(const fs::path& folder, const RecordOwnerReader& read_owner) {
  auto dir = private_files_detail::open_existing_folder(folder);
  if (!dir) return std::unexpected(std::move(dir.error()));
  if (!*dir) return std::vector<ChatRecord>();
  return owned_records((*dir)->get(), read_owner);
}

std::set<std::string> chats_of_records(const std::vector<ChatRecord>& records) {
  std::set<std::string> chats;
  for (const ChatRecord& record : records) chats.insert(record.chat_id);
  return chats;
}

common::Result<std::size_t> remove_chat_records(const fs::path& folder, const RecordOwnerReader& read_owner,
                                                const RecordCompanions& companions, const std::set<std::string>& chats,
                                                const std::set<std::string>& kept) {
  // With no chats the folder is not even opened, so its state cannot cause an error here.
  if (chats.empty()) return std::size_t{0};
  auto dir = private_files_detail::open_existing_folder(folder);
  if (!dir) return std::unexpected(std::move(dir.error()));
  if (!*dir) return std::size_t{0};
  const int dir_fd = (*dir)->get();
  std::size_t removed = 0;
  // The list is complete before the first unlink, so removals do not disturb the scan.
  for (const ChatRecord& record : owned_records(dir_fd, read_owner)) {
    if (!chats.contains(record.chat_id) || kept.contains(record.id)) continue;
    if (companions && !remove_companions(dir_fd, companions(record.id))) continue;
    if (common::os::remove_if_key(dir_fd, record.id + std::string(kRecordSuffix), record.key)) ++removed;
  }
  // A failed flush is ignored: the names are already gone and the count still holds.
  if (removed > 0) (void)common::os::sync_fd(dir_fd);
  return removed;
}

}  // namespace brackmoor::media
