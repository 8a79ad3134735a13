/*
 * Shows a chat's cloud links, discards the temporary copies of references and reads attachments. A
 * read first fetches the engine's record and checks the link's project; an edit attachment ends
 * there with its record, while a reference goes through reference_bytes for its content and
 * reference_read for its answer, after which its copy is removed. Links are worked on as copies
 * taken from the storage, so the links lock is not held during file or network work. A temporary
 * copy is touched only when its recorded path equals the temporary folder joined with the link's
 * id.
 */
#include "cloud/lifecycle/link_handlers.h"

#include "cloud/lifecycle/cloud_service_context.h"
#include "cloud/lifecycle/cloud_storage.h"
#include "cloud/lifecycle/driver_step.h"
#include "cloud/lifecycle/link_records.h"
#include "cloud/local/checked_file.h"
#include "cloud/local/local_paths.h"
#include "cloud/local/local_removal.h"
#include "cloud/records/cloud_link.h"
#include "cloud/records/content_checks.h"
#include "common/async/cancelled.h"
#include "common/async/offload.h"
#include "common/crypto/crypto.h"
#include "common/text/ids.h"

#include <set>
#include <utility>

namespace brackmoor::cloud {

namespace bj = boost::json;
using common::Result;
using common::async::Task;

// Leaves out the local path and file identity, which is why read_cloud_attachment fetches the link
// again after checking the view. An absent working path or publishing time is shown as null, so
// the keys stay present. The project id and path must remain strings here, because that check
// refuses other types.
bj::object cloud_link_view(const CloudLink& link) {
  bj::object view;
  view.emplace("id", link.id);
  view.emplace("connectionId", link.connection_id);
  view.emplace("file", cloud_entry_to_json(link.file));
  view.emplace("workingPath", link.working_path ? bj::value(*link.working_path) : bj::value());
  view.emplace("chatId", link.chat_id);
  view.emplace("projectId", link.project_id);
  view.emplace("projectPath", link.project_path);
  view.emplace("mode", link.mode);
  view.emplace("name", link.name);
  view.emplace("publishedAt", link.published_at ? bj::value(*link.published_at) : bj::value());
  return view;
}

Task<std::expected<bj::object, CloudError>> lookup_cloud_link(CloudStorage& storage, std::string id,
                                                              std::optional<std::string> chat_id) {
  if (!storage.unlocked()) co_return std::unexpected(CloudErrorKind::AppLocked);
  auto copying = read_cloud_links(storage);
  // This is a copy of the list, so a save that happens meanwhile does not disturb the loop.
  const std::vector<CloudLink> links = co_await std::move(copying);
  for (const CloudLink& link : links) {
    // Without a chat id the link's id alone decides. With one, a link of another chat is passed
    // over and ends in the same error as an unknown id.
    if (link.id == id && (!chat_id || link.chat_id == *chat_id)) co_return cloud_link_view(link);
  }
  co_return std::unexpected(CloudErrorKind::ReferenceMissing);
}

// Removes copies one after another and stops at the first failure; those removed before it stay
// removed. The link records themselves are not changed, and ids that match no link are ignored.
Task<Result<bj::value>> discard_temporary_copies(CloudStorage& storage, CloudServiceContext& context,
                                                 std::vector<std::string> ids, std::string chat_id) {
  if (!storage.unlocked()) co_return std::unexpected(cloud_error_text(CloudErrorKind::AppLocked));
  const std::set<std::string, std::less<>> wanted(ids.begin(), ids.end());
  auto copying = read_cloud_links(storage);
  const std::vector<CloudLink> links = co_await std::move(copying);
  for (const CloudLink& link : links) {
    if (!wanted.contains(link.id) || link.chat_id != chat_id || link.mode != "reference") continue;
    // The path to remove is rebuilt from the temporary folder and the link's id; the recorded path
    // serves only for comparison. A link recorded elsewhere, or without an identity to verify, is
    // skipped and does not fail the call.
    const std::filesystem::path expected = storage.paths().temporary / link.id;
    if (local::paths_differ(link.local_path, expected) || !link.local_identity) continue;
    auto removing = common::async::offload_unless_lost(
        context.pool(),
        [path = expected, identity = *link.local_identity] { return local::remove_verified_file(path, identity); });
    auto removed = co_await std::move(removing);
    // The outer result tells whether the pool delivered an outcome at all, the inner one what the
    // removal itself reported.
    if (!removed) co_return std::unexpected(cloud_error_text(CloudErrorKind::Io));
    if (!*removed) co_return std::unexpected(cloud_error_text(removed->error()));
  }
  co_return bj::value(true);
}

namespace {

// Bounds both the read of the local copy and the bytes accepted by reference_read. Exactly
// 2,000,000 bytes still pass, 2,000,001 do not.
constexpr std::size_t kMostReferenceBytes = 2'000'000;

// The text object of a reference's bytes, or why it has none.
std::expected<bj::object, CloudError> reference_read(const CloudLink& link, std::string bytes, CloudStorage& storage,
                                                     const common::async::CancellationToken& cancel) {
  // Needed here as well because the download in reference_bytes is not given the limit.
  if (bytes.size() > kMostReferenceBytes) {
    common::crypto::wipe_string(bytes);
    return std::unexpected(CloudErrorKind::ReferenceUnsupported);
  }
  // Size and digest are taken before the bytes are moved into the text conversion, so they
  // describe the raw content.
  const std::size_t size = bytes.size();
  const std::string digest = sha256_hex(bytes);
  auto text = reference_text(std::move(bytes));
  if (!text) return std::unexpected(std::move(text.error()));
  // Checked again after the conversion, so that a request cancelled or an app locked by now gets
  // no content. Cancellation is reported first when both hold.
  if (cancel.is_cancelled()) return std::unexpected(CloudErrorKind::Cancelled);
  if (!storage.unlocked()) return std::unexpected(CloudErrorKind::AppLocked);
  bj::object read;
  read.emplace("id", link.id);
  read.emplace("kind", "file");
  read.emplace("name", link.name);
  read.emplace("chatId", link.chat_id);
  read.emplace("content", std::move(*text));
  read.emplace("sha256", digest);
  read.emplace("bytes", size);
  read.emplace("cloud", bj::object{{"connectionId", link.connection_id}, {"linkId", link.id}, {"mode", link.mode}});
  read.emplace("readOnly", true);
  return read;
}

// The reference's bytes: its temporary copy while it is the file recorded,
// else the cloud file downloaded again.
Task<std::expected<std::string, CloudError>> reference_bytes(CloudStorage& storage, CloudServiceContext& context,
                                                             const CloudLink& link,
                                                             const common::async::CancellationToken& cancel) {
  // The link must have an identity, since it is dereferenced without a check;
  // read_cloud_attachment makes sure of that. The path and identity are copied into the closure,
  // which runs on the pool.
  auto reading = common::async::offload_unless_lost(
      context.pool(), [path = std::filesystem::path(link.local_path), identity = *link.local_identity] {
        return local::read_verified_file(path, kMostReferenceBytes, identity);
      });
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(CloudErrorKind::Io);
  if (*read) co_return std::move(**read);
  const CloudErrorKind kind = read->error().kind();
  // Reported in terms of a reference, since nothing is being published here.
  if (kind == CloudErrorKind::PublishSourceInvalid) co_return std::unexpected(CloudErrorKind::ReferenceUnsupported);
  // A copy that is no longer the recorded file, or whose path leads outside, is replaced by a
  // download. Other errors are answered as they are: an Io error, for instance, does not start a
  // download.
  if (kind != CloudErrorKind::LocalIdentityChanged && kind != CloudErrorKind::WorkingCopyEscape) {
    co_return std::unexpected(std::move(read->error()));
  }
  // run_driver_step checks the lock and the cancellation before it reads the connection, so a
  // locked app starts no download.
  auto downloading = run_driver_step<DownloadedFile>(
      storage, context, link.connection_id, cancel,
      [&link, &cancel](const CloudDriver& driver) { return driver.download_file(link.file, cancel); });
  auto downloaded = co_await std::move(downloading);
  if (!downloaded) co_return std::unexpected(std::move(downloaded.error()));
  co_return std::move(downloaded->content);
}

}  // namespace

// Two tokens are in play: scope governs the lookup of the engine's record, cancel the fetching and
// conversion of a reference.
Task<Result<bj::value>> read_cloud_attachment(CloudStorage& storage, CloudServiceContext& context, std::string id,
                                              std::string chat_id, std::string project_id, std::string project_folder,
                                              common::async::CancellationToken cancel,
                                              common::async::CancellationToken scope) {
  if (auto live = common::async::ensure_not_cancelled(scope); !live) co_return std::unexpected(live.error());
  // Comes before any lookup because a matching link's id later names the file in the temporary
  // folder.
  if (!common::text::is_hyphenated_uuid(id)) {
    co_return std::unexpected(common::CoreError::invalid("Invalid attachment reference."));
  }
  const auto& reader = context.engine().read_attachment_record;
  if (!reader) co_return std::unexpected(common::CoreError::service("Attachment worker stopped."));
  // The reader, ids and scope are captured by value, so the pool's work does not depend on this
  // coroutine's frame.
  auto recording = common::async::offload_unless_lost(
      context.pool(), [reader, id, chat_id, scope] { return reader(id, chat_id, scope); });
  auto record = co_await std::move(recording);
  if (!record) co_return std::unexpected(common::CoreError::service("Attachment worker stopped."));
  if (!*record) co_return std::unexpected(std::move(record->error()));
  // The scope may have been cancelled while the record was being read.
  if (auto live = common::async::ensure_not_cancelled(scope); !live) co_return std::unexpected(live.error());

  // Runs for edit attachments too, so their record is also returned only to the chat and project
  // of the link.
  auto looking = lookup_cloud_link(storage, id, chat_id);
  auto view = co_await std::move(looking);
  if (!view) co_return std::unexpected(cloud_error_text(view.error()));
  const bj::value* view_project = view->if_contains("projectId");
  const bj::value* view_folder = view->if_contains("projectPath");
  // Both the project id and its folder must match: the right id with another folder is refused.
  if (!view_project || !view_project->is_string() || view_project->get_string() != project_id || !view_folder ||
      !view_folder->is_string() || view_folder->get_string() != project_folder) {
    co_return std::unexpected(common::CoreError::invalid("Cloud attachment belongs to another project."));
  }
  // If the record has no cloud object or no text mode, the pointer is null or the test fails, and
  // the attachment is treated as a reference.
  const bj::value* cloud = (*record)->if_contains("cloud");
  const bj::value* mode = cloud && cloud->is_object() ? cloud->get_object().if_contains("mode") : nullptr;
  if (mode && mode->is_string() && mode->get_string() == "edit") co_return bj::value(std::move(**record));

  // The lock may have engaged during the awaits since lookup_cloud_link checked it.
  if (!storage.unlocked()) co_return std::unexpected(cloud_error_text(CloudErrorKind::AppLocked));
  // Asks for mode "reference", so a record without the edit mode whose link is an edit link ends
  // as missing. So does a link dropped since the view was made.
  auto finding = find_chat_link(storage, id, chat_id, std::nullopt, "reference");
  auto found = co_await std::move(finding);
  if (!found) co_return std::unexpected(cloud_error_text(found.error()));
  // Refers into found, which stays in the coroutine's frame across the awaits below.
  const CloudLink& link = *found;
  if (local::paths_differ(link.local_path, storage.paths().temporary / link.id)) {
    co_return std::unexpected(cloud_error_text(CloudErrorKind::ForeignWorkingCopy));
  }
  // Makes the dereferences below and in reference_bytes valid. A reference without an identity is
  // refused here, without trying a download.
  if (!link.local_identity) co_return std::unexpected(cloud_error_text(CloudErrorKind::LocalIdentityChanged));

  auto fetching = reference_bytes(storage, context, link, cancel);
  auto bytes = co_await std::move(fetching);
  // The outcome is held back, not returned, so that a failed read reaches the removal too.
  std::expected<bj::object, CloudError> outcome =
      bytes ? reference_read(link, std::move(*bytes), storage, cancel) : std::unexpected(std::move(bytes.error()));
  // The copy goes whatever the read gave; a failed removal is the answer.
  auto removing = common::async::offload_unless_lost(
      context.pool(), [path = std::filesystem::path(link.local_path), identity = *link.local_identity] {
        return local::remove_verified_file(path, identity);
      });
  auto removed = co_await std::move(removing);
  // These two checks come before the outcome, so a removal error takes the place of a read error
  // as well as of a good read.
  if (!removed) co_return std::unexpected(cloud_error_text(CloudErrorKind::Io));
  if (!*removed) co_return std::unexpected(cloud_error_text(removed->error()));
  if (!outcome) co_return std::unexpected(cloud_error_text(outcome.error()));
  co_return bj::value(std::move(*outcome));
}

}  // namespace brackmoor::cloud
