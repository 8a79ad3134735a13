// Text a user attaches to a chat: one record a text in the data folder's
// "files", written once and never changed (it goes with its chat,
// attachment_removal.h), found only through its reference and only by the
// chat that owns it. Records the cloud attachments stage in
// the same folder are answered by their owner instead.
#pragma once

#include "common/async/cancellation_token.h"
#include "common/async/task.h"
#include "common/errors/core_error.h"

#include <boost/json/object.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace brackmoor::common::async {
class BlockingPool;
}  // namespace brackmoor::common::async

namespace brackmoor::media {

/// The app lock's refusal, as the engine's lock service words it.
inline constexpr std::string_view kAppLockedText = "Wrenhollow is locked. Unlock it to continue.";
inline constexpr std::string_view kAttachmentNeedsChatText = "Open a chat first.";
inline constexpr std::string_view kTextAttachmentRefusedText =
    "Text attachments must be nonempty UTF-8 files under 2 MB. Use the image attachment option for pictures.";
inline constexpr std::string_view kNotUtf8TextText =
    "This file is not UTF-8 text. Export it as text before attaching it.";
inline constexpr std::string_view kInvalidAttachmentReferenceText = "Invalid attachment reference.";
inline constexpr std::string_view kAttachmentNotFoundText = "Attachment not found.";
inline constexpr std::string_view kForeignAttachmentText = "Attachment belongs to a different chat.";
inline constexpr std::string_view kInvalidSavedAttachmentText = "Invalid saved attachment.";
inline constexpr std::string_view kCloudAttachmentUnresolvedText = "Cloud attachment was not resolved by its owner.";
inline constexpr std::string_view kAttachmentWorkerStoppedText = "Attachment worker stopped.";
/// The name of a text given none, and where every record says it came from.
inline constexpr std::string_view kDefaultAttachmentName = "Attached file";
inline constexpr std::string_view kAttachmentSource = "user attachment";

/// The largest text attached, the largest record file read back, and the
/// longest owning chat id.
inline constexpr std::size_t kTextAttachmentLimit = 2'000'000;
inline constexpr std::uint64_t kAttachmentRecordLimit = 16'000'000;
inline constexpr std::size_t kAttachmentChatIdLimit = 200;
inline constexpr std::size_t kAttachmentNameUnits = 200;

/// The engine's text attachments: the folder, the pool its file jobs run
/// on, the app lock and the owner of cloud attachments. Shared by reference
/// count; the coroutines below take it by value so it outlives their waits.
class TextAttachmentStore {
 public:
  /// Whether the app lock is engaged; no failure.
  using LockProbe = std::function<bool()>;
  /// Answers a record that stands for a cloud file: its own record, or its error.
  using CloudLoader = std::function<common::async::Task<common::Result<boost::json::object>>(
      std::string reference, std::string chat_id, common::async::CancellationToken scope)>;

  /// `folder` is <data folder>/files; it is made (0700) by the first write.
  TextAttachmentStore(std::filesystem::path folder, common::async::BlockingPool& pool, LockProbe is_locked,
                      CloudLoader cloud = {});

  const std::filesystem::path& folder() const { return folder_; }
  common::async::BlockingPool& pool() const { return *pool_; }
  /// True while the app is locked (false without a probe).
  bool is_locked() const { return is_locked_ && is_locked_(); }
  /// Empty when no owner of cloud attachments was given.
  const CloudLoader& cloud() const { return cloud_; }

 private:
  std::filesystem::path folder_;
  common::async::BlockingPool* pool_;
  LockProbe is_locked_;
  CloudLoader cloud_;
};

/// Attaches one text (1 to 2,000,000 bytes of UTF-8 without a zero byte) to
/// the chat: a new record <id>.json with the text, without a leading
/// byte-order mark, and the size and SHA-256 of the bytes as received.
/// Answers the record.
common::async::Task<common::Result<boost::json::object>> attach_text_files(std::shared_ptr<TextAttachmentStore> store,
                                                                           std::string bytes, std::string name,
                                                                           std::string chat_id,
                                                                           common::async::CancellationToken scope);

/// The chat's attachment of that reference, as stored, or as its cloud
/// owner answers it when the record carries a "cloud" object. Refused while
/// the app is locked, before and after.
common::async::Task<common::Result<boost::json::object>> load_text_attachment(
    std::shared_ptr<TextAttachmentStore> store, std::string reference, std::string chat_id,
    common::async::CancellationToken scope);

/// Writes `text` as the record <id>.json of `folder` (the store's folder),
/// through a temporary file beside it that then replaces it; a storage error
/// with the writer's text when it fails. Blocking.
common::Status write_attachment_record(const std::filesystem::path& folder, const std::string& id,
                                       std::string_view text);

/// Removes the record <id>.json of `folder`; one that is not there is no
/// failure. Blocking.
common::Status remove_attachment_record(const std::filesystem::path& folder, const std::string& id);

/// The record <reference>.json of `folder` (the store's folder) when it is
/// the chat's: at most 16,000,000 bytes, an object whose "chatId" and "id"
/// are the chat's and the reference. "Attachment not found.",
/// "Attachment belongs to a different chat.", "Invalid saved attachment.".
/// Blocking; the scope is looked at first.
common::Result<boost::json::object> read_attachment_record(const std::filesystem::path& folder,
                                                           const std::string& reference, const std::string& chat_id,
                                                           const common::async::CancellationToken& scope);

}  // namespace brackmoor::media
