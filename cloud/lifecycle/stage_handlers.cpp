/*
 * Brings chosen cloud files into a chat, either as read-only reference copies or as editable
 * working copies inside the project. stage_cloud_files checks the whole request before the first
 * download, then stages the files one after another through stage_cloud_file, which downloads,
 * writes the local copy and saves its link. Once all are staged it writes the attachment records,
 * refreshes the known working copies and saves the chat. A failure up to that point undoes the
 * earlier steps: a copy without a saved link is removed by its own path and identity, while copies
 * with links go through the link rollback. Changes to the link list are made under the links write
 * lock.
 */
#include "cloud/lifecycle/stage_handlers.h"

#include "cloud/http/storage_transfers.h"
#include "cloud/lifecycle/cloud_service_context.h"
#include "cloud/lifecycle/cloud_storage.h"
#include "cloud/lifecycle/connection_handlers.h"
#include "cloud/lifecycle/driver_step.h"
#include "cloud/lifecycle/link_records.h"
#include "cloud/lifecycle/upload_handlers.h"
#include "cloud/local/checked_file.h"
#include "cloud/local/file_identity.h"
#include "cloud/local/local_paths.h"
#include "cloud/local/local_removal.h"
#include "cloud/local/real_directory.h"
#include "cloud/local/verified_file.h"
#include "cloud/records/content_checks.h"
#include "common/async/cancelled.h"
#include "common/async/offload.h"
#include "common/async/semaphore.h"
#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "common/text/ids.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <memory>
#include <set>
#include <utility>

namespace brackmoor::cloud {

namespace bj = boost::json;
namespace fs = std::filesystem;
using common::CoreError;
using common::Result;
using common::async::CancellationToken;
using common::async::Task;

namespace {

constexpr std::string_view kWorkingFolderName = ".brackmoor-cloud";
// Counted after duplicates are dropped, so a request naming 150 ids of which 100 are distinct is
// accepted, while 101 distinct ids are refused.
constexpr std::size_t kMostDistinctFiles = 100;
// Measured on the serialized JSON text: a record of exactly 16,000,000 bytes still passes.
constexpr std::size_t kMostRecordBytes = 16'000'000;

// The local file one file's staging made, for its undoing: armed once its
// path is chosen, with an identity once the file exists, committed when
// the staging succeeded and nothing is to be undone.
struct StagedLocalCopy {
  fs::path path;
  bool working_copy = false;
  // Set only after the file was created. Without it the undoing removes nothing, so a file that
  // was already at the path, and made the creation fail, is not deleted.
  std::optional<local::FileIdentity> identity;
  bool armed = false;
  bool committed = false;
};

// One staged file, as the chat gets it.
struct StagedFile {
  std::string id;
  std::string name;
  std::string chat_id;
  std::string connection_id;
  std::string mode;
  std::optional<std::string> working_path;
  // For edit mode this is the notice about the working copy, not the bytes of the file. Reference
  // files leave it empty.
  std::optional<std::string> content;
};

// The attachment and its link share one id, so "id" and "linkId" are equal. The optional members
// are left out altogether when unset, not written as null.
bj::object staged_file_json(const StagedFile& file) {
  bj::object object;
  object.emplace("id", file.id);
  object.emplace("kind", "file");
  object.emplace("name", file.name);
  object.emplace("chatId", file.chat_id);
  object.emplace("cloud", bj::object{{"connectionId", file.connection_id}, {"linkId", file.id}, {"mode", file.mode}});
  object.emplace("readOnly", file.mode == "reference");
  if (file.working_path) object.emplace("workingPath", *file.working_path);
  if (file.content) object.emplace("content", *file.content);
  return object;
}

// The ids in request order, each once.
std::vector<std::string> distinct_in_order(std::vector<std::string> ids) {
  std::set<std::string, std::less<>> seen;
  std::vector<std::string> kept;
  kept.reserve(ids.size());
  for (std::string& id : ids) {
    // insert copies the id into the set before the original is moved to the result, so the order
    // of the two matters. The input b, a, b gives b, a.
    if (seen.insert(id).second) kept.push_back(std::move(id));
  }
  return kept;
}

// Opens ".brackmoor-cloud" in the project, making it when it is missing.
// Anything in its place but a real directory, a link above all, is refused.
CloudOutcome<common::os::UniqueFd> open_or_make_working_folder(int project_fd) {
  auto opened = local::open_relative(project_fd, kWorkingFolderName, local::RelativeOpen::Directory);
  if (!opened && opened.error().is_not_found()) {
    opened = local::open_relative(project_fd, kWorkingFolderName, local::RelativeOpen::NewDirectory);
    // Made by someone else meanwhile: the one there is opened as it is.
    if (!opened) opened = local::open_relative(project_fd, kWorkingFolderName, local::RelativeOpen::Directory);
  }
  // An entry of the wrong kind gets the error specific to the working folder; other failures pass
  // through as they are.
  if (!opened && opened.error().kind() == CloudErrorKind::LocalIdentityChanged) {
    return std::unexpected<CloudError>(CloudErrorKind::WorkingDirectoryLink);
  }
  return opened;
}

// The reference copy: the file named by the link id in "temporary".
CloudOutcome<void> place_reference_copy(const fs::path& temporary, const std::string& link_id, const std::string& bytes,
                                        StagedLocalCopy& copy) {
  // The file name is the link id and not the cloud name, so two files with the same name do not
  // collide in the temporary folder.
  copy.path = temporary / link_id;
  copy.working_copy = false;
  copy.armed = true;
  // The folder's identity is passed along so that the creation can be tied to the directory
  // examined here.
  auto folder = local::working_directory_identity(temporary);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto created = local::create_verified_file(copy.path, bytes, *folder);
  if (!created) return std::unexpected(std::move(created.error()));
  copy.identity = *created;
  return {};
}

// The working copy: ".brackmoor-cloud/<link id>/<local name>" below the
// canonical project folder, every folder on the way opened relative to the
// one above it and proven to be the one examined before; answers its path
// below the project ("/"-separated).
CloudOutcome<std::string> place_working_copy(const fs::path& project, const std::string& link_id,
                                             const std::string& name, const std::string& bytes, StagedLocalCopy& copy) {
  const fs::path cloud_folder = project / kWorkingFolderName;
  // Taken before anything is created, and compared again after the working folder is opened, to
  // notice a project folder replaced in between.
  auto project_identity = local::working_directory_identity(project);
  if (!project_identity) return std::unexpected(std::move(project_identity.error()));
  if (!project.is_absolute()) return std::unexpected<CloudError>(CloudErrorKind::WorkingDirectoryLink);

  local::FileIdentity folder_identity;
  {
    auto project_fd = local::open_real_directory(project);
    if (!project_fd) return std::unexpected<CloudError>(CloudErrorKind::WorkingDirectoryLink);
    auto folder_fd = open_or_make_working_folder(project_fd->get());
    if (!folder_fd) return std::unexpected(std::move(folder_fd.error()));
    auto identity = local::read_file_identity(folder_fd->get());
    if (!identity) return std::unexpected(std::move(identity.error()));
    // The descriptors close at the end of this block, so the identity is what carries over. The
    // next block opens the folder again by its path and uses this value to tell whether it is
    // still the same one.
    folder_identity = *identity;
  }
  if (auto same = local::verify_path_identity(project, *project_identity); !same) {
    return std::unexpected(std::move(same.error()));
  }

  const fs::path working_dir = cloud_folder / link_id;
  local::FileIdentity working_identity;
  {
    auto folder_fd = local::open_real_directory(cloud_folder);
    if (!folder_fd) return std::unexpected(std::move(folder_fd.error()));
    auto identity = local::read_file_identity(folder_fd->get());
    if (!identity) return std::unexpected(std::move(identity.error()));
    // Without this comparison, a folder exchanged between the two openings would receive the new
    // subfolder.
    if (!local::same_file_identity(folder_identity, *identity)) {
      return std::unexpected<CloudError>(CloudErrorKind::WorkingDirectoryLink);
    }
    // A new folder for each staged file: a name taken is refused.
    auto made = local::open_relative(folder_fd->get(), link_id, local::RelativeOpen::NewDirectory);
    if (!made) return std::unexpected(std::move(made.error()));
    auto made_identity = local::read_file_identity(made->get());
    if (!made_identity) return std::unexpected(std::move(made_identity.error()));
    working_identity = *made_identity;
  }

  // The name on disk comes from local_file_name and may differ from the cloud name. The same value
  // goes into both the path and the answer, because publishing later requires the two to match.
  const std::string local_name = local_file_name(name);
  copy.path = working_dir / local_name;
  copy.working_copy = true;
  copy.armed = true;
  auto created = local::create_verified_file(copy.path, bytes, working_identity);
  if (!created) return std::unexpected(std::move(created.error()));
  copy.identity = *created;
  // Checked after copy.identity is set, so when this fails the caller can still remove the file
  // just made.
  if (!local::lies_below(copy.path, project)) return std::unexpected<CloudError>(CloudErrorKind::WorkingCopyEscape);
  // For project /p, link ID and local name a.txt this gives ".brackmoor-cloud/ID/a.txt", which
  // joined to /p is the path of the copy.
  return std::string(kWorkingFolderName) + "/" + link_id + "/" + local_name;
}

// Where the staging of one file starts from.
struct OneFile {
  CloudEntry entry;
  // The references point into the frame of stage_cloud_files, which awaits each staging before
  // going on. A staging must not outlive that frame.
  const StageRequest& request;
  const std::string& connection_name;
  /// Edit only: the canonical project folder.
  const std::optional<fs::path>& project_folder;
};

// Stages one browsed file: downloaded, its local copy made, its link added.
// `copy` tells the caller what to undo when it fails.
Task<CloudOutcome<StagedFile>> stage_cloud_file(CloudStorage& storage, CloudServiceContext& context, OneFile file,
                                                std::shared_ptr<StagedLocalCopy> copy,
                                                const CancellationToken& cancel) {
  const StageRequest& request = file.request;
  CloudEntry entry = std::move(file.entry);
  // The lambda refers to entry and cancel in this frame, so the step has to be awaited here, while
  // both are alive.
  auto downloading = run_driver_step<DownloadedFile>(
      storage, context, request.connection_id, cancel,
      [&entry, &cancel](const CloudDriver& driver) { return driver.download_file(entry, cancel); });
  auto downloaded = co_await std::move(downloading);
  if (!downloaded) co_return std::unexpected(std::move(downloaded.error()));
  // Shared ownership lets the pool task keep the bytes alive by itself. The same holds for
  // base_hash and copy, which the task fills in.
  auto bytes = std::make_shared<std::string>(std::move(downloaded->content));
  const auto wipe = [&bytes] { common::crypto::wipe_string(*bytes); };
  if (bytes->size() > kMostUploadBytes) {
    wipe();
    co_return std::unexpected(CloudErrorKind::FileTooLarge);
  }

  // Chosen before the copy is placed, because it names the file or folder on disk as well as the
  // link and the attachment.
  const std::string link_id = common::text::new_uuid_v4();
  // Hashed on the pool with the copy's writing, not on the run time's thread.
  auto base_hash = std::make_shared<std::string>();
  const bool edit = request.mode == "edit";
  std::optional<std::string> working_path;
  if (edit) {
    // A native Google document has no file bytes of its own that an edited copy could be written
    // back over, so it can only be staged as a reference.
    if (is_native_google_document(entry.mime)) {
      wipe();
      co_return std::unexpected(CloudErrorKind::NativeDocumentEdit);
    }
    if (!file.project_folder) {
      wipe();
      co_return std::unexpected(CloudErrorKind::ForeignWorkingCopy);
    }
    auto placing = common::async::offload_unless_lost(
        context.pool(), [project = *file.project_folder, link_id, name = entry.name, bytes, copy, base_hash] {
          *base_hash = sha256_hex(*bytes);
          return place_working_copy(project, link_id, name, *bytes, *copy);
        });
    auto placed = co_await std::move(placing);
    // The bytes are wiped as soon as the placing is answered, whatever the outcome; the hash was
    // already taken on the pool.
    wipe();
    if (!placed) co_return std::unexpected(CloudErrorKind::Io);
    if (!*placed) co_return std::unexpected(std::move(placed->error()));
    working_path = std::move(**placed);
  } else {
    // Only checked: the bytes as downloaded are what the copy holds.
    if (auto text = reference_text(*bytes); !text) {
      wipe();
      co_return std::unexpected(std::move(text.error()));
    }
    auto placing = common::async::offload_unless_lost(
        context.pool(), [temporary = storage.paths().temporary, link_id, bytes, copy, base_hash] {
          *base_hash = sha256_hex(*bytes);
          return place_reference_copy(temporary, link_id, *bytes, *copy);
        });
    auto placed = co_await std::move(placing);
    wipe();
    if (!placed) co_return std::unexpected(CloudErrorKind::Io);
    if (!*placed) co_return std::unexpected(std::move(placed->error()));
  }

  CloudLink link;
  link.id = link_id;
  link.connection_id = request.connection_id;
  link.file = entry;
  link.working_path = working_path;
  link.chat_id = request.chat_id;
  link.project_id = request.project.project_id;
  link.project_path = request.project.project_folder;
  link.mode = request.mode;
  link.local_path = copy->path.string();
  // This is the content the first publication expects to find remotely. If the remote file hashes
  // to anything else by then, publishing is refused.
  link.base_hash = *base_hash;
  link.name = entry.name;
  link.at = timestamp_text();
  link.local_identity = copy->identity;
  {
    // The link is added only after its copy exists, so a saved link has had its file from the
    // start. The permit covers read, append and save, as another writer's change in between would
    // be overwritten.
    auto acquiring = storage.links_write_lock.acquire();
    const common::async::Permit writing = co_await std::move(acquiring);
    auto reading = read_cloud_links(storage);
    std::vector<CloudLink> links = co_await std::move(reading);
    links.push_back(std::move(link));
    auto saving = save_cloud_links(storage, context, std::move(links));
    if (auto saved = co_await std::move(saving); !saved) co_return std::unexpected(std::move(saved.error()));
  }
  // Set only once the link is saved. Until then a failure is undone through copy; from now on the
  // file belongs to its link and goes with the link rollback.
  copy->committed = true;

  StagedFile staged{.id = link_id,
                    .name = entry.name,
                    .chat_id = request.chat_id,
                    .connection_id = request.connection_id,
                    .mode = request.mode,
                    .working_path = working_path,
                    .content = std::nullopt};
  if (working_path) staged.content = working_copy_notice(*working_path, file.connection_name);
  co_return staged;
}

// Removes what a failed staging of one file left: its own file, when it
// made one (a failure of that removal is of no consequence here).
Task<void> remove_uncommitted_copy(CloudServiceContext& context, std::shared_ptr<StagedLocalCopy> copy) {
  // A failed download leaves the copy unarmed and there is nothing to remove. A failed save of the
  // links leaves it armed, with an identity but not committed, and the file is removed.
  if (copy->committed || !copy->armed || !copy->identity) co_return;
  auto removing = common::async::offload_unless_lost(context.pool(), [path = copy->path, identity = *copy->identity] {
    return local::remove_verified_file(path, identity);
  });
  co_await std::move(removing);
}

// The ids of the files staged so far.
std::vector<std::string> staged_ids(const std::vector<StagedFile>& staged) {
  std::vector<std::string> ids;
  ids.reserve(staged.size());
  for (const StagedFile& file : staged) ids.push_back(file.id);
  return ids;
}

// The attachment record of a staged file, checked: its JSON text.
Result<std::pair<bj::object, std::string>> attachment_record(const StagedFile& file) {
  bj::object record = staged_file_json(file);
  // The id becomes the key of the attachment record, so its form is checked before the engine gets
  // it.
  if (!common::text::is_hyphenated_uuid(file.id))
    return std::unexpected(CoreError::invalid("Invalid cloud attachment."));
  const bool owned = !file.chat_id.empty() && (file.mode == "edit" || file.mode == "reference");
  if (!owned) return std::unexpected(CoreError::invalid("Invalid cloud attachment ownership."));
  // Done before serializing, so that neither the stored text nor the record sent to the chat
  // carries content for a reference.
  if (file.mode == "reference") record.erase("content");
  std::string text = common::json::to_string(record);
  if (text.size() > kMostRecordBytes)
    return std::unexpected(CoreError::invalid("Cloud attachment metadata is too large."));
  return std::pair{std::move(record), std::move(text)};
}

// Writes each staged file's attachment record, in order; answers the records.
Task<Result<bj::array>> register_attachments(CloudServiceContext& context, const std::vector<StagedFile>& staged,
                                             std::vector<std::string>& written, const CancellationToken& scope) {
  const auto& writer = context.engine().write_attachment_record;
  bj::array records;
  for (const StagedFile& file : staged) {
    // Cancellation is tested three times per file: before the record is built, on the pool just
    // before writing, since the task may have waited there, and after the write.
    if (auto live = common::async::ensure_not_cancelled(scope); !live) co_return std::unexpected(live.error());
    auto record = attachment_record(file);
    if (!record) co_return std::unexpected(std::move(record.error()));
    if (!writer) co_return std::unexpected(CoreError::invalid("Attachment registration stopped."));
    auto writing = common::async::offload_unless_lost(
        context.pool(), [writer, scope, id = file.id, text = std::move(record->second)]() -> common::Status {
          if (auto live = common::async::ensure_not_cancelled(scope); !live) return live;
          return writer(id, text);
        });
    auto stored = co_await std::move(writing);
    if (!stored) co_return std::unexpected(CoreError::invalid("Attachment registration stopped."));
    if (!*stored) co_return std::unexpected(std::move(stored->error()));
    // Noted before the next cancellation check. If that check ends the loop, the record just
    // written is already in the list and will be removed with the others.
    written.push_back(file.id);
    if (auto live = common::async::ensure_not_cancelled(scope); !live) co_return std::unexpected(live.error());
    records.emplace_back(std::move(record->first));
  }
  co_return records;
}

// Undoes a staging that failed after its files were staged: the records
// written, then the links and their copies. The failure stays the answer.
Task<void> undo_registration(CloudStorage& storage, CloudServiceContext& context, const std::vector<StagedFile>& staged,
                             const std::vector<std::string>& written) {
  // The remover is optional. When the engine has none, the records stay, but the links and copies
  // are still rolled back. The result of each removal is ignored, so one failure does not keep the
  // rest from being undone.
  if (const auto& remover = context.engine().remove_attachment_record; remover) {
    for (const std::string& id : written) {
      auto removing = common::async::offload_unless_lost(context.pool(), [remover, id] { return remover(id); });
      co_await std::move(removing);
    }
  }
  auto rolling = roll_back_staged_links(storage, context, staged_ids(staged));
  co_await std::move(rolling);
}

// Steps 9 to 12 of a staging: the working copies known, the chat saved.
Task<common::Status> settle_staging(CloudStorage& storage, CloudServiceContext& context, const std::string& chat_id) {
  if (!storage.unlocked()) co_return std::unexpected(cloud_error_text(CloudErrorKind::AppLocked));
  auto reading = read_cloud_links(storage);
  const std::vector<CloudLink> links = co_await std::move(reading);
  // The map is built from the links as they now stand and replaces the old one whole, before the
  // chat is saved.
  context.replace_working_copies(working_copy_map(links));
  const auto& engine = context.engine();
  // The hooks are tested for being set before any is called, since calling an empty std::function
  // throws.
  if (!engine.core_available || !engine.core_available() || !engine.save_after_stage) {
    co_return std::unexpected(CoreError::invalid("The application core is not available."));
  }
  auto saving = engine.save_after_stage(chat_id);
  co_return co_await std::move(saving);
}

}  // namespace

std::string working_copy_notice(std::string_view working_path, std::string_view connection_name) {
  return "Editable cloud working copy: " + std::string(working_path) +
         ". Edit this local file using project tools. The user publishes it explicitly to " +
         std::string(connection_name) + ".";
}

// Two tokens are in play: cancel governs the downloads and the staging of each file, while scope
// governs the writing of the attachment records.
Task<Result<bj::value>> stage_cloud_files(CloudStorage& storage, CloudServiceContext& context, StageRequest request,
                                          CancellationToken cancel, CancellationToken scope) {
  if (!storage.unlocked()) co_return std::unexpected(cloud_error_text(CloudErrorKind::AppLocked));
  if (request.mode != "edit" && request.mode != "reference") {
    co_return std::unexpected(cloud_error_text(CloudErrorKind::ModeRequired));
  }
  request.file_ids = distinct_in_order(std::move(request.file_ids));
  if (request.file_ids.empty() || request.file_ids.size() > kMostDistinctFiles) {
    co_return std::unexpected(cloud_error_text(CloudErrorKind::SelectionCount));
  }
  std::vector<CloudEntry> entries;
  entries.reserve(request.file_ids.size());
  // All ids are resolved before the first download, so one unknown id or folder fails the request
  // with nothing to undo.
  for (const std::string& id : request.file_ids) {
    auto entry = find_browsed_file(storage, request.connection_id, id);
    if (!entry) co_return std::unexpected(cloud_error_text(entry.error()));
    entries.push_back(std::move(*entry));
  }
  std::optional<fs::path> project_folder;
  if (request.mode == "edit") {
    // Resolving the folder touches the disk and so runs on the pool. It is done once, and every
    // file of the request is placed below the same canonical folder.
    auto resolving = common::async::offload_unless_lost(
        context.pool(),
        [folder = fs::path(request.project.project_folder)] { return local::canonical_folder(folder); });
    auto resolved = co_await std::move(resolving);
    if (!resolved) co_return std::unexpected(cloud_error_text(CloudErrorKind::ForeignWorkingCopy));
    if (!*resolved) co_return std::unexpected(cloud_error_text(resolved->error()));
    project_folder = std::move(**resolved);
  }
  auto finding = find_cloud_connection(storage, request.connection_id);
  auto connection = co_await std::move(finding);
  if (!connection) co_return std::unexpected(cloud_error_text(connection.error()));

  std::vector<StagedFile> staged;
  for (CloudEntry& entry : entries) {
    // Tested between files. The files staged so far are undone first, and if that fails, its error
    // is the answer instead of Cancelled.
    if (cancel.is_cancelled()) {
      auto rolling = roll_back_staged_links(storage, context, staged_ids(staged));
      if (auto rolled = co_await std::move(rolling); !rolled)
        co_return std::unexpected(cloud_error_text(rolled.error()));
      co_return std::unexpected(cloud_error_text(CloudErrorKind::Cancelled));
    }
    // Each file gets its own record of what to undo, so a failure never touches an earlier file
    // through it.
    auto copy = std::make_shared<StagedLocalCopy>();
    auto staging = stage_cloud_file(storage, context,
                                    OneFile{.entry = std::move(entry),
                                            .request = request,
                                            .connection_name = connection->name,
                                            .project_folder = project_folder},
                                    copy, cancel);
    auto one = co_await std::move(staging);
    if (one) {
      staged.push_back(std::move(*one));
      continue;
    }
    // The failed file has no saved link, so the link rollback cannot find it and it is removed
    // separately. If the third of three files fails, its copy goes here and the first two go with
    // their links.
    co_await remove_uncommitted_copy(context, copy);
    auto rolling = roll_back_staged_links(storage, context, staged_ids(staged));
    if (auto rolled = co_await std::move(rolling); !rolled) co_return std::unexpected(cloud_error_text(rolled.error()));
    co_return std::unexpected(cloud_error_text(one.error()));
  }

  // From here a failure undoes the whole staging too, so that no link, copy
  // or record is left that the chat never got.
  std::vector<std::string> written;
  // written is filled as the records are stored and keeps its ids when the call fails halfway,
  // which is what the undoing needs.
  auto registering = register_attachments(context, staged, written, scope);
  auto records = co_await std::move(registering);
  common::Status settled;
  if (records) {
    auto settling = settle_staging(storage, context, request.chat_id);
    settled = co_await std::move(settling);
  } else {
    settled = std::unexpected(std::move(records.error()));
  }
  if (!settled) {
    co_await undo_registration(storage, context, staged, written);
    // Settling may already have announced working copies whose links are now gone. Reading the
    // links again and replacing the map takes them out.
    auto reading = read_cloud_links(storage);
    context.replace_working_copies(working_copy_map(co_await std::move(reading)));
    co_return std::unexpected(std::move(settled.error()));
  }

  // The chat is saved by now. An error from here on is only reported, and the links, copies and
  // records stay.
  const auto& state = context.engine().front_end_state;
  if (!state) co_return std::unexpected(CoreError::invalid("The application core is not available."));
  auto asking = state();
  auto front = co_await std::move(asking);
  if (!front) co_return std::unexpected(std::move(front.error()));
  bj::object reply;
  reply.emplace("records", std::move(*records));
  reply.emplace("state", std::move(*front));
  co_return bj::value(std::move(reply));
}

}  // namespace brackmoor::cloud
