/*
 * Exercises the staging of remote files into a project and the publishing of edited copies back,
 * against a remote folder held in memory. The fixture joins a storage and a service context to
 * drivers that share that one folder, and supplies lambdas for the lock, the record writes and the
 * chat save, so a test can make a chosen step fail. A test puts files in the folder, calls browse
 * so that their ids may be picked, stages them, and then compares links, records, files on disk
 * and remote content. Hooks that run as a download or replace begins let a test change something
 * in the middle of an operation.
 */
#include "cloud/lifecycle/cloud_service_context.h"
#include "cloud/lifecycle/cloud_storage.h"
#include "cloud/lifecycle/link_records.h"
#include "cloud/lifecycle/publish_handlers.h"
#include "cloud/lifecycle/stage_handlers.h"
#include "cloud/local/cloud_folder.h"
#include "cloud/local/local_steps.h"
#include "cloud/store/cloud_store.h"
#include "common/async/tests/support/async_test_support.h"
#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "common/os/tests/temp_dir.h"

#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace brackmoor::cloud {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using common::Result;
using common::async::CancellationToken;
using common::async::Task;
using common::os::testing::TempDir;

// The expected record text in StagesReferencesAndEditsInRequestOrder spells out this value and the
// next one literally, so changing either constant means changing that text too.
constexpr const char* kStagingChat = "chat-1";
constexpr const char* kStagingConnection = "c-lab";

// Seals nothing: the connections file holds the plain text.
class PlainProtection final : public CredentialProtection {
 public:
  bool is_available() const override { return true; }
  // The label says OS-protected although protect and unprotect below copy the bytes unchanged.
  // Code that looks at the label sees a protected store, while a round trip gives back exactly
  // what went in.
  std::string_view storage_label() const override { return kOsProtectedLabel; }
  std::expected<std::vector<std::uint8_t>, CloudError> protect(std::span<const std::uint8_t> plaintext) const override {
    return std::vector<std::uint8_t>(plaintext.begin(), plaintext.end());
  }
  std::expected<std::string, CloudError> unprotect(std::span<const std::uint8_t> stored) const override {
    return std::string(stored.begin(), stored.end());
  }
};

// A remote folder "/" the driver serves: each file's entry and content. A
// replace only goes over the revision it names; every revision is new.
struct RemoteFolder {
  // Keyed by entry id, which is "/" plus the name. Being a map it iterates in id order, so a
  // listing gives "/a.txt" before "/b.txt" however the files were put.
  std::map<std::string, std::pair<CloudEntry, std::string>> files;
  // Ids whose download answers RemoteUnavailable although the file is still listed, which lets a
  // request pass the picking step and fail later.
  std::set<std::string> failing_downloads;
  // Counts downloads as they begin, failed ones included, so a test can tell a refusal made before
  // any fetch from one made after it.
  int downloads = 0;
  // Counts attempts, not successes: a replace refused for its revision has already been added.
  int replaces = 0;
  // Goes up on every put and overwrite and is never reused. The first file gets revision "100",
  // the next write "101", even when the content written is the same as before.
  int next_revision = 100;
  /// Run as a download or replace begins, with the entry's id.
  std::function<void(const std::string&)> on_download;
  // Runs before the revision is compared and before the new content is stored, so what it does
  // happens while the upload is under way.
  std::function<void(const std::string&)> on_replace;

  // Adds a file directly under "/", or replaces one of the same name with a fresh revision. The
  // size is taken from the content before the content is moved into the map.
  void put(const std::string& name, std::string content, std::string mime = "") {
    CloudEntry entry;
    entry.id = "/" + name;
    entry.name = name;
    entry.size = content.size();
    entry.revision = std::to_string(next_revision++);
    entry.mime = std::move(mime);
    entry.parent = "/";
    files[entry.id] = {entry, std::move(content)};
  }
  // Someone else's write: new content, new revision.
  void overwrite(const std::string& id, std::string content) {
    // Binds by reference, so the assignments below change the stored pair. The id must exist
    // already, since at() throws for an unknown one.
    auto& [entry, stored] = files.at(id);
    stored = std::move(content);
    entry.size = stored.size();
    entry.revision = std::to_string(next_revision++);
  }
};

// The driver methods are const, yet they change counters and files: only the pointer is const
// here, not the folder it points to.
class FolderDriver final : public CloudDriver {
 public:
  explicit FolderDriver(std::shared_ptr<RemoteFolder> remote) : remote_(std::move(remote)) {}

  Task<std::expected<void, CloudError>> test_connection(CancellationToken) const override {
    co_return std::expected<void, CloudError>{};
  }
  Task<std::expected<std::vector<CloudEntry>, CloudError>> list_entries(std::string folder,
                                                                        CancellationToken) const override {
    std::vector<CloudEntry> entries;
    for (const auto& [id, file] : remote_->files) {
      // Matches the parent exactly, so just the direct children of the folder are returned.
      if (file.first.parent == folder) entries.push_back(file.first);
    }
    co_return entries;
  }
  Task<std::expected<DownloadedFile, CloudError>> download_file(CloudEntry entry, CancellationToken) const override {
    ++remote_->downloads;
    // The hook runs before the lookup, so a file it overwrites is downloaded with the new content
    // and the new revision.
    if (remote_->on_download) remote_->on_download(entry.id);
    const auto found = remote_->files.find(entry.id);
    if (found == remote_->files.end() || remote_->failing_downloads.contains(entry.id)) {
      co_return std::unexpected(CloudErrorKind::RemoteUnavailable);
    }
    // Content and revision come from the same stored pair, so they describe one state of the file.
    co_return DownloadedFile{.content = found->second.second, .revision = found->second.first.revision};
  }
  Task<std::expected<void, CloudError>> delete_file(CloudEntry entry, CancellationToken) const override {
    // Erasing an id that is not there does nothing, and the call still reports success.
    remote_->files.erase(entry.id);
    co_return std::expected<void, CloudError>{};
  }
  Task<std::expected<bj::object, CloudError>> create_file(std::string, std::string, std::string,
                                                          CancellationToken) const override {
    // Creation is refused outright, so an operation that made a new remote file instead of
    // replacing the listed one would fail its test.
    co_return std::unexpected(CloudErrorKind::ProtocolFailed);
  }
  Task<std::expected<bj::object, CloudError>> replace_file(CloudEntry entry, std::string content,
                                                           CancellationToken) const override {
    ++remote_->replaces;
    if (remote_->on_replace) remote_->on_replace(entry.id);
    const auto found = remote_->files.find(entry.id);
    if (found == remote_->files.end()) co_return std::unexpected(CloudErrorKind::RemoteUnavailable);
    // The conditional write. If the caller holds revision "100" and an overwrite has moved the
    // file to "101", the answer is RemoteChanged and the stored content stays. Because the hook
    // above runs first, a change it makes is caught here as well.
    if (found->second.first.revision != entry.revision) co_return std::unexpected(CloudErrorKind::RemoteChanged);
    remote_->overwrite(entry.id, std::move(content));
    // The reply carries no revision, so a caller that needs the new one has to get it another way,
    // for example by listing again.
    co_return bj::object();
  }

 private:
  std::shared_ptr<RemoteFolder> remote_;
};

class FolderDrivers final : public CloudDriverFactory {
 public:
  explicit FolderDrivers(std::shared_ptr<RemoteFolder> remote) : remote_(std::move(remote)) {}
  // Ignores the configuration and opens no connection. Each call makes a new driver over the same
  // folder, so files, counters and hooks are shared whichever driver is used.
  std::expected<std::shared_ptr<const CloudDriver>, CloudError> create_driver(CloudConfig) const override {
    return std::make_shared<FolderDriver>(remote_);
  }

 private:
  std::shared_ptr<RemoteFolder> remote_;
};

// Reads in binary so that bytes compare exactly. A file that cannot be opened gives an empty
// string, not an error.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class StagePublishTest : public common::async::testing::AsyncTest {
 protected:
  // Prepares the folders first, then the context with its callbacks, then the storage, and last
  // saves the one connection through that storage. The callbacks capture the fixture and read its
  // fields when called, so a test changes behaviour by setting a field, with nothing to rebuild.
  StagePublishTest() {
    fs::create_directories(project);
    paths = local::CloudFolderPaths::from_data_folder(data);
    EXPECT_TRUE(local::ensure_cloud_folder(paths).has_value());
    CloudServiceContext::Engine engine;
    engine.app_locked = [this] { return locked; };
    engine.drivers = std::make_shared<FolderDrivers>(remote);
    engine.core_available = [] { return true; };
    // This fixed value is what a successful staging reply must carry as its "state".
    engine.front_end_state = []() -> Task<Result<bj::value>> { co_return bj::value(bj::object{{"chats", 1}}); };
    engine.write_attachment_record = [this](const std::string& id, std::string_view text) -> common::Status {
      // Fails the write that would bring the map to failing_record entries. With the value 2 and
      // an empty map, the first write sees 0 + 1 and passes, the second sees 1 + 1 and fails. The
      // default 0 cannot match, as the sum is at least 1.
      if (records.size() + 1 == failing_record) return std::unexpected(common::CoreError::storage("disk full"));
      records[id] = std::string(text);
      return {};
    };
    engine.remove_attachment_record = [this](const std::string& id) -> common::Status {
      records.erase(id);
      return {};
    };
    engine.save_after_stage = [this](std::string chat) -> Task<common::Status> {
      // Noted before the failure is returned, so a save that fails is in the list too.
      saves.push_back(std::move(chat));
      if (save_failure) co_return std::unexpected(*save_failure);
      co_return common::Status{};
    };
    context = std::make_shared<CloudServiceContext>(
        data, runtime.blocking_pool(), std::move(engine),
        [](std::shared_ptr<CloudServiceContext>) -> Task<Result<std::shared_ptr<CloudStorage>>> {
          // The tests pass their own storage to the stage and publish calls, so the callback that
          // would supply one just answers with an error.
          co_return std::unexpected(common::CoreError::invalid("not opened here"));
        });
    storage = std::make_shared<CloudStorage>(
        paths, std::make_shared<PlainProtection>(), [this] { return !locked; }, std::vector<CloudLink>{}, std::nullopt);
    CloudConfig lab;
    lab.id = kStagingConnection;
    lab.type = CloudKind::Sftp;
    // The notice in an Edit record names the connection, so the expected text in the first test
    // ends with this name.
    lab.name = "Lab";
    lab.root = "/";
    lab.host = "127.0.0.1";
    lab.username = "tester";
    lab.password = "pw";
    lab.port = 22;
    lab.fingerprint = "SHA256:x";
    EXPECT_TRUE(run(save_cloud_connections(storage->connections(), {lab})).has_value());
  }

  // Lists the remote folder as the browser does, so its files may be picked.
  void browse() {
    std::vector<CloudEntry> entries;
    for (const auto& [id, file] : remote->files) entries.push_back(file.first);
    // Staging accepts only ids from a recorded listing. The listing is a snapshot: a file put
    // after this call needs another browse before it can be staged.
    storage->caches().record_listing(kStagingConnection, "/", std::move(entries));
  }

  Result<bj::value> stage(std::string mode, std::vector<std::string> ids, CancellationToken cancel = {}) {
    StageRequest request{.mode = std::move(mode),
                         .connection_id = kStagingConnection,
                         .file_ids = std::move(ids),
                         .chat_id = kStagingChat,
                         .project = scope()};
    // The first token is the one a test may cancel; the second is fresh and stays uncancelled.
    return run(stage_cloud_files(*storage, *context, std::move(request), std::move(cancel), CancellationToken()));
  }
  // The reply's display text, or "ok".
  std::string staged(std::string mode, std::vector<std::string> ids) {
    auto reply = stage(std::move(mode), std::move(ids));
    return reply ? "ok" : reply.error().display();
  }
  std::string publish(const std::string& link_id, CancellationToken cancel = {}) {
    auto reply = run(publish_cloud_edit(*storage, *context, link_id, kStagingChat, scope(), std::move(cancel)));
    return reply ? "ok " + bj::serialize(*reply) : reply.error().display();
  }

  ChatProjectScope scope() const {
    return {.project_id = "p1", .project_name = "P", .project_folder = project.string(), .access = "workspace"};
  }
  // Read through the storage on every call, so a test sees what was kept and not a copy from
  // before the operation.
  std::vector<CloudLink> links() { return run(read_cloud_links(*storage)); }
  // What is left under the project's working folder, as relative paths of files.
  std::vector<std::string> working_files() {
    std::vector<std::string> found;
    // Iterating over a missing folder would throw, and the folder is missing until something has
    // been staged for Edit.
    if (!fs::exists(project / ".brackmoor-cloud")) return found;
    for (const auto& item : fs::recursive_directory_iterator(project / ".brackmoor-cloud")) {
      // Directories are skipped, so an empty folder does not count. The iteration order is
      // unspecified, which is why the tests compare sizes or emptiness and not the list itself.
      if (!item.is_directory()) found.push_back(fs::relative(item.path(), project).string());
    }
    return found;
  }
  // Stages `name` for Edit and gives its link.
  CloudLink staged_edit(const std::string& name) {
    browse();
    auto reply = stage("edit", {"/" + name});
    // A non-fatal check, because the fatal ASSERT macros need a function that returns void.
    EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error().display());
    // Relies on a new link being appended after the existing ones.
    return links().back();
  }

  // Declared before data and project because their initialisers call root.path(), and members are
  // initialised in declaration order.
  TempDir root;
  fs::path data = root.path() / "data";
  fs::path project = root.path() / "project";
  local::CloudFolderPaths paths;
  std::shared_ptr<RemoteFolder> remote = std::make_shared<RemoteFolder>();
  std::shared_ptr<CloudServiceContext> context;
  std::shared_ptr<CloudStorage> storage;
  // Read by both the context's app_locked and the storage's own check, so one assignment locks
  // both.
  bool locked = false;
  std::map<std::string, std::string> records;
  // Which record write is to fail, counted by the size the map would reach; 0 lets them all
  // through.
  std::size_t failing_record = 0;
  std::vector<std::string> saves;
  std::optional<common::CoreError> save_failure;
};

// A Reference keeps a private copy in "temporary" and a record without
// content; an Edit gets its working copy below the project, a record with
// the notice, and its place in the working-copy map. Repeated ids count
// once, in the order they first came.
TEST_F(StagePublishTest, StagesReferencesAndEditsInRequestOrder) {
  remote->put("b.txt", "bee");
  remote->put("a.txt", "ay");
  browse();
  // The order b, a differs from the folder's own order a, b, so following the listing would be
  // noticed. The repeated b must add nothing, which leaves two records.
  auto reply = stage("reference", {"/b.txt", "/a.txt", "/b.txt"});
  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  const bj::array& records_made = reply->at("records").as_array();
  ASSERT_EQ(records_made.size(), 2u);
  EXPECT_EQ(reply->at("state"), (bj::object{{"chats", 1}}));
  const std::vector<CloudLink> made = links();
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0].name, "b.txt");
  EXPECT_EQ(made[1].name, "a.txt");
  for (std::size_t n = 0; n < 2; ++n) {
    const CloudLink& link = made[n];
    const std::string expected = R"({"id":")" + link.id + R"(","kind":"file","name":")" + link.name +
                                 R"(","chatId":"chat-1","cloud":{"connectionId":"c-lab","linkId":")" + link.id +
                                 R"(","mode":"reference"},"readOnly":true})";
    // Compared as serialized text, so the order of the keys matters as well as their values.
    EXPECT_EQ(bj::serialize(records_made[n]), expected);
    EXPECT_EQ(records.at(link.id), expected) << "the stored record is the reply's";
    // The private copy is named by the link id and not by the file name, so two references to
    // files of the same name cannot collide.
    EXPECT_EQ(link.local_path, (paths.temporary / link.id).string());
    EXPECT_EQ(file_text(link.local_path), remote->files.at(link.file.id).second);
    EXPECT_EQ(link.base_hash, common::crypto::sha256_hex(remote->files.at(link.file.id).second));
    EXPECT_TRUE(link.local_identity.has_value());
    EXPECT_FALSE(link.working_path.has_value());
    EXPECT_EQ(link.project_path, project.string());
  }
  // One entry for two files: the chat is saved once per request, not once per file.
  EXPECT_EQ(saves, (std::vector<std::string>{kStagingChat}));

  const CloudLink edit = staged_edit("a.txt");
  const std::string working = ".brackmoor-cloud/" + edit.id + "/a.txt";
  ASSERT_EQ(edit.working_path, working);
  // The local path starts from the resolved project folder, while project_path above keeps the
  // folder as given. On a system whose temporary directory is reached through a link the two
  // differ.
  EXPECT_EQ(edit.local_path, (fs::canonical(project) / working).string());
  EXPECT_EQ(file_text(project / working), "ay");
  const auto record = common::json::parse(records.at(edit.id)).value();
  EXPECT_EQ(record.at("readOnly"), false);
  EXPECT_EQ(record.at("workingPath"), bj::value(working));
  EXPECT_EQ(record.at("content"), bj::value("Editable cloud working copy: " + working +
                                            ". Edit this local file using project tools. The user publishes it "
                                            "explicitly to Lab."));
  // The map is keyed by chat, project folder and relative path together, and leads back to the
  // link id.
  EXPECT_EQ(context->find_working_copy({kStagingChat, project.string(), working}), edit.id);
  // The same name twice in one request: two working folders, one per link.
  remote->put("twin", "1");
  browse();
  ASSERT_TRUE(stage("edit", {"/twin"}).has_value());
  ASSERT_TRUE(stage("edit", {"/twin"}).has_value());
  // The a.txt copy from the earlier edit is still there, so the two twin copies make three.
  EXPECT_EQ(working_files().size(), 3u);
}

// Each refusal leaves no link, copy or record behind.
TEST_F(StagePublishTest, RefusesWhatCannotBeStagedAndLeavesNothing) {
  // 25 * 1024 * 1024 is 26'214'400, so this file is one byte over the limit and edge.bin sits
  // exactly on it.
  remote->put("big.bin", std::string(26'214'401, 'b'));
  remote->put("edge.bin", std::string(26'214'400, 'e'));
  // The text limit counts in decimal: this is one byte over 2'000'000.
  remote->put("long.txt", std::string(2'000'001, 'l'));
  // The explicit length keeps the NUL inside the content; without it the string would end after
  // "a".
  remote->put("nul.txt", std::string("a\0b", 3));
  // A lone 0xE9 starts a three-byte UTF-8 sequence whose other two bytes are absent, so the text
  // is not valid UTF-8.
  remote->put("latin.txt", "caf\xe9");
  remote->put("doc", "text of a doc", "application/vnd.google-apps.document");
  // A type that is nothing but the common prefix must be treated like a full document type.
  remote->put("prefix", "text", "application/vnd.google-apps.");
  browse();
  storage->caches().record_listing("other", "/", {remote->files.at("/doc").first});
  CloudEntry folder;
  folder.id = "/sub";
  folder.name = "sub";
  folder.folder = true;
  storage->caches().record_listing(kStagingConnection, "/", {folder});
  browse();
  struct Case {
    const char* mode;
    std::vector<std::string> ids;
    const char* reply;
  };
  // Declared ahead of the table and kept alive beside it, because the table stores pointers into
  // this string.
  const std::string reference_limit =
      "Reference supports UTF-8 text up to 2 MB. Use Edit to download other file types (up to 25 MB).";
  // Ordered so that the first three rows are turned down by the mode or the listing. The other six
  // concern content, size or type and are refused after one download each, hence the 6 in the
  // count below.
  const Case cases[] = {
      {"Edit", {"/edge.bin"}, "Choose Reference or Edit."},
      {"edit", {"/never-listed"}, "Select a file from the current cloud browser."},
      {"edit", {"/sub"}, "Select a file from the current cloud browser."},
      {"edit", {"/big.bin"}, "Files must be at most 25 MB."},
      {"reference", {"/long.txt"}, reference_limit.c_str()},
      {"reference", {"/nul.txt"}, reference_limit.c_str()},
      {"reference", {"/latin.txt"}, "This file is not UTF-8 text. Use Edit for a local working copy."},
      {"edit", {"/doc"}, "Native Google documents can be referenced; export them first to edit as local files."},
      {"edit", {"/prefix"}, "Native Google documents can be referenced; export them first to edit as local files."},
  };
  const int downloads_before = remote->downloads;
  for (const Case& c : cases) {
    EXPECT_EQ(staged(c.mode, c.ids), c.reply) << c.mode << " " << c.ids[0];
  }
  EXPECT_EQ(remote->downloads, downloads_before + 6) << "the first three are refused before any download";
  EXPECT_TRUE(links().empty());
  EXPECT_TRUE(records.empty());
  EXPECT_TRUE(working_files().empty());
  // Checked besides the project folder because a reference's copy lives here and not in the
  // project.
  EXPECT_TRUE(fs::is_empty(paths.temporary));
  EXPECT_TRUE(saves.empty());

  // The positive cases matter: the same file that Edit refused passes as a reference, so the
  // refusal belongs to the mode and not to the file.
  EXPECT_EQ(staged("reference", {"/doc"}), "ok") << "a native document may be referenced";
  EXPECT_EQ(staged("edit", {"/edge.bin"}), "ok") << "exactly 25 MB";
  EXPECT_EQ(file_text(project / links().back().working_path.value()).size(), 26'214'400u);

  // A working folder that is a link elsewhere is never written through.
  fs::remove_all(project / ".brackmoor-cloud");
  fs::create_directories(root.path() / "elsewhere");
  fs::create_directory_symlink(root.path() / "elsewhere", project / ".brackmoor-cloud");
  EXPECT_EQ(staged("edit", {"/edge.bin"}), "The cloud working directory cannot be a symbolic link.");
  EXPECT_TRUE(fs::is_empty(root.path() / "elsewhere"));
  // Removes the link itself and leaves its target alone. The project is then deleted, so the last
  // refusal is about a project folder that is gone.
  fs::remove(project / ".brackmoor-cloud");
  fs::remove_all(project);
  EXPECT_EQ(staged("edit", {"/edge.bin"}), "This working copy belongs to another project or folder.");
  // The reference and the edit that succeeded above; the two refusals after them added no link.
  EXPECT_EQ(links().size(), 2u);
}

// All of a request or none: a failure of any file, a cancellation, a record
// that cannot be written or a chat that cannot be saved undoes every link,
// copy and record the request made.
TEST_F(StagePublishTest, AFailedStagingUndoesEveryFileOfTheRequest) {
  for (const char* name : {"1.txt", "2.txt", "3.txt", "4.txt"}) remote->put(name, std::string("content ") + name);
  browse();
  const std::string links_before = fs::exists(paths.links) ? file_text(paths.links) : "";
  // The third of four files fails, so two have been staged and must be undone, while one has not
  // been reached.
  remote->failing_downloads = {"/3.txt"};
  EXPECT_EQ(staged("edit", {"/1.txt", "/2.txt", "/3.txt", "/4.txt"}),
            "The remote file is unavailable or a symbolic link.");
  EXPECT_EQ(remote->downloads, 3) << "the fourth is never fetched";
  remote->failing_downloads.clear();
  EXPECT_TRUE(links().empty());
  EXPECT_TRUE(working_files().empty());
  EXPECT_TRUE(records.empty());
  // A links file that does not exist and one that holds "[]" count as the same, since undoing may
  // leave an empty list where there was no file.
  EXPECT_EQ(fs::exists(paths.links) ? file_text(paths.links) : "[]", links_before.empty() ? "[]" : links_before);

  // The first record is written and the second fails, so the first must be taken out again.
  failing_record = 2;
  EXPECT_EQ(staged("reference", {"/1.txt", "/2.txt"}), "disk full");
  failing_record = 0;
  // Fails at the chat save, when links, copies and records have been made already: the latest
  // point at which everything must still be undone.
  save_failure = common::CoreError::storage("The workspace save was interrupted.");
  EXPECT_EQ(staged("edit", {"/1.txt", "/2.txt"}), "The workspace save was interrupted.");
  save_failure.reset();
  EXPECT_TRUE(links().empty());
  EXPECT_TRUE(records.empty());
  EXPECT_TRUE(working_files().empty());
  EXPECT_TRUE(fs::is_empty(paths.temporary));
  EXPECT_FALSE(context->find_working_copy({kStagingChat, project.string(), "x"}).has_value());

  CancellationToken cancel;
  // Cancelled before the request starts, so staging meets a token that is already set.
  cancel.cancel();
  auto cancelled = stage("reference", {"/1.txt"}, cancel);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().display(), "Cloud operation cancelled.");
  EXPECT_TRUE(links().empty());

  // Two identical requests give their records in the same order.
  auto first = stage("reference", {"/4.txt", "/1.txt", "/3.txt"});
  auto second = stage("reference", {"/4.txt", "/1.txt", "/3.txt"});
  ASSERT_TRUE(first && second);
  const auto names = [](const bj::value& reply) {
    std::vector<std::string> order;
    for (const bj::value& record : reply.at("records").as_array()) order.emplace_back(record.at("name").as_string());
    return order;
  };
  EXPECT_EQ(names(*first), (std::vector<std::string>{"4.txt", "1.txt", "3.txt"}));
  EXPECT_EQ(names(*first), names(*second));
  locked = true;
  EXPECT_EQ(staged("reference", {"/1.txt"}), "Wrenhollow is locked.");
}

// A publication sends the working copy only over the content it was staged
// from (or last published as), and the link then records what went.
TEST_F(StagePublishTest, PublishesOverTheStagedContentOnlyAndRecordsIt) {
  remote->put("notes.txt", "first");
  // A copy of the link as it was staged. It does not follow later changes, which lets the test
  // compare the stored link with its earlier state.
  const CloudLink staged_link = staged_edit("notes.txt");
  const fs::path working = project / *staged_link.working_path;
  std::ofstream(working, std::ios::binary | std::ios::trunc) << "edited";
  EXPECT_EQ(publish(staged_link.id), R"(ok {"published":true,"name":"notes.txt"})");
  EXPECT_EQ(remote->files.at("/notes.txt").second, "edited");
  CloudLink published = links().back();
  EXPECT_EQ(published.base_hash, common::crypto::sha256_hex("edited"));
  // The upload gave the file a new revision and the driver's reply did not mention it. If the link
  // kept the old one, the next replace would be refused.
  EXPECT_EQ(published.file.revision, remote->files.at("/notes.txt").first.revision) << "the entry listed anew";
  ASSERT_TRUE(published.published_at.has_value());
  // Publishing sets its own time and leaves the staging time as it was.
  EXPECT_EQ(published.at, staged_link.at);

  // Again without changes: the same answer, the same content.
  EXPECT_EQ(publish(staged_link.id), R"(ok {"published":true,"name":"notes.txt"})");
  EXPECT_EQ(links().back().base_hash, published.base_hash);
  // An unchanged working copy is uploaded all the same, so the count goes from 1 to 2.
  EXPECT_EQ(remote->replaces, 2);

  // Someone else's write wins over the working copy.
  remote->overwrite("/notes.txt", "theirs");
  std::ofstream(working, std::ios::binary | std::ios::trunc) << "mine";
  EXPECT_EQ(publish(staged_link.id), "The remote file changed. Download a new working copy before publishing.");
  EXPECT_EQ(remote->files.at("/notes.txt").second, "theirs");
  EXPECT_EQ(links().back().base_hash, published.base_hash) << "the link is unchanged";
  // Still 2: the differing content is noticed before the driver is asked to replace anything.
  EXPECT_EQ(remote->replaces, 2);

  // Changed between the first read and the upload: the replace's condition refuses it.
  remote->overwrite("/notes.txt", "edited");
  // The text is "edited" again, the same as the recorded base, so a comparison of hashes finds no
  // difference. The hook's overwrite gives that text yet another revision, and the refusal has to
  // rest on the revision.
  remote->on_download = [&](const std::string& id) {
    remote->on_download = nullptr;
    remote->overwrite(id, "edited");
  };
  EXPECT_EQ(publish(staged_link.id), "The remote file changed. Download a new working copy before publishing.");
  EXPECT_EQ(remote->files.at("/notes.txt").second, "edited");

  const std::string missing = "00000000-0000-4000-8000-000000000000";
  EXPECT_EQ(publish(missing), "Cloud reference no longer exists.");
}

// The working copy changing while it is sent, or the request withdrawn
// once it was sent: the link still records the upload.
TEST_F(StagePublishTest, AnUploadIsRecordedWhateverCameMeanwhile) {
  remote->put("notes.txt", "first");
  const CloudLink staged_link = staged_edit("notes.txt");
  const fs::path working = project / *staged_link.working_path;
  std::ofstream(working, std::ios::binary | std::ios::trunc) << "one";
  // The content being sent was read from disk before this hook runs, so "one" goes up while the
  // file already says "two".
  remote->on_replace = [&](const std::string&) {
    remote->on_replace = nullptr;
    std::ofstream(working, std::ios::binary | std::ios::trunc) << "two";
  };
  EXPECT_EQ(publish(staged_link.id),
            "The local working copy changed during publish. Retry to publish the latest edits.");
  EXPECT_EQ(remote->files.at("/notes.txt").second, "one");
  // Recording "one" is what makes the retry possible. With the hash of "first" still in the link,
  // the next publish would take its own upload for someone else's write and refuse.
  EXPECT_EQ(links().back().base_hash, common::crypto::sha256_hex("one"));
  EXPECT_EQ(publish(staged_link.id), R"(ok {"published":true,"name":"notes.txt"})");
  EXPECT_EQ(remote->files.at("/notes.txt").second, "two");

  CancellationToken cancel;
  std::ofstream(working, std::ios::binary | std::ios::trunc) << "three";
  remote->on_replace = [&](const std::string&) {
    remote->on_replace = nullptr;
    cancel.cancel();
  };
  // The flag is set while the replace runs, which still ends first: the
  // link records the upload before the withdrawal is answered.
  EXPECT_EQ(publish(staged_link.id, cancel), "Cloud operation cancelled.");
  EXPECT_EQ(remote->files.at("/notes.txt").second, "three");
  EXPECT_EQ(links().back().base_hash, common::crypto::sha256_hex(remote->files.at("/notes.txt").second));
}

// Only the working copy recorded for the link is sent: a link, another
// file or a path outside the working folder is refused before any upload.
TEST_F(StagePublishTest, OnlyTheRecordedWorkingCopyIsSent) {
  remote->put("notes.txt", "first");
  const CloudLink staged_link = staged_edit("notes.txt");
  const fs::path working = project / *staged_link.working_path;
  const fs::path outside = root.path() / "outside.txt";
  std::ofstream(outside) << "secret";

  fs::remove(working);
  // The link has the recorded path and name but leads out of the project, so a check of the path
  // text alone would accept it and send the content of outside.txt.
  fs::create_symlink(outside, working);
  EXPECT_EQ(publish(staged_link.id), "Working copy escapes the project folder.");
  fs::remove(working);
  fs::create_directory(working);
  EXPECT_EQ(publish(staged_link.id), "Publish requires a regular file up to 25 MB.");
  fs::remove(working);
  std::ofstream(working, std::ios::binary) << std::string(26'214'401, 'x');
  EXPECT_EQ(publish(staged_link.id), "Publish requires a regular file up to 25 MB.");
  // The working folder swapped for a link to a copy of itself.
  const fs::path moved = root.path() / "moved";
  fs::rename(project / ".brackmoor-cloud", moved);
  fs::create_directory_symlink(moved, project / ".brackmoor-cloud");
  // The moved folder still holds the oversized file, yet the answer is about the location:
  // containment is settled before the size is.
  EXPECT_EQ(publish(staged_link.id), "Working copy escapes the project folder.");
  // None of the four refused attempts reached the driver's replace.
  EXPECT_EQ(remote->replaces, 0);
  fs::remove(project / ".brackmoor-cloud");
  fs::rename(moved, project / ".brackmoor-cloud");

  // Links that do not fit their project.
  const auto with = [&](std::function<void(CloudLink&)> change) {
    CloudLink link = staged_link;
    change(link);
    return read_working_copy(link, project);
  };
  // Turns either outcome into text, with "read" for success, so a wrongly accepted link shows up
  // as a plain mismatch.
  const auto refusal = [](const std::expected<WorkingCopyRead, CloudError>& read) {
    return read ? std::string("read") : fmt_cloud_error(read.error());
  };
  // The path has the link id but lies outside the working folder. The next two cases give a local
  // path that disagrees with the relative one, and no working path at all, as a reference has.
  EXPECT_EQ(refusal(with([](CloudLink& link) { link.working_path = "notes/" + link.id; })),
            "This working copy belongs to another project or folder.");
  EXPECT_EQ(refusal(with([&](CloudLink& link) { link.local_path = (root.path() / "x").string(); })),
            "This working copy belongs to another project or folder.");
  EXPECT_EQ(refusal(with([](CloudLink& link) { link.working_path.reset(); })),
            "This working copy belongs to another project or folder.");

#ifdef BRACKMOOR_FAULT_INJECTION
  // Another file put in its place between its check and its read.
  std::ofstream(working, std::ios::binary | std::ios::trunc) << "mine";
  {
    // The hook is in force while this object lives, so the enclosing block keeps it from reaching
    // later reads.
    const local::ScopedLocalStepHook swap([&](local::LocalStep step, std::string_view) {
      if (step != local::LocalStep::BeforeContentRead) return;
      std::ofstream(working.string() + ".new") << "other";
      // Renaming puts a different file under the same path, where writing into the old one would
      // have kept its identity. A check by path alone would not see the swap.
      fs::rename(working.string() + ".new", working);
    });
    EXPECT_EQ(refusal(read_working_copy(staged_link, project)), "Local file identity or project scope changed.");
  }
  {
    const local::ScopedLocalStepHook swap([&](local::LocalStep step, std::string_view) {
      if (step != local::LocalStep::BeforeContentRead) return;
      fs::remove(working);
      // The same moment, but the replacement is a link to a file outside the project.
      fs::create_symlink(outside, working);
    });
    EXPECT_EQ(refusal(read_working_copy(staged_link, project)), "Local file identity or project scope changed.");
  }
#endif
  // What lies here depends on the build: the link made by the last hook, or the oversized file
  // from before. Removing it first matters for the link, because opening it for writing would
  // follow it and overwrite outside.txt.
  fs::remove(working);
  std::ofstream(working) << "mine";
  // A file deleted and created anew at the recorded path is accepted, so the identity refusals
  // above concern a change during one read and not a new file since staging.
  EXPECT_EQ(refusal(read_working_copy(staged_link, project)), "read");
  EXPECT_EQ(publish(staged_link.id), R"(ok {"published":true,"name":"notes.txt"})");
}

}  // namespace
}  // namespace brackmoor::cloud
