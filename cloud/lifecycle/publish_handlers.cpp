/*
 * Sends the edited local copy of a cloud file back over the remote file, then updates the chat's
 * link to match. The request enters at publish_cloud_edit, which turns errors into text around
 * publish_cloud_working_copy. That coroutine finds the link, reads the copy on the pool, uploads
 * it through cloud_publish_operation and saves the changed link under the links write lock. The
 * content hash ties the steps together: it verifies the upload, shows whether the local copy
 * changed meanwhile, and becomes the base hash the next publication expects remotely. Recording
 * comes after the upload and before cancellation or a lock is reported, because by then the remote
 * file has already changed.
 */
#include "cloud/lifecycle/publish_handlers.h"

#include "cloud/lifecycle/cloud_service_context.h"
#include "cloud/lifecycle/cloud_storage.h"
#include "cloud/lifecycle/driver_step.h"
#include "cloud/lifecycle/link_records.h"
#include "cloud/lifecycle/upload_handlers.h"
#include "cloud/local/checked_file.h"
#include "cloud/local/file_identity.h"
#include "cloud/local/local_paths.h"
#include "cloud/local/real_directory.h"
#include "cloud/records/content_checks.h"
#include "cloud/store/cloud_driver.h"
#include "common/async/offload.h"
#include "common/async/semaphore.h"
#include "common/crypto/crypto.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace brackmoor::cloud {

namespace bj = boost::json;
namespace fs = std::filesystem;
using common::Result;
using common::async::CancellationToken;
using common::async::Task;

namespace {

// Proves that the working copy at `path` is still the file `identity`
// names, strictly inside the project that is still the one examined.
CloudOutcome<void> working_copy_in_place(const WorkingCopyRead& copy) {
  // The project folder is checked first, since the location check of the copy below it means
  // little if another directory now stands at that path.
  if (auto same = local::verify_path_identity(copy.project, copy.project_identity); !same) return same;
  return local::check_working_copy_location(copy.path, copy.project, copy.identity);
}

}  // namespace

// The checks run from the outside in: project folder, recorded paths, parent folders, then the
// file itself. The bytes are read last, so a copy that fails a check never has its content loaded.
std::expected<WorkingCopyRead, CloudError> read_working_copy(const CloudLink& link, const fs::path& project_folder) {
  auto project = local::canonical_folder(project_folder);
  if (!project) return std::unexpected(std::move(project.error()));
  auto project_identity = local::working_directory_identity(*project);
  if (!project_identity) return std::unexpected(std::move(project_identity.error()));
  const fs::path local_path(link.local_path);
  // The link stores the location twice, and both must agree. With project /p and workingPath
  // ".brackmoor-cloud/ID/a.txt", localPath has to be /p/.brackmoor-cloud/ID/a.txt. The test for a
  // missing workingPath must stay first, because the later operands dereference it.
  if (!link.working_path || local::paths_differ(*project / *link.working_path, local_path) ||
      !local::is_cloud_working_path(*link.working_path)) {
    return std::unexpected<CloudError>(CloudErrorKind::ForeignWorkingCopy);
  }
  auto again = local::working_directory_identity(*project);
  if (!again) return std::unexpected(std::move(again.error()));
  if (auto same = local::verify_path_identity(*project, *again); !same) return std::unexpected(std::move(same.error()));
  // A path without a parent is refused before parent_path() is used. The parent folders are
  // examined on the recorded path, before canonicalization, because a canonical path no longer
  // shows which links were followed.
  if (!local_path.has_parent_path() || !local::require_real_working_directory_chain(local_path.parent_path())) {
    return std::unexpected<CloudError>(CloudErrorKind::WorkingCopyEscape);
  }
  // The canonical path is compared with the canonical project, so both sides are fully resolved.
  // From here on only this resolved path is used.
  auto canonical = local::canonical_path(local_path);
  if (!canonical || !local::lies_below(*canonical, *project))
    return std::unexpected<CloudError>(CloudErrorKind::WorkingCopyEscape);

  auto opened = local::open_regular_file(*canonical, std::nullopt);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // The identity comes from the open descriptor, so it describes the file that was actually opened
  // and not whatever the path names a moment later. The path is then compared with that identity
  // once the descriptor is closed.
  auto identity = local::read_file_identity(opened->get());
  opened->reset();
  if (!identity) return std::unexpected(std::move(identity.error()));
  // The canonical project and path are moved into the result here, so the remaining checks must
  // use the fields of copy and no longer the locals.
  WorkingCopyRead copy{.project = std::move(*project),
                       .project_identity = *project_identity,
                       .path = std::move(*canonical),
                       .identity = *identity,
                       .content = {}};
  if (auto same = local::check_local_file_unchanged(copy.path, copy.identity); !same) {
    return std::unexpected(std::move(same.error()));
  }
  if (auto placed = working_copy_in_place(copy); !placed) return std::unexpected(std::move(placed.error()));
  // The read is bound to the identity taken above and to the upload limit. A file replaced since
  // then, or one over the limit, is an error here and does not yield partial content.
  auto content = local::read_verified_file(copy.path, kMostUploadBytes, copy.identity);
  if (!content) return std::unexpected(std::move(content.error()));
  copy.content = std::move(*content);
  return copy;
}

namespace {

// Whether the working copy still holds what was published: in place, and
// read again to the same hash. Blocking.
bool working_copy_unchanged(const WorkingCopyRead& copy, const std::string& content_hash) {
  if (!working_copy_in_place(copy)) return false;
  auto again = local::read_verified_file(copy.path, kMostUploadBytes, copy.identity);
  if (!again) return false;
  // The hash is taken before the buffer is wiped; swapping the two would hash wiped bytes.
  const bool same = sha256_hex(*again) == content_hash;
  common::crypto::wipe_string(*again);
  return same;
}

// Records the publication in the chat's link, under the links write lock.
Task<CloudOutcome<void>> record_publication(CloudStorage& storage, CloudServiceContext& context, CloudLink updated) {
  // The permit is held until the coroutine ends, so the read, the change and the save form one
  // step. Without it, a link added by a concurrent staging between read and save would be lost, as
  // the save replaces the whole file.
  auto acquiring = storage.links_write_lock.acquire();
  const common::async::Permit writing = co_await std::move(acquiring);
  auto reading = read_cloud_links(storage);
  std::vector<CloudLink> links = co_await std::move(reading);
  const auto found = std::ranges::find_if(
      links, [&](const CloudLink& link) { return link.id == updated.id && link.chat_id == updated.chat_id; });
  // The link can disappear while the upload runs. It is not added again then: the request ends
  // with ReferenceMissing, although the remote file already has the new content.
  if (found == links.end()) co_return std::unexpected(CloudErrorKind::ReferenceMissing);
  *found = std::move(updated);
  auto saving = save_cloud_links(storage, context, std::move(links));
  co_return co_await std::move(saving);
}

}  // namespace

// Two hashes guard the write. If the file was staged with content A and edited to B, the remote
// must still hash to A before the write and must hash to B after it. Each download lives in its
// own block and is wiped as soon as it is hashed.
Task<std::expected<CloudEntry, CloudError>> cloud_publish_operation(const CloudDriver& driver, CloudEntry entry,
                                                                    std::string base_hash, std::string content,
                                                                    std::string content_hash,
                                                                    CancellationToken cancel) {
  {
    auto reading = driver.download_file(entry, cancel);
    auto current = co_await std::move(reading);
    if (!current) co_return std::unexpected(std::move(current.error()));
    const bool unchanged = sha256_hex(current->content) == base_hash;
    common::crypto::wipe_string(current->content);
    if (!unchanged) co_return std::unexpected(CloudErrorKind::RemoteChanged);
  }
  auto writing = driver.replace_file(entry, std::move(content), cancel);
  if (auto written = co_await std::move(writing); !written) co_return std::unexpected(std::move(written.error()));
  {
    auto reading = driver.download_file(entry, cancel);
    auto published = co_await std::move(reading);
    // After the write, any failed download is reported as a failed verification instead of its own
    // error, cancellation included. The remote file may already be changed, so the caller must not
    // take it for a publication that never began.
    if (!published) co_return std::unexpected(CloudErrorKind::PublishVerificationFailed);
    const bool same = sha256_hex(published->content) == content_hash;
    common::crypto::wipe_string(published->content);
    if (!same) co_return std::unexpected(CloudErrorKind::PublishVerificationFailed);
  }
  // The file's entry now (its revision, size and time), from its folder as
  // a listing shows it, so that the next publication sends no stale one.
  auto listing = driver.list_entries(entry.parent, cancel);
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(CloudErrorKind::PublishVerificationFailed);
  // The match is by id and not by name, and folders are skipped. A file no longer listed in its
  // folder counts as a failed verification.
  const auto found =
      std::ranges::find_if(*listed, [&](const CloudEntry& fresh) { return !fresh.folder && fresh.id == entry.id; });
  if (found == listed->end()) co_return std::unexpected(CloudErrorKind::PublishVerificationFailed);
  CloudEntry fresh = std::move(*found);
  // A listing may leave the parent empty. The known one is kept, because the next publication
  // lists entry.parent to find the file again.
  if (fresh.parent.empty()) fresh.parent = entry.parent;
  co_return fresh;
}

Task<std::expected<bj::object, CloudError>> publish_cloud_working_copy(CloudStorage& storage,
                                                                       CloudServiceContext& context,
                                                                       std::string link_id, std::string chat_id,
                                                                       ChatProjectScope project,
                                                                       CancellationToken cancel) {
  if (!storage.unlocked()) co_return std::unexpected(CloudErrorKind::AppLocked);
  if (cancel.is_cancelled()) co_return std::unexpected(CloudErrorKind::Cancelled);
  // Asking for mode "edit" makes a reference link of the same id come back as not found, so only
  // links with a working copy get further.
  auto finding = find_chat_link(storage, link_id, chat_id, project.project_id, "edit");
  auto found = co_await std::move(finding);
  if (!found) co_return std::unexpected(std::move(found.error()));
  CloudLink link = std::move(*found);
  if (link.project_path != project.project_folder) co_return std::unexpected(CloudErrorKind::ForeignWorkingCopy);

  auto reading = common::async::offload_unless_lost(
      context.pool(), [link, folder = fs::path(project.project_folder)] { return read_working_copy(link, folder); });
  auto read = co_await std::move(reading);
  // Two results are nested here: the outer one is empty when the pool lost the task, which becomes
  // Io, and the inner one carries the error of the read itself.
  if (!read) co_return std::unexpected(CloudErrorKind::Io);
  if (!*read) co_return std::unexpected(std::move(read->error()));
  auto copy = std::make_shared<WorkingCopyRead>(std::move(**read));
  const auto wipe = [&copy] { common::crypto::wipe_string(copy->content); };
  // The request may have been withdrawn or the app locked while the pool was reading. Every way
  // out from here to the end of the upload wipes the content first.
  if (cancel.is_cancelled() || !storage.unlocked()) {
    wipe();
    co_return std::unexpected(cancel.is_cancelled() ? CloudErrorKind::Cancelled : CloudErrorKind::AppLocked);
  }
  // The location is proven once more right before the upload, since time has passed since the
  // read.
  auto placing = common::async::offload_unless_lost(context.pool(), [copy] { return working_copy_in_place(*copy); });
  auto placed = co_await std::move(placing);
  if (!placed || !*placed) {
    wipe();
    co_return std::unexpected(placed ? std::move(placed->error()) : CloudError(CloudErrorKind::Io));
  }
  // Hashed from the bytes in memory that are about to be sent, so a later edit on disk cannot
  // alter what the verification expects.
  const std::string content_hash = sha256_hex(copy->content);

  // The lambda captures this frame's locals by reference, which holds because the step is awaited
  // below before any of them goes away.
  auto uploading =
      run_driver_step<CloudEntry>(storage, context, link.connection_id, cancel, [&](const CloudDriver& driver) {
        return cloud_publish_operation(driver, link.file, link.base_hash, copy->content, content_hash, cancel);
      });
  auto uploaded = co_await std::move(uploading);
  wipe();
  if (!uploaded) co_return std::unexpected(std::move(uploaded.error()));

  // The remote file holds the working copy now: the link learns so before a
  // withdrawal or a lock that came meanwhile is answered.
  auto resolving = common::async::offload_unless_lost(
      context.pool(), [folder = fs::path(project.project_folder)] { return local::canonical_folder(folder); });
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(CloudErrorKind::Io);
  if (!*resolved) co_return std::unexpected(std::move(resolved->error()));
  if (local::paths_differ(**resolved, copy->project)) co_return std::unexpected(CloudErrorKind::ForeignWorkingCopy);
  auto checking = common::async::offload_unless_lost(
      context.pool(), [copy, content_hash] { return working_copy_unchanged(*copy, content_hash); });
  // A pool task that was lost counts as a changed copy. The publication is still recorded, and
  // only the answer at the end differs.
  const bool unchanged = (co_await std::move(checking)).value_or(false);

  // The base hash moves forward with each publication. If A was staged and B is published now, the
  // next publication of C requires the remote file to hash to B.
  link.file = std::move(*uploaded);
  link.base_hash = content_hash;
  link.local_identity = copy->identity;
  link.published_at = timestamp_text();
  const std::string name = link.name;
  auto recording = record_publication(storage, context, std::move(link));
  if (auto recorded = co_await std::move(recording); !recorded) co_return std::unexpected(std::move(recorded.error()));

  // These answers come only after the link is saved. Cancellation is reported before a lock, and a
  // lock before a copy that changed during the upload.
  if (cancel.is_cancelled()) co_return std::unexpected(CloudErrorKind::Cancelled);
  if (!storage.unlocked()) co_return std::unexpected(CloudErrorKind::AppLocked);
  if (!unchanged) co_return std::unexpected(CloudErrorKind::WorkingCopyChanged);
  bj::object reply;
  reply.emplace("published", true);
  reply.emplace("name", name);
  co_return reply;
}

Task<Result<bj::value>> publish_cloud_edit(CloudStorage& storage, CloudServiceContext& context, std::string link_id,
                                           std::string chat_id, ChatProjectScope project, CancellationToken cancel) {
  auto publishing = publish_cloud_working_copy(storage, context, std::move(link_id), std::move(chat_id),
                                               std::move(project), std::move(cancel));
  auto published = co_await std::move(publishing);
  if (!published) co_return std::unexpected(cloud_error_text(published.error()));
  co_return bj::value(std::move(*published));
}

}  // namespace brackmoor::cloud
