/*
 * Sends local files into one folder of a cloud connection, one after another, and answers with one
 * JSON line per file. upload_to_cloud lists the destination, asks the desktop for paths, checks
 * the answer and passes the paths to upload_cloud_files, which checks the lock, the connection and
 * the folder, lists that folder once and runs upload_one_file for each path. Blocking file access
 * goes to the context's pool, while listing and sending go through run_driver_step. A failure
 * inside upload_one_file becomes a line of the result; a failure outside it ends the request.
 */
#include "cloud/lifecycle/upload_handlers.h"

#include "cloud/lifecycle/cloud_request.h"
#include "cloud/lifecycle/cloud_service_context.h"
#include "cloud/lifecycle/cloud_storage.h"
#include "cloud/lifecycle/connection_handlers.h"
#include "cloud/lifecycle/driver_step.h"
#include "cloud/local/checked_file.h"
#include "cloud/local/file_identity.h"
#include "cloud/records/content_checks.h"
#include "cloud/store/connection_views.h"
#include "common/async/offload.h"
#include "common/async/run_until_cancelled.h"
#include "common/crypto/crypto.h"

#include <boost/json/object.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <utility>

namespace brackmoor::cloud {

namespace bj = boost::json;
namespace fs = std::filesystem;
using common::CoreError;
using common::Result;
using common::async::CancellationToken;
using common::async::Task;

namespace {

// What a local file is once it was read and checked: its name and bytes.
struct CheckedUpload {
  std::string name;
  std::string content;
  // Taken before the content is read, and compared again both after the read and right before the
  // send, so that one value ties all three moments to the same file.
  local::FileIdentity identity;
};

// The file's checks and read, blocking. A file that grew past the limit
// while it was read is too large as well.
CloudOutcome<CheckedUpload> read_upload_source(const fs::path& path) {
  struct stat st {};
  // lstat examines the path's last component itself, so a symbolic link shows up as a link in the
  // next check instead of as the file it points to.
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(CloudErrorKind::Io);
  // Only folders and links are named here. Another special file, such as a FIFO, passes this line
  // and is refused by open_regular_file below, with PublishSourceInvalid because no identity is
  // expected yet.
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return std::unexpected(CloudErrorKind::NotRegularFile);
  // An early refusal before anything is opened: 26,214,400 bytes pass and 26,214,401 do not. The
  // size can still change afterwards, so read_verified_file gets the same limit.
  if (static_cast<std::uint64_t>(st.st_size) > kMostUploadBytes) return std::unexpected(CloudErrorKind::FileTooLarge);
  std::optional<std::string> name = file_name_text(path);
  if (!name) return std::unexpected(CloudErrorKind::InvalidUploadName);
  if (auto valid = check_upload_file_name(*name); !valid) return std::unexpected(std::move(valid.error()));
  // The first opening expects no identity, as there is none to compare with. It only serves to
  // learn the identity; the descriptor is then closed, and read_verified_file opens the path anew
  // and must find that same identity.
  auto opened = local::open_regular_file(path, std::nullopt);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto identity = local::read_file_identity(opened->get());
  opened->reset();
  if (!identity) return std::unexpected(std::move(identity.error()));
  auto content = local::read_verified_file(path, kMostUploadBytes, *identity);
  if (!content) {
    // PublishSourceInvalid stands for several refusals in read_verified_file. With an identity
    // expected, a file that is no longer regular gives LocalIdentityChanged, and the path was
    // already split by the opening above, so what remains here is the size limit.
    if (content.error().kind() == CloudErrorKind::PublishSourceInvalid) {
      return std::unexpected(CloudErrorKind::FileTooLarge);
    }
    return std::unexpected(std::move(content.error()));
  }
  CheckedUpload checked{.name = std::move(*name), .content = std::move(*content), .identity = *identity};
  // From here on the bytes are in memory, so each refusal below wipes them before the string is
  // released.
  const auto wipe = [&checked] { common::crypto::wipe_string(checked.content); };
  if (auto same = local::check_local_file_unchanged(path, *identity); !same) {
    wipe();
    return std::unexpected(std::move(same.error()));
  }
  if (auto valid = check_upload_file_name(checked.name); !valid) {
    wipe();
    return std::unexpected(std::move(valid.error()));
  }
  return checked;
}

// Builds one line of the answer, such as {"name": "a.txt", "uploaded": true}. The "error" key
// exists only when the outcome failed, so a reader has to test for it.
bj::object upload_result(std::string name, const CloudOutcome<void>& outcome) {
  bj::object result;
  result.emplace("name", std::move(name));
  result.emplace("uploaded", outcome.has_value());
  if (!outcome) result.emplace("error", fmt_cloud_error(outcome.error()));
  return result;
}

// One file: read and checked on the pool, refused when the folder's
// listing holds its name, checked once more right before it is sent.
Task<CloudOutcome<std::string>> upload_one_file(CloudStorage& storage, CloudServiceContext& context,
                                                const std::string& id, const std::string& folder,
                                                const std::vector<CloudEntry>& listed, const fs::path& path,
                                                const CancellationToken& cancel) {
  // The path is captured by value, so the job on the pool works on its own copy and does not
  // depend on this coroutine's parameters.
  auto reading = common::async::offload_unless_lost(context.pool(), [path] { return read_upload_source(path); });
  auto read = co_await std::move(reading);
  // Two results are nested: the outer one fails when the pool gave no answer, which is reported as
  // Io, and the inner one carries the refusal of read_upload_source.
  if (!read) co_return std::unexpected(CloudErrorKind::Io);
  if (!*read) co_return std::unexpected(std::move(read->error()));
  CheckedUpload checked = std::move(**read);
  // Only names are compared, against the listing made before the first file. The content is
  // already in memory at this point, hence the wipe before the refusal.
  if (std::ranges::any_of(listed, [&](const CloudEntry& entry) { return entry.name == checked.name; })) {
    common::crypto::wipe_string(checked.content);
    co_return std::unexpected(CloudErrorKind::NameExists);
  }
  // Still the file that was read, right before its bytes go.
  auto rechecking = common::async::offload_unless_lost(context.pool(), [path, identity = checked.identity] {
    return local::check_local_file_unchanged(path, identity);
  });
  auto still = co_await std::move(rechecking);
  // The inner result is only looked at when the outer one holds a value. A lost job is Io, while a
  // changed file keeps its own error.
  if (!still || !*still) {
    common::crypto::wipe_string(checked.content);
    co_return std::unexpected(still ? std::move(still->error()) : CloudError(CloudErrorKind::Io));
  }
  std::string name = checked.name;
  // The lambda refers to locals and parameters of this coroutine. They stay alive because the send
  // is awaited here, before the frame can end.
  auto sending = run_driver_step<bj::object>(
      storage, context, id, cancel, [&folder, &checked, &cancel](const CloudDriver& driver) {
        return driver.create_file(folder, checked.name, std::move(checked.content), cancel);
      });
  auto sent = co_await std::move(sending);
  common::crypto::wipe_string(checked.content);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return name;
}

}  // namespace

// The checks run from cheap to costly: lock, count, saved connection, folder, and only then the
// remote listing. The parameters are taken by value because the coroutine uses them after its
// suspensions, when the caller's objects may be gone.
Task<CloudOutcome<bj::array>> upload_cloud_files(CloudStorage& storage, CloudServiceContext& context, std::string id,
                                                 std::string folder, std::vector<fs::path> paths,
                                                 CancellationToken cancel) {
  if (!storage.unlocked()) co_return std::unexpected(CloudErrorKind::AppLocked);
  // An empty selection is refused here, which also covers a dialog answer with an empty
  // "filePaths", since upload_to_cloud only checks the upper bound.
  if (paths.empty() || paths.size() > kMostSelectedFiles) co_return std::unexpected(CloudErrorKind::SelectionCount);
  auto connection = co_await find_cloud_connection(storage, id);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  // The connection's own root is accepted as it stands; another folder must be known to the caches
  // as openable for this same connection id.
  if (folder != effective_root(*connection) && !storage.caches().folder_openable(id, folder)) {
    co_return std::unexpected(CloudErrorKind::FolderFromOtherConnection);
  }
  auto listing = run_driver_step<std::vector<CloudEntry>>(
      storage, context, id, cancel,
      [&folder, &cancel](const CloudDriver& driver) { return driver.list_entries(folder, cancel); });
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(std::move(listed.error()));

  bj::array results;
  results.reserve(paths.size());
  for (const fs::path& path : paths) {
    // Checked before each file. A cancel seen here ends the request with an error, so the lines
    // gathered so far are not returned, while files already sent are not taken back.
    if (cancel.is_cancelled()) co_return std::unexpected(CloudErrorKind::Cancelled);
    auto uploading = upload_one_file(storage, context, id, folder, *listed, path, cancel);
    auto uploaded = co_await std::move(uploading);
    if (uploaded) {
      results.emplace_back(upload_result(std::move(*uploaded), {}));
    } else {
      // A failed upload returns no name, so it is taken from the path again; a path without a
      // usable name gives a line with an empty "name".
      results.emplace_back(
          upload_result(file_name_text(path).value_or(""), std::unexpected(std::move(uploaded.error()))));
    }
  }
  co_return results;
}

// Two tokens with different roles: `scope` goes to the dialog and to the check that the request is
// still open, while `cancel` goes to the listing and the uploads.
Task<Result<bj::value>> upload_to_cloud(CloudStorage& storage, CloudServiceContext& context, std::string id,
                                        std::optional<std::string> folder, CancellationToken cancel,
                                        CancellationToken scope) {
  auto listing = list_cloud_folder(storage, context, id, std::move(folder), cancel);
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  const bj::object* reply = listed->if_object();
  const bj::value* listed_folder = reply ? reply->if_contains("folder") : nullptr;
  if (!listed_folder || !listed_folder->is_string()) {
    co_return std::unexpected(CoreError::invalid("Invalid cloud folder result."));
  }
  // The destination comes from the reply and not from the argument, which is optional and has been
  // moved away by now. It is copied out because listed_folder points into the reply.
  std::string destination(listed_folder->get_string());

  const auto& engine = context.engine();
  if (!engine.open_file_dialog) co_return std::unexpected(CoreError::service("Native desktop host disconnected."));
  bj::object dialog;
  dialog.emplace("title", kUploadDialogTitle);
  dialog.emplace("properties", bj::array{"openFile", "multiSelections"});
  auto asking = engine.open_file_dialog(std::move(dialog), scope);
  auto answer = co_await std::move(asking);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // The dialog may stay open for a long time, so both the request and the cancel token are checked
  // again before its answer is used.
  if (auto open = context.ensure_request_open(scope); !open) co_return std::unexpected(std::move(open.error()));
  if (cancel.is_cancelled()) co_return std::unexpected(CoreError::cancelled("Cloud upload cancelled."));

  const bj::object* chosen = answer->if_object();
  const bj::value* canceled = chosen ? chosen->if_contains("canceled") : nullptr;
  // Only a boolean true counts as cancelled and gives an empty array. With "canceled" absent or of
  // another type, the code goes on and requires "filePaths".
  if (canceled && canceled->is_bool() && canceled->get_bool()) co_return bj::value(bj::array());
  const bj::value* file_paths = chosen ? chosen->if_contains("filePaths") : nullptr;
  if (!file_paths || !file_paths->is_array() || file_paths->get_array().size() > kMostDialogFiles) {
    co_return std::unexpected(CoreError::invalid("Select up to twenty files."));
  }
  std::vector<fs::path> paths;
  for (const bj::value& path : file_paths->get_array()) {
    // One bad entry refuses the whole selection before any file is read: "/home/a.txt" is
    // accepted, "a.txt" or a number is not.
    if (!path.is_string() || !path.get_string().starts_with("/")) {
      co_return std::unexpected(CoreError::invalid("Invalid file chooser result."));
    }
    paths.emplace_back(std::string(path.get_string()));
  }
  auto uploading =
      upload_cloud_files(storage, context, std::move(id), std::move(destination), std::move(paths), std::move(cancel));
  auto uploaded = co_await std::move(uploading);
  if (!uploaded) co_return std::unexpected(cloud_error_text(uploaded.error()));
  co_return bj::value(std::move(*uploaded));
}

}  // namespace brackmoor::cloud
