/*
 * Binds the shared record scan and removal to text attachments by handing both the same owner
 * reader. The reader judges a record by a bounded head of its file, so listing and removing agree
 * on which records count.
 */
#include "media/attachments/attachment_removal.h"

#include "common/json/record_head.h"
#include "common/os/record_files.h"
#include "media/attachments/chat_records.h"

namespace brackmoor::media {

namespace {

/// How much of a record is read for its chat: a chat id is at most 200 bytes.
constexpr std::size_t kOwnerBytes = 4096;

std::optional<ChatRecord> attachment_owner(int dir_fd, const std::string& id) {
  auto head = common::os::read_file_head_at(dir_fd, id + ".json", kOwnerBytes);
  if (!head) return std::nullopt;
  // Without a chat found for this very id the record is nobody's: it is neither listed nor
  // removed.
  auto chat_id = common::json::chat_id_in_record_head(head->bytes, id, {"kind"});
  if (!chat_id) return std::nullopt;
  // The key comes from the same read as the chat id, so removal can tell whether the name still
  // leads to the file judged here.
  return ChatRecord{.id = id, .key = head->key, .chat_id = std::move(*chat_id)};
}

}  // namespace

common::Result<std::set<std::string>> text_attachment_chats(const std::filesystem::path& folder) {
  auto records = chat_records_in(folder, attachment_owner);
  if (!records) return std::unexpected(std::move(records.error()));
  return chats_of_records(*records);
}

common::Result<std::size_t> remove_text_attachments_of_chats(const std::filesystem::path& folder,
                                                             const std::set<std::string>& chats,
                                                             const std::set<std::string>& kept) {
  // The empty companions function means that each record is a single file.
  return remove_chat_records(folder, attachment_owner, {}, chats, kept);
}

}  // namespace brackmoor::media
