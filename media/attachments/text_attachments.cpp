/*
 * Stores attached texts as JSON records named by a fresh UUID, and reads them back for the chat
 * that owns them. The public coroutines make the cheap checks, hand one blocking job to the
 * store's pool and look at the scope again when it answers. Loading also checks the app lock at
 * both ends, and may pass a staged record on to the cloud loader. The blocking functions work on a
 * bare folder, without lock or pool, and every path here names a record <id>.json.
 */
#include "media/attachments/text_attachments.h"

#include "common/async/blocking_pool.h"
#include "common/async/cancelled.h"
#include "common/async/offload.h"
#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "common/text/ids.h"
#include "common/text/text.h"
#include "common/text/time.h"
#include "media/attachments/private_files.h"

#include <boost/json/value.hpp>

#include <utility>

namespace brackmoor::media {

namespace async = common::async;
namespace bj = boost::json;
using common::CoreError;
using common::Result;
using common::Status;

namespace attachment_steps {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

CoreError refusal(std::string_view text) { return CoreError::invalid(std::string(text)); }

// Asks the probe afresh each time, so a call must repeat this after a wait.
Status ensure_unlocked(const TextAttachmentStore& store) {
  if (!store.is_locked()) return {};
  return std::unexpected(CoreError::service(std::string(kAppLockedText)));
}

// The stored record, built and written on the blocking pool.
Result<bj::object> store_text_attachment(const std::filesystem::path& folder, const std::string& bytes,
                                         const std::string& name, const std::string& chat_id,
                                         const async::CancellationToken& scope) {
  // Done here and not in the coroutine, as it reads up to 2 MB; so is the hashing below.
  if (!common::text::is_valid_utf8(bytes)) return std::unexpected(refusal(kNotUtf8TextText));
  std::string_view content = bytes;
  // Narrows a view and leaves `bytes` whole, since size and digest below need the bytes as
  // received. Three bytes that are just the mark give empty content with "bytes" 3.
  if (content.size() > 2 && content.starts_with(kByteOrderMark)) content.remove_prefix(kByteOrderMark.size());

  const std::string id = common::text::new_uuid_v4();
  bj::object record;
  // Insertion order is the order in the file, and the tests compare that text exactly.
  record["id"] = id;
  record["kind"] = "file";
  record["chatId"] = chat_id;
  record["name"] = name;
  record["content"] = content;
  record["bytes"] = bytes.size();
  record["sha256"] = common::crypto::sha256_hex(bytes);
  record["at"] = common::text::now_rfc3339();
  record["source"] = kAttachmentSource;
  record["readOnly"] = true;

  // The last look before the disk: a stop during the hashing still leaves no file, a later one
  // does not undo the write.
  if (auto live = async::ensure_not_cancelled(scope); !live) return std::unexpected(std::move(live.error()));
  std::string text;
  try {
    text = common::json::to_string(record);
  } catch (const std::exception& failure) {
    return std::unexpected(CoreError::storage(failure.what()));
  }
  // A new reference is a new name: nothing is ever written over.
  if (auto written = write_private_file_in(folder, id + ".json", text, false); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return record;
}

// The record of the reference, if it is the chat's, read on the blocking pool.
Result<bj::object> read_text_attachment(const std::filesystem::path& folder, const std::string& reference,
                                        const std::string& chat_id, const async::CancellationToken& scope) {
  if (auto live = async::ensure_not_cancelled(scope); !live) return std::unexpected(std::move(live.error()));
  auto bytes = read_private_file_in(folder, reference + ".json", kAttachmentRecordLimit);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // Two layers: an error means the read failed, an empty value inside a success means there is no
  // such file.
  if (!*bytes) return std::unexpected(refusal(kAttachmentNotFoundText));
  auto parsed = common::json::parse(**bytes);
  if (!parsed) return std::unexpected(CoreError::storage(parsed.error().display()));
  bj::object* record = parsed->if_object();
  if (record == nullptr) return std::unexpected(refusal(kInvalidSavedAttachmentText));
  // The owner first: another chat learns nothing more of the record.
  const auto owner = common::json::string_member(*record, "chatId");
  if (!owner || *owner != chat_id) return std::unexpected(refusal(kForeignAttachmentText));
  // Guards against a record lying under another record's name.
  const auto id = common::json::string_member(*record, "id");
  if (!id || *id != reference) return std::unexpected(refusal(kInvalidSavedAttachmentText));
  return std::move(*record);
}

}  // namespace attachment_steps

// The pool is held by address, so it must outlive every call made through the store.
TextAttachmentStore::TextAttachmentStore(std::filesystem::path folder, async::BlockingPool& pool, LockProbe is_locked,
                                         CloudLoader cloud)
    : folder_(std::move(folder)), pool_(&pool), is_locked_(std::move(is_locked)), cloud_(std::move(cloud)) {}

async::Task<Result<bj::object>> attach_text_files(std::shared_ptr<TextAttachmentStore> store, std::string bytes,
                                                  std::string name, std::string chat_id,
                                                  async::CancellationToken scope) {
  using namespace attachment_steps;
  if (auto live = async::ensure_not_cancelled(scope); !live) co_return std::unexpected(std::move(live.error()));
  // Counts bytes, not characters. This comes before the text is looked at, so a call wrong in both
  // gets the chat message.
  if (chat_id.empty() || chat_id.size() > kAttachmentChatIdLimit) {
    co_return std::unexpected(common::new_user_error(std::string(kAttachmentNeedsChatText)));
  }
  // A zero byte marks UTF-16 and binary files, which get the size text.
  if (bytes.empty() || bytes.size() > kTextAttachmentLimit || bytes.find('\0') != std::string::npos) {
    co_return std::unexpected(refusal(kTextAttachmentRefusedText));
  }
  // File names need not be UTF-8; the record's name is.
  const std::string valid_name = common::text::to_valid_utf8_lossy(name.empty() ? kDefaultAttachmentName : name);
  std::string shown_name(common::text::truncate_utf16(valid_name, kAttachmentNameUnits));

  // The job owns all it uses, and moving the text spares a copy of up to 2 MB. The scope is copied
  // because it is needed again after the wait.
  auto job = [folder = store->folder(), bytes = std::move(bytes), name = std::move(shown_name),
              chat_id = std::move(chat_id),
              scope]() { return store_text_attachment(folder, bytes, name, chat_id, scope); };
  auto stored = co_await async::offload_unless_lost(store->pool(), std::move(job));
  // The outer result is empty when the pool gave no answer; the inner one carries the job's own
  // error.
  if (!stored) co_return std::unexpected(CoreError::service(std::string(kAttachmentWorkerStoppedText)));
  if (!*stored) co_return std::unexpected(std::move(stored->error()));
  // Stopped meanwhile: the file stays, but no caller learns its reference.
  if (auto live = async::ensure_not_cancelled(scope); !live) co_return std::unexpected(std::move(live.error()));
  co_return std::move(**stored);
}

// Checks neither the app lock nor the shape of the reference, which becomes part of a file name:
// both are up to the caller.
Result<bj::object> read_attachment_record(const std::filesystem::path& folder, const std::string& reference,
                                          const std::string& chat_id, const async::CancellationToken& scope) {
  return attachment_steps::read_text_attachment(folder, reference, chat_id, scope);
}

// Takes id and text as given; a text whose "id" or "chatId" does not match is refused only when it
// is read.
Status write_attachment_record(const std::filesystem::path& folder, const std::string& id, std::string_view text) {
  return write_private_file_in(folder, id + ".json", text, true);
}

Status remove_attachment_record(const std::filesystem::path& folder, const std::string& id) {
  return remove_private_file_in(folder, id + ".json");
}

async::Task<Result<bj::object>> load_text_attachment(std::shared_ptr<TextAttachmentStore> store, std::string reference,
                                                     std::string chat_id, async::CancellationToken scope) {
  using namespace attachment_steps;
  // Ahead of every other check, so a locked app gives one answer whatever the scope or reference.
  if (auto unlocked = ensure_unlocked(*store); !unlocked) co_return std::unexpected(std::move(unlocked.error()));
  if (auto live = async::ensure_not_cancelled(scope); !live) co_return std::unexpected(std::move(live.error()));
  // Must precede the job, which builds a file name from the reference: "../files/..." ends here.
  if (!is_hyphenated_uuid(reference)) co_return std::unexpected(refusal(kInvalidAttachmentReferenceText));

  // Copies the reference and chat id, because the cloud loader may still need them.
  auto job = [folder = store->folder(), reference, chat_id, scope]() {
    return read_text_attachment(folder, reference, chat_id, scope);
  };
  auto read = co_await async::offload_unless_lost(store->pool(), std::move(job));
  if (!read) co_return std::unexpected(CoreError::service(std::string(kAttachmentWorkerStoppedText)));
  if (!*read) co_return std::unexpected(std::move(read->error()));
  bj::object record = std::move(**read);

  const bj::value* cloud = record.if_contains("cloud");
  // Only an object marks a staged record; null or a string under "cloud" is returned as plain
  // data.
  if (cloud != nullptr && cloud->is_object()) {
    if (!store->cloud()) co_return std::unexpected(refusal(kCloudAttachmentUnresolvedText));
    // Asked only after the stored record proved to be this chat's. The moves are fine here, as
    // neither string is used again.
    auto answered = co_await store->cloud()(std::move(reference), std::move(chat_id), scope);
    if (!answered) co_return std::unexpected(std::move(answered.error()));
    // Replaces the stored record whole, and with it the value `cloud` points to, which must not be
    // read from here on.
    record = std::move(*answered);
  }

  // The app may have been locked or the call stopped during either wait, so a record already in
  // hand is still withheld.
  if (auto unlocked = ensure_unlocked(*store); !unlocked) co_return std::unexpected(std::move(unlocked.error()));
  if (auto live = async::ensure_not_cancelled(scope); !live) co_return std::unexpected(std::move(live.error()));
  co_return record;
}

}  // namespace brackmoor::media
