#include "media/images/image_removal.h"

#include "common/json/record_head.h"
#include "common/os/record_files.h"
#include "media/attachments/chat_records.h"
#include "media/images/image_store.h"

namespace brackmoor::media {

namespace {

/// How much of a record is read for its chat: the id, a name of at most 200
/// UTF-16 units however it is escaped, and a chat id of at most 200 bytes.
constexpr std::size_t kOwnerBytes = 4096;

/// The owner of `<id>.json`, from its first members as the import writes
/// them: "id", "name", then "chatId"; the rest (what the image shows) is
/// not read.
std::optional<ChatRecord> image_owner(int dir_fd, const std::string& id) {
  auto head = common::os::read_file_head_at(dir_fd, id + ".json", kOwnerBytes);
  if (!head) return std::nullopt;
  auto chat_id = common::json::chat_id_in_record_head(head->bytes, id, {"name"});
  if (!chat_id) return std::nullopt;
  return ChatRecord{.id = id, .key = head->key, .chat_id = std::move(*chat_id)};
}

std::vector<std::string> image_pictures(const std::string& id) { return {id + ".original", id + ".png"}; }

}  // namespace

common::Result<std::set<std::string>> image_chats(const std::filesystem::path& root) {
  auto records = chat_records_in(root, image_owner);
  if (!records) return std::unexpected(std::move(records.error()));
  return chats_of_records(*records);
}

common::Result<std::size_t> remove_images_of_chats(const std::filesystem::path& root,
                                                   const std::set<std::string>& chats,
                                                   const std::set<std::string>& kept) {
  return remove_chat_records(root, image_owner, image_pictures, chats, kept);
}

}  // namespace brackmoor::media
