/*
 * Runs the handlers for connections, host keys, listings, deletions, uploads, links and
 * attachments against files in a temporary folder and a scripted provider. The fixture's factory
 * gives every connection a ScriptedDriver over one shared DriverScript: a test sets the answers
 * there and afterwards reads which calls were made. CloudStorage carries the state between calls,
 * namely the sealed connections, the links, and the caches of browsed entries, delete plans and
 * the observed host key. Order therefore matters: a connection is saved first, its folder listed
 * next, and only then can files be planned for deletion. A later save clears what was browsed,
 * planned or observed.
 */
#include "cloud/lifecycle/connection_handlers.h"

#include "cloud/lifecycle/cloud_request.h"
#include "cloud/lifecycle/cloud_service_context.h"
#include "cloud/lifecycle/cloud_storage.h"
#include "cloud/lifecycle/delete_handlers.h"
#include "cloud/lifecycle/link_handlers.h"
#include "cloud/lifecycle/upload_handlers.h"
#include "cloud/local/file_identity.h"
#include "cloud/store/cloud_store.h"
#include "common/async/strand.h"
#include "common/async/tests/support/async_test_support.h"
#include "common/json/json.h"
#include "common/os/files.h"
#include "common/os/tests/temp_dir.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <regex>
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

constexpr std::string_view kHandlersSeal = "SEAL";
constexpr const char* kTrustedKey = "SHA256:Oq0wZ0nXh1hXCk4m0qWcT5x1mXy3oEBj6x+gkXbbO1Y";

// Seals by putting "SEAL" before the text; it can be made unavailable.
class PrefixProtection final : public CredentialProtection {
 public:
  // Read at every call, so a test can take the protection away from a storage that is already
  // open.
  std::atomic<bool> available = true;

  bool is_available() const override { return available; }
  std::string_view storage_label() const override { return kOsProtectedLabel; }
  // The sealed form of "ab" is "SEALab", and `unprotect` takes the same four bytes off again.
  std::expected<std::vector<std::uint8_t>, CloudError> protect(std::span<const std::uint8_t> plaintext) const override {
    std::vector<std::uint8_t> sealed(kHandlersSeal.begin(), kHandlersSeal.end());
    sealed.insert(sealed.end(), plaintext.begin(), plaintext.end());
    return sealed;
  }
  std::expected<std::string, CloudError> unprotect(std::span<const std::uint8_t> stored) const override {
    std::string all(stored.begin(), stored.end());
    // Stored text without the prefix counts as unreadable connections, which is how a test feeds
    // the storage a damaged file.
    if (!all.starts_with(kHandlersSeal)) return std::unexpected(CloudErrorKind::ConnectionsUnreadable);
    return all.substr(kHandlersSeal.size());
  }
};

// What the test driver answers: its listing, or the failure of every call.
struct DriverScript {
  // Looked at by `test_connection` and `list_entries`; the other calls have answers of their own.
  std::optional<CloudError> failure;
  std::vector<CloudEntry> entries;
  /// Set: each call waits for it to be cancelled first.
  std::optional<CancellationToken> hold;
  // Written before the hold and the failure, so a listing that then fails is recorded too, and an
  // empty list means the driver was not asked.
  std::vector<std::string> listed;
  // Drivers created so far. A request refused before it needs a driver leaves this unchanged.
  int made = 0;
  /// The ids deleted, in order, and the failures some deletes give.
  std::vector<std::string> deleted;
  // Keyed by entry id. A delete that fails this way is not added to `deleted`.
  std::map<std::string, CloudError> delete_failures;
  /// "parent/name=content" of each file created, in order.
  std::vector<std::string> created;
  /// What a download gives, and how many there were.
  std::optional<std::string> download;
  int downloads = 0;
};

class ScriptedDriver final : public CloudDriver {
 public:
  explicit ScriptedDriver(std::shared_ptr<DriverScript> script) : script_(std::move(script)) {}

  // The token passed in is ignored, so a held call ends only through the script's own token. A
  // handler that answers a cancel at once has to do so without the driver's help.
  Task<std::expected<void, CloudError>> test_connection(CancellationToken) const override {
    if (script_->hold) co_await script_->hold->wait();
    if (script_->failure) co_return std::unexpected(*script_->failure);
    co_return std::expected<void, CloudError>{};
  }
  Task<std::expected<std::vector<CloudEntry>, CloudError>> list_entries(std::string folder,
                                                                        CancellationToken) const override {
    script_->listed.push_back(folder);
    if (script_->hold) co_await script_->hold->wait();
    if (script_->failure) co_return std::unexpected(*script_->failure);
    co_return script_->entries;
  }
  Task<std::expected<DownloadedFile, CloudError>> download_file(CloudEntry, CancellationToken) const override {
    ++script_->downloads;
    // Without a scripted content a download fails, so a read that should have used the local copy
    // shows up as an error.
    if (!script_->download) co_return std::unexpected(CloudErrorKind::ProtocolFailed);
    // The revision is the one `handlers_entry` gives, so a download agrees with the listed entry.
    co_return DownloadedFile{.content = *script_->download, .revision = "17"};
  }
  Task<std::expected<void, CloudError>> delete_file(CloudEntry entry, CancellationToken) const override {
    if (auto failure = script_->delete_failures.find(entry.id); failure != script_->delete_failures.end()) {
      co_return std::unexpected(failure->second);
    }
    script_->deleted.push_back(entry.id);
    co_return std::expected<void, CloudError>{};
  }
  Task<std::expected<bj::object, CloudError>> create_file(std::string parent, std::string name, std::string content,
                                                          CancellationToken) const override {
    // The parent is joined as it came: the root "/" and "notes.txt" are recorded as
    // "//notes.txt=...".
    script_->created.push_back(parent + "/" + name + "=" + content);
    co_return bj::object();
  }
  Task<std::expected<bj::object, CloudError>> replace_file(CloudEntry, std::string, CancellationToken) const override {
    co_return std::unexpected(CloudErrorKind::ProtocolFailed);
  }

 private:
  std::shared_ptr<DriverScript> script_;
};

class ScriptedFactory final : public CloudDriverFactory {
 public:
  explicit ScriptedFactory(std::shared_ptr<DriverScript> script) : script_(std::move(script)) {}
  // The configuration is ignored and all drivers share one script, so two connections show the
  // same entries. What differs between them in a test comes from the caches.
  std::expected<std::shared_ptr<const CloudDriver>, CloudError> create_driver(CloudConfig) const override {
    ++script_->made;
    return std::make_shared<ScriptedDriver>(script_);
  }

 private:
  std::shared_ptr<DriverScript> script_;
};

// Revision and parent are fixed, so a test that changes one of them makes the entry differ from
// what was listed before.
CloudEntry handlers_entry(std::string id, std::string name, bool folder) {
  CloudEntry entry;
  entry.id = std::move(id);
  entry.name = std::move(name);
  entry.folder = folder;
  entry.revision = "17";
  entry.parent = "/";
  return entry;
}

class ConnectionHandlersTest : public common::async::testing::AsyncTest {
 protected:
  // The callbacks hold `this` and read the fields at each call. The members have initializers and
  // are ready before this body runs, so `script` and `protection` can be used here.
  ConnectionHandlersTest() {
    fs::create_directories(folder.path() / "cloud-storage");
    CloudServiceContext::Engine engine;
    engine.app_locked = [this] { return locked.load(); };
    engine.drivers = std::make_shared<ScriptedFactory>(script);
    engine.core_available = [this] { return core_there.load(); };
    engine.save_provider_summary = [this](bj::array summary) -> Task<common::Status> {
      // Recorded before the failure is returned, so a refused summary still counts in `summaries`.
      summaries.push_back(summary);
      if (summary_failure) co_return std::unexpected(*summary_failure);
      co_return common::Status{};
    };
    // A fixed reply, so {"state":true} in an answer shows that the handler got through to its last
    // step.
    engine.front_end_state = []() -> Task<Result<bj::value>> { co_return bj::value(bj::object{{"state", true}}); };
    // An unknown id and a record of another chat are refused with different texts, and the id is
    // looked up first.
    engine.read_attachment_record = [this](const std::string& id, const std::string& chat_id,
                                           const CancellationToken&) -> Result<bj::object> {
      const auto found = records.find(id);
      if (found == records.end()) return std::unexpected(common::CoreError::invalid("Attachment not found."));
      if (found->second.at("chatId") != bj::value(chat_id)) {
        return std::unexpected(common::CoreError::invalid("Attachment belongs to a different chat."));
      }
      return found->second;
    };
    engine.open_file_dialog = [this](bj::object args, CancellationToken) -> Task<Result<bj::value>> {
      dialogs.push_back(std::move(args));
      co_return dialog_answer;
    };
    // The handlers are given `storage` directly, so the context is not meant to open one; an
    // attempt would surface as "not opened here".
    context = std::make_shared<CloudServiceContext>(
        folder.path(), runtime.blocking_pool(), std::move(engine),
        [](std::shared_ptr<CloudServiceContext>) -> Task<Result<std::shared_ptr<CloudStorage>>> {
          co_return std::unexpected(common::CoreError::invalid("not opened here"));
        });
    reopen(std::nullopt);
  }

  // Puts a new storage in place of the old one, with no links and with `stored` as its sealed
  // connections text. Whatever the old storage held in its caches goes with it, while the files in
  // the folder stay.
  void reopen(std::optional<std::string> stored) {
    storage = std::make_shared<CloudStorage>(
        local::CloudFolderPaths::from_data_folder(folder.path()), protection, [this] { return !locked.load(); },
        std::vector<CloudLink>{}, std::move(stored));
  }

  // The reply as "ok <json>", or the error's display text.
  std::string answered(Task<Result<bj::value>> task) {
    auto reply = run(std::move(task));
    if (reply) return "ok " + bj::serialize(*reply);
    return reply.error().display();
  }

  std::string save(std::string_view arguments) {
    return answered(save_cloud_connection(*storage, *context, common::json::parse(arguments).value().as_object()));
  }
  std::string test(const std::string& id, CancellationToken cancel = {}) {
    return answered(test_cloud_connection(*storage, *context, id, std::move(cancel)));
  }
  std::string trust(const std::string& id, const std::string& fingerprint) {
    return answered(trust_cloud_host_key(*storage, id, fingerprint));
  }
  // Without a folder id the root "/" is listed.
  std::string list(const std::string& id, std::optional<std::string> folder_id = std::nullopt) {
    return answered(list_cloud_folder(*storage, *context, id, std::move(folder_id), CancellationToken()));
  }

  // Reads the connections back through the storage, unsealed and in saved order. A failed load
  // marks the test as failed and gives an empty list.
  std::vector<CloudConfig> saved() {
    auto loaded = run(load_cloud_connections(storage->connections()));
    EXPECT_TRUE(loaded.has_value());
    return loaded ? std::move(*loaded) : std::vector<CloudConfig>{};
  }

  // Saves an SFTP connection and gives its id.
  std::string saved_sftp(std::string_view name = "Lab") {
    EXPECT_EQ(save(R"({"type":"sftp","name":")" + std::string(name) +
                   R"(","host":"127.0.0.1","username":"tester","password":"pw-7f3a9c51"})"),
              R"(ok {"state":true})");
    // A new connection is added at the end, so the last one is the one just saved.
    return saved().back().id;
  }

  // Declared first and so destroyed last of the fixture's own members: the folder outlives the
  // storage and the context that use it.
  TempDir folder;
  std::shared_ptr<PrefixProtection> protection = std::make_shared<PrefixProtection>();
  std::shared_ptr<DriverScript> script = std::make_shared<DriverScript>();
  std::shared_ptr<CloudServiceContext> context;
  std::shared_ptr<CloudStorage> storage;
  std::atomic<bool> locked{false};
  std::vector<bj::array> summaries;
  // Returned by each summary save until the test resets it.
  std::optional<common::CoreError> summary_failure;
  std::atomic<bool> core_there{true};
  std::vector<bj::object> dialogs;
  // The same answer is given to every dialog until a test replaces it.
  bj::value dialog_answer;
  std::map<std::string, bj::object> records;
};

// The values are chosen to differ from the defaults of a new connection: port 2222 instead of 22
// or 21, `secure` off instead of on, root "/srv" instead of "/". A merged result then shows
// whether a field was kept or filled in anew.
CloudConfig handlers_saved(std::string id, CloudKind kind) {
  CloudConfig config;
  config.id = std::move(id);
  config.type = kind;
  config.name = "Old";
  config.root = "/srv";
  config.password = "old-pw";
  config.token = kind == CloudKind::Sftp ? "" : "old-token";
  config.host = "files.example";
  config.username = "ann";
  config.port = 2222;
  config.secure = false;
  config.fingerprint = kTrustedKey;
  return config;
}

TEST(MergeSavedConnection, FollowsTheSaveRulesInOrder) {
  // One saved connection of each of two kinds, so a row can update either by id or clash with its
  // kind.
  const std::vector<CloudConfig> existing = {handlers_saved("s1", CloudKind::Sftp),
                                             handlers_saved("d1", CloudKind::Dropbox)};
  struct Case {
    const char* name;
    const char* arguments;
    // The error's sentence, or the fields that must come out.
    const char* error;
    std::function<void(const CloudConfig&)> check;
  };
  // A row has either an error sentence or a check of the merged result. An update takes the type
  // from the saved connection, and keeps root, port, `secure` and secrets that are not given; host
  // and username are not kept and must come with every save. A port that cannot be used falls back
  // to the saved one, or to the kind's default for a new connection: "70000" gives 2222 for "s1",
  // while "65536" gives 21 for a new FTP connection.
  const Case cases[] = {
      {"no type and no id", R"({"name":"x"})", "Choose a provider and connection name.", nullptr},
      {"unknown type", R"({"type":"SFTP","name":"x"})", "Choose a provider and connection name.", nullptr},
      {"type as a number is missing", R"({"type":5,"name":"x"})", "Choose a provider and connection name.", nullptr},
      {"another kind's id", R"({"id":"s1","type":"ftp","name":"x"})",
       "A connection with that identifier uses another provider.", nullptr},
      {"blank name", R"({"type":"dropbox","name":" \u00a0\t ","token":"t"})", "Choose a provider and connection name.",
       nullptr},
      {"name of 201 bytes", nullptr, "Choose a provider and connection name.", nullptr},
      {"name with a line feed", R"({"type":"dropbox","name":"a\nb","token":"t"})",
       "Choose a provider and connection name.", nullptr},
      {"credential with a line feed", R"({"type":"dropbox","name":"a","token":"t\n"})", "Invalid cloud credential.",
       nullptr},
      {"root with ..", R"({"type":"sftp","name":"a","host":"h","username":"u","password":"p","root":"/a/../b"})",
       "Invalid root folder.", nullptr},
      {"relative root", R"({"type":"sftp","name":"a","host":"h","username":"u","password":"p","root":"srv"})",
       "Enter a host, valid port, username and absolute root folder.", nullptr},
      {"host with an underscore", R"({"type":"ftp","name":"a","host":"my_host","username":"u","password":"p"})",
       "Enter a host, valid port, username and absolute root folder.", nullptr},
      {"dropbox without a token", R"({"type":"dropbox","name":"a"})", "Supply a provider access token.", nullptr},
      {"only id and name clear host and user", R"({"id":"s1","name":"New"})",
       "Enter a host, valid port, username and absolute root folder.", nullptr},
      {"new sftp connection", R"({"type":"sftp","name":"  Lab  ","host":"127.0.0.1","username":"t","password":"p"})",
       nullptr,
       [](const CloudConfig& made) {
         // Spaces around the name are trimmed, and root, port and `secure` come from the defaults.
         EXPECT_EQ(made.name, "Lab");
         EXPECT_EQ(made.root, "/");
         EXPECT_EQ(made.port, 22);
         EXPECT_TRUE(made.secure);
         EXPECT_EQ(made.fingerprint, "");
         // The generated id has the shape of a random UUID: "4" opens the third group, and 8, 9, a
         // or b opens the fourth.
         EXPECT_TRUE(std::regex_match(made.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                                          "[0-9a-f]{12}")))
             << made.id;
       }},
      {"port as text with a plus",
       R"({"type":"sftp","name":"a","host":"h","username":"u","password":"p","port":"+2222"})", nullptr,
       [](const CloudConfig& made) { EXPECT_EQ(made.port, 2222); }},
      {"port as a number", R"({"type":"ftp","name":"a","host":"h","username":"u","password":"p","port":2222})", nullptr,
       [](const CloudConfig& made) { EXPECT_EQ(made.port, 2222); }},
      {"ports 0, 65536 and -1 fall back to the default",
       R"({"type":"ftp","name":"a","host":"h","username":"u","password":"p","port":"65536"})", nullptr,
       [](const CloudConfig& made) { EXPECT_EQ(made.port, 21); }},
      {"port 0", R"({"type":"ftp","name":"a","host":"h","username":"u","password":"p","port":0})", nullptr,
       [](const CloudConfig& made) { EXPECT_EQ(made.port, 21); }},
      {"port -1", R"({"type":"ftp","name":"a","host":"h","username":"u","password":"p","port":-1})", nullptr,
       [](const CloudConfig& made) { EXPECT_EQ(made.port, 21); }},
      {"port texts 70000 and -1 keep the saved port",
       R"({"id":"s1","name":"Old","host":"files.example","username":"ann","port":"70000"})", nullptr,
       [](const CloudConfig& made) {
         // 70000 is past the highest port, 65535, so the saved port stays. Host and port are then
         // both unchanged, which keeps the fingerprint as well.
         EXPECT_EQ(made.port, 2222);
         EXPECT_EQ(made.fingerprint, kTrustedKey);
       }},
      {"port text -1", R"({"id":"s1","name":"Old","host":"files.example","username":"ann","port":"-1"})", nullptr,
       [](const CloudConfig& made) { EXPECT_EQ(made.port, 2222); }},
      {"root starting with ..", R"({"type":"sftp","name":"a","host":"h","username":"u","password":"p","root":"../a"})",
       "Invalid root folder.", nullptr},
      {"root ending with ..", R"({"type":"sftp","name":"a","host":"h","username":"u","password":"p","root":"/a/.."})",
       "Invalid root folder.", nullptr},
      {"an update without a password keeps it, and the fingerprint with the same host and port",
       R"({"id":"s1","name":"Renamed","host":"files.example","username":"bob"})", nullptr,
       [](const CloudConfig& made) {
         // The username changes from "ann" to "bob" and the fingerprint still stays, since it is
         // bound to host and port alone.
         EXPECT_EQ(made.id, "s1");
         EXPECT_EQ(made.password, "old-pw");
         EXPECT_EQ(made.root, "/srv");
         EXPECT_EQ(made.port, 2222);
         EXPECT_FALSE(made.secure);
         EXPECT_EQ(made.fingerprint, kTrustedKey);
       }},
      {"a new port forgets the fingerprint",
       R"({"id":"s1","name":"Old","host":"files.example","username":"ann","port":2223})", nullptr,
       [](const CloudConfig& made) { EXPECT_EQ(made.fingerprint, ""); }},
      {"a new host forgets the fingerprint", R"({"id":"s1","name":"Old","host":"other.example","username":"ann"})",
       nullptr, [](const CloudConfig& made) { EXPECT_EQ(made.fingerprint, ""); }},
      {"an id nobody has makes a new connection", R"({"id":"zz","type":"dropbox","name":"a","token":"t","root":""})",
       nullptr,
       [](const CloudConfig& made) {
         // An unknown id is not adopted; the connection gets a generated one.
         EXPECT_NE(made.id, "zz");
         EXPECT_EQ(made.root, "") << "an empty root given stays empty";
       }},
      {"secure only as a boolean", R"({"id":"d1","name":"a","secure":"false"})", nullptr,
       [](const CloudConfig& made) {
         // The text "false" is not a boolean and is passed over. The saved value is off while a
         // new connection starts with it on, so this tells keeping apart from defaulting.
         EXPECT_FALSE(made.secure) << "kept from the saved connection";
         EXPECT_EQ(made.token, "old-token");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bj::object arguments;
    if (c.arguments) {
      arguments = common::json::parse(c.arguments).value().as_object();
    } else {
      // The row without arguments is the over-long name, built here instead of spelled out: 201
      // bytes, one more than is allowed.
      arguments = {{"type", "dropbox"}, {"name", std::string(201, 'n')}, {"token", "t"}};
    }
    auto made = merge_saved_connection(arguments, existing);
    if (c.error) {
      ASSERT_FALSE(made.has_value());
      EXPECT_EQ(fmt_cloud_error(made.error()), c.error);
    } else {
      ASSERT_TRUE(made.has_value()) << fmt_cloud_error(made.error());
      c.check(*made);
    }
  }
  // The other side of that limit: 200 bytes are accepted.
  bj::object longest{{"type", "dropbox"}, {"name", std::string(200, 'n')}, {"token", "t"}};
  EXPECT_TRUE(merge_saved_connection(longest, existing).has_value());
}

TEST_F(ConnectionHandlersTest, StatusReportsWhatCanBeRead) {
  EXPECT_EQ(answered(cloud_connection_status(*storage)),
            R"(ok {"providers":[],"credentialStorageAvailable":true,"connectionsUnavailable":null})");
  const std::string id = saved_sftp();
  const std::string status = answered(cloud_connection_status(*storage));
  // The status tells that a password is set but must not contain the password itself.
  EXPECT_NE(status.find(R"("credentialConfigured":true)"), std::string::npos) << status;
  EXPECT_EQ(status.find("pw-7f3a9c51"), std::string::npos);

  // While sealing is unavailable the saved connection is not listed, yet the file is not called
  // unreadable: `connectionsUnavailable` stays null.
  protection->available = false;
  EXPECT_EQ(answered(cloud_connection_status(*storage)),
            R"(ok {"providers":[],"credentialStorageAvailable":false,"connectionsUnavailable":null})");
  protection->available = true;
  // The text lacks the seal, so unsealing fails. Now the protection is reported as available and
  // the connections as unavailable.
  reopen(std::string("not sealed"));
  EXPECT_EQ(answered(cloud_connection_status(*storage)),
            R"(ok {"providers":[],"credentialStorageAvailable":true,"connectionsUnavailable":true})");
}

TEST_F(ConnectionHandlersTest, ASaveWritesTheFileThenTheSummaryAndAnswersTheState) {
  const std::string id = saved_sftp("  Lab  ");
  const auto stored = saved();
  ASSERT_EQ(stored.size(), 1U);
  EXPECT_EQ(stored[0].name, "Lab");
  EXPECT_EQ(stored[0].password, "pw-7f3a9c51");
  ASSERT_EQ(summaries.size(), 1U);
  // The summary holds the fields the sidebar shows, with `credentialConfigured` standing in place
  // of the password.
  EXPECT_EQ(bj::serialize(summaries[0]),
            R"([{"id":")" + id +
                R"(","type":"sftp","name":"Lab","root":"/","host":"127.0.0.1","username":"tester","port":22,)"
                R"("secure":true,"fingerprint":"","credentialConfigured":true}])");

  // The connections file is written before the summary, so this failure comes too late to undo the
  // save. The reply says both, and the new name is in the file.
  summary_failure = common::CoreError::storage("disk full");
  EXPECT_EQ(save(R"({"id":")" + id + R"(","name":"Again","host":"127.0.0.1","username":"tester"})"),
            "Cloud connection saved, but the sidebar summary could not be saved: disk full");
  EXPECT_EQ(saved()[0].name, "Again") << "the connections file is kept";
  summary_failure.reset();
  // A missing core is found after the connections are written: the removal holds although the
  // reply is an error. The summary callback is not called, so the count stays at the two from the
  // saves above.
  core_there = false;
  EXPECT_EQ(answered(remove_cloud_connection(*storage, *context, id)), "The application core is not available.");
  EXPECT_TRUE(saved().empty()) << "the connections file is written first";
  EXPECT_EQ(summaries.size(), 2U) << "and no summary is stored without the core";
  core_there = true;

  // The connection has no host or username either, but the lock is reported first.
  locked = true;
  EXPECT_EQ(save(R"({"type":"sftp","name":"x"})"), "Wrenhollow is locked.");
}

TEST_F(ConnectionHandlersTest, TheSidebarShowsTheFirstHundredConnectionsAndEverySaveStillWorks) {
  std::vector<CloudConfig> many;
  for (int n = 0; n < 100; ++n) many.push_back(handlers_saved("c" + std::to_string(n), CloudKind::Dropbox));
  // Saved past the handler, so the hundred connections produce no summary of their own.
  ASSERT_TRUE(run(save_cloud_connections(storage->connections(), many)).has_value());
  EXPECT_EQ(save(R"({"type":"dropbox","name":"101st","token":"t"})"), R"(ok {"state":true})");
  EXPECT_EQ(saved().size(), 101U);
  ASSERT_EQ(summaries.size(), 1U);
  EXPECT_EQ(summaries[0].size(), 100U);
  // The summary is cut after the first hundred in saved order: it ends with "c99", and the new
  // 101st is in the file but not in the summary.
  EXPECT_EQ(summaries[0].back().as_object().at("id"), "c99");
  // Removing an id that no connection has is answered like any other removal.
  EXPECT_EQ(answered(remove_cloud_connection(*storage, *context, "nobody")), R"(ok {"state":true})");
  EXPECT_EQ(summaries.back().size(), 100U);
}

TEST_F(ConnectionHandlersTest, RemovalDropsTheConnectionAndForgetsWhatWasBrowsed) {
  const std::string keep = saved_sftp("Keep");
  const std::string gone = saved_sftp("Gone");
  script->entries = {handlers_entry("/sub", "sub", true)};
  // The root has to be listed first; without it "/sub" would not be openable and the checks after
  // the removal would prove nothing.
  ASSERT_EQ(list(gone).substr(0, 2), "ok");
  ASSERT_TRUE(storage->caches().folder_openable(gone, "/sub"));
  EXPECT_EQ(answered(remove_cloud_connection(*storage, *context, gone)), R"(ok {"state":true})");
  const auto left = saved();
  ASSERT_EQ(left.size(), 1U);
  EXPECT_EQ(left[0].id, keep);
  EXPECT_FALSE(storage->caches().folder_openable(gone, "/sub"));
  EXPECT_FALSE(storage->caches().browsed_entry(gone, "/sub"));
  // The missing connection is reported, and not the folder, when the removed id is used again.
  EXPECT_EQ(list(gone), "Invalid or missing cloud connection.");
  EXPECT_EQ(bj::serialize(summaries.back()).find(gone), std::string::npos);
}

TEST_F(ConnectionHandlersTest, AnObservedHostKeyIsTrustableOnceForItsConnection) {
  const std::string a = saved_sftp("A");
  const std::string b = saved_sftp("B");
  // Nothing has been observed yet, so even a well-formed fingerprint cannot be trusted.
  EXPECT_EQ(trust(a, kTrustedKey), "Test the connection again before trusting its host key.");

  script->failure = CloudError::host_key_needs_trust("SHA256:key-a");
  // An unknown host key is a successful reply of the test, carrying the fingerprint that the user
  // may then confirm.
  EXPECT_EQ(test(a), R"(ok {"ok":false,"needsTrust":true,"fingerprint":"SHA256:key-a"})");
  script->failure = CloudError::host_key_needs_trust("SHA256:key-b");
  EXPECT_EQ(test(b), R"(ok {"ok":false,"needsTrust":true,"fingerprint":"SHA256:key-b"})");
  // There is one place for an observation, shared by all connections: the test of B has replaced
  // what was seen for A.
  EXPECT_EQ(trust(a, "SHA256:key-a"), "Test the connection again before trusting its host key.")
      << "only the newest observation counts";
  // The comparison minds the case. A wrong fingerprint does not use up the observation, as the
  // next line still succeeds.
  EXPECT_EQ(trust(b, "SHA256:KEY-B"), "Test the connection again before trusting its host key.");
  EXPECT_EQ(trust(b, "SHA256:key-b"), R"(ok {"ok":true})");
  // Trusting writes the fingerprint into the saved connection; B is the second one saved.
  EXPECT_EQ(saved()[1].fingerprint, "SHA256:key-b");
  // The successful trust used up the observation, so the same call is now refused.
  EXPECT_EQ(trust(b, "SHA256:key-b"), "Test the connection again before trusting its host key.");

  script->failure.reset();
  EXPECT_EQ(test(b), R"(ok {"ok":true})");

  // A listing observes as a test does, and a trust may follow it; a save
  // forgets the observation.
  script->failure = CloudError::host_key_needs_trust("SHA256:key-d");
  // A listing reports the key as an error text, unlike the test's `needsTrust` reply, but leaves
  // the same kind of observation behind.
  EXPECT_EQ(list(b), "SFTP host key needs trust: SHA256:key-d");
  EXPECT_EQ(trust(b, "SHA256:key-d"), R"(ok {"ok":true})");
  script->failure = CloudError::host_key_needs_trust("SHA256:key-c");
  EXPECT_EQ(list(a), "SFTP host key needs trust: SHA256:key-c");
  // B is saved while the observation belongs to A; the save forgets it all the same.
  EXPECT_EQ(save(R"({"id":")" + b + R"(","name":"B2","host":"127.0.0.1","username":"tester"})"),
            R"(ok {"state":true})");
  EXPECT_EQ(trust(a, "SHA256:key-c"), "Test the connection again before trusting its host key.");
}

TEST(HostKeyTrustable, HoldsForThreeHundredSecondsExactly) {
  const auto seen = std::chrono::steady_clock::time_point(std::chrono::hours(5));
  const HostKeyObservation observation{.connection_id = "a", .fingerprint = "SHA256:k", .at = seen};
  // The limit itself still counts: 300 seconds after the observation the key can be trusted, and
  // one millisecond later it cannot.
  EXPECT_TRUE(host_key_trustable(observation, "a", "SHA256:k", seen + std::chrono::seconds(300)));
  EXPECT_FALSE(host_key_trustable(observation, "a", "SHA256:k", seen + std::chrono::milliseconds(300'001)));
  // Connection and fingerprint must both match exactly, whatever the age.
  EXPECT_FALSE(host_key_trustable(observation, "b", "SHA256:k", seen));
  EXPECT_FALSE(host_key_trustable(observation, "a", "SHA256:K", seen));
}

TEST_F(ConnectionHandlersTest, ATestsFailureLosesTheSecretsAndACancelAnswersAtOnce) {
  const std::string id = saved_sftp();
  // The saved password appears in the provider's message and must come back as "[credential]".
  script->failure = CloudError::response_failed("denied for pw-7f3a9c51 at host");
  EXPECT_EQ(test(id), "Cloud response failed: denied for [credential] at host");
  EXPECT_EQ(test("nobody"), "Invalid or missing cloud connection.");

  script->failure.reset();
  // From here on the driver call stays pending until the script's token is cancelled, so a reply
  // before that can come only from the handler.
  script->hold = CancellationToken();
  CancellationToken cancel;
  // Spawned on its own strand, so this thread stays free to cancel while the handler waits.
  auto waiting = boost::asio::co_spawn(common::async::fresh_strand(runtime.executor()),
                                       test_cloud_connection(*storage, *context, id, cancel), boost::asio::use_future);
  // The first driver was made for the failing test above. The unknown connection was refused
  // before a driver was needed, so the second one belongs to the waiting call.
  ASSERT_TRUE(run(common::async::testing::eventually([&] { return script->made == 2; })));
  cancel.cancel();
  ASSERT_EQ(waiting.wait_for(common::async::testing::kWaitBound), std::future_status::ready);
  EXPECT_EQ(waiting.get().error().display(), "Cloud operation cancelled.");
  // The cancelled request was answered while the driver still waited; this lets the driver's call
  // come to its end.
  script->hold->cancel();
}

TEST_F(ConnectionHandlersTest, OnlyFoldersTheBrowserShowedCanBeListed) {
  const std::string a = saved_sftp("A");
  const std::string b = saved_sftp("B");
  EXPECT_EQ(list(a, "/sub"), "Open folders from this connection\u2019s browser.");
  EXPECT_TRUE(script->listed.empty()) << "refused before the driver";

  // Of the six entries two may be shown: the names ".", "..", the one with a line feed and the one
  // of 1025 bytes are left out of the reply and the caches alike.
  script->entries = {handlers_entry("/a.txt", "a.txt", false), handlers_entry("/sub", "sub", true),
                     handlers_entry("/.", ".", true),          handlers_entry("/..", "..", true),
                     handlers_entry("/x\ny", "x\ny", false),   handlers_entry("/" + std::string(1025, 'n'), "", false)};
  script->entries.back().name = std::string(1025, 'n');
  const std::string listed = list(a);
  EXPECT_EQ(listed, "ok " + bj::serialize(bj::object{{"folder", "/"},
                                                     {"entries", bj::array{cloud_entry_to_json(script->entries[0]),
                                                                           cloud_entry_to_json(script->entries[1])}}}));
  // The refused "/sub" did not reach the driver, and the listing without a folder id asked it for
  // "/".
  EXPECT_EQ(script->listed, (std::vector<std::string>{"/"}));
  EXPECT_TRUE(storage->caches().browsed_entry(a, "/a.txt"));
  EXPECT_FALSE(storage->caches().browsed_entry(a, "/.."));
  EXPECT_FALSE(storage->caches().folder_openable(a, "/.."));

  // Allowed now because the root's listing showed it as a folder of this connection.
  EXPECT_EQ(list(a, "/sub").substr(0, 2), "ok");
  EXPECT_EQ(list(b, "/sub"), "Open folders from this connection\u2019s browser.") << "shown for another connection";
  EXPECT_EQ(list(a, "/x\ny"), "Open folders from this connection\u2019s browser.");
  EXPECT_EQ(list(a, "/"), listed) << "the root needs no listing";
  script->entries = {handlers_entry("/sub/in.txt", "in.txt", false)};
  // The provider writes the parent with a trailing slash; the reply must carry the folder id that
  // was asked for, "/sub".
  script->entries[0].parent = "/sub/";
  const std::string inner = list(a, "/sub");
  EXPECT_NE(inner.find(R"("parent":"/sub")"), std::string::npos) << "the folder as listed: " << inner;

  script->failure = CloudError(CloudErrorKind::SftpConnectFailed);
  EXPECT_EQ(list(a, "/sub"), "SFTP connection failed. Check credentials and host key.");

  // After a save every folder but the root is to be reached again.
  script->failure.reset();
  // B is saved, yet the folders and files browsed on A are forgotten too.
  EXPECT_EQ(save(R"({"id":")" + b + R"(","name":"B again","host":"127.0.0.1","username":"tester"})"),
            R"(ok {"state":true})");
  EXPECT_EQ(list(a, "/sub"), "Open folders from this connection\u2019s browser.");
  EXPECT_FALSE(storage->caches().browsed_entry(a, "/a.txt"));
  // The root can be listed without having been shown, so browsing can start again from there.
  EXPECT_EQ(list(a, "/").substr(0, 2), "ok");
}

// Two steps: the plan of distinct browsed files in deletion order under a
// fresh token, then the confirmation, used once.
TEST_F(ConnectionHandlersTest, ADeletePlanNamesTheBrowsedFilesInOrderAndIsConfirmedOnce) {
  const std::string id = saved_sftp();
  const std::string other = saved_sftp("Other");
  script->entries = {handlers_entry("/b.txt", "b.txt", false), handlers_entry("/a.txt", "a.txt", false),
                     handlers_entry("/A.txt", "A.txt", false), handlers_entry("/sub", "sub", true)};
  // The listing is what makes the files selectable; its reply does not matter here.
  list(id);
  const auto plan = [&](const std::string& connection, std::vector<std::string> ids) {
    return answered(plan_cloud_deletion(*storage, connection, std::move(ids)));
  };
  const std::string browser = "Select a file from the current cloud browser.";
  // A folder cannot be deleted, though the listing showed it.
  EXPECT_EQ(plan(id, {"/sub"}), browser);
  // One id that was not listed refuses the whole plan, including the file that was.
  EXPECT_EQ(plan(id, {"/a.txt", "/gone.txt"}), browser);
  EXPECT_EQ(plan(other, {"/a.txt"}), browser) << "only what this connection's listing showed";

  // Four ids make three files, since "/a.txt" is given twice. The names come back in deletion
  // order, not in the order given.
  const std::string planned = plan(id, {"/b.txt", "/a.txt", "/A.txt", "/a.txt"});
  const std::smatch found = [&] {
    std::smatch match;
    // The match points into `planned`, which must outlive it. A reply of another shape leaves the
    // match empty, and the size check below then prints the reply.
    std::regex_match(planned, match, std::regex(R"re(ok \{"token":"([0-9a-f-]{36})",(.*)\})re"));
    return match;
  }();
  ASSERT_EQ(found.size(), 3u) << planned;
  EXPECT_EQ(found[2].str(), R"("names":["A.txt","a.txt","b.txt"],"provider":"Lab")");
  const std::string token = found[1].str();
  EXPECT_EQ(answered(delete_planned_cloud_files(*storage, *context, token, CancellationToken())),
            R"(ok [{"name":"A.txt","deleted":true},{"name":"a.txt","deleted":true},{"name":"b.txt","deleted":true}])");
  // The driver saw the same order that the plan announced.
  EXPECT_EQ(script->deleted, (std::vector<std::string>{"/A.txt", "/a.txt", "/b.txt"}));
  // The first confirmation used up the token, so repeating it deletes nothing and asks for a new
  // selection.
  EXPECT_EQ(answered(delete_planned_cloud_files(*storage, *context, token, CancellationToken())),
            "The delete confirmation expired. Select the files again.");

  // A save of any connection discards every plan.
  const std::string again = plan(id, {"/a.txt"});
  saved_sftp("Third");
  // The reply begins with `ok {"token":"`, which is 13 characters, and the token is the 36 that
  // follow.
  EXPECT_EQ(answered(delete_planned_cloud_files(*storage, *context, again.substr(13, 36), CancellationToken())),
            "The delete confirmation expired. Select the files again.");
  locked = true;
  EXPECT_EQ(plan(id, {"/a.txt"}), "Wrenhollow is locked.");
}

// Each file is checked against a fresh listing before it goes; one file's
// failure is its own line, and the others still go.
TEST_F(ConnectionHandlersTest, EachPlannedFileIsDeletedOnlyAsItWasListed) {
  const std::string id = saved_sftp();
  script->entries = {handlers_entry("/a.txt", "a.txt", false), handlers_entry("/b.txt", "b.txt", false),
                     handlers_entry("/c.txt", "c.txt", false), handlers_entry("/d.txt", "d.txt", false)};
  list(id);
  const std::string planned = answered(plan_cloud_deletion(*storage, id, {"/a.txt", "/b.txt", "/c.txt", "/d.txt"}));
  ASSERT_TRUE(planned.starts_with("ok ")) << planned;
  const std::string token = planned.substr(13, 36);
  // The plan holds revision "17". The fresh listing now says "18" for "a.txt" and no longer shows
  // "b.txt", so the two get different errors and neither is sent to the driver for deletion.
  script->entries[0].revision = "18";
  script->entries.erase(script->entries.begin() + 1);
  // "c.txt" passes the listing check and fails in the driver's delete; the password in that
  // message is replaced as in a connection test.
  script->delete_failures.emplace("/c.txt", CloudError::response_failed("denied for pw-7f3a9c51"));
  const std::string results = answered(delete_planned_cloud_files(*storage, *context, token, CancellationToken()));
  EXPECT_EQ(results,
            R"(ok [{"name":"a.txt","deleted":false,"error":")" + fmt_cloud_error(CloudErrorKind::RemoteChanged) +
                R"("},{"name":"b.txt","deleted":false,"error":")" + fmt_cloud_error(CloudErrorKind::RemoteUnavailable) +
                R"("},{"name":"c.txt","deleted":false,"error":"Cloud response failed: denied for [credential]"},)"
                R"({"name":"d.txt","deleted":true}])");
  // "d.txt" comes last and still goes, although the three before it failed.
  EXPECT_EQ(script->deleted, (std::vector<std::string>{"/d.txt"}));

  // An SFTP host key that changed: every file says so, and the key waits for a trust.
  const std::string second = answered(plan_cloud_deletion(*storage, id, {"/a.txt"}));
  // The fresh listing fails before any file can be compared. The reply is still a list with one
  // line per file, not an error of the whole request.
  script->failure = CloudError::host_key_needs_trust(kTrustedKey);
  EXPECT_EQ(answered(delete_planned_cloud_files(*storage, *context, second.substr(13, 36), CancellationToken())),
            R"(ok [{"name":"a.txt","deleted":false,"error":"SFTP host key needs trust: )" + std::string(kTrustedKey) +
                R"("}])");
  // The deletion leaves the same observation a connection test does.
  ASSERT_TRUE(storage->caches().pending_host_key());
  EXPECT_EQ(storage->caches().pending_host_key()->fingerprint, kTrustedKey);
}

TEST(DeletePlan, IsFreshForThreeHundredSecondsAndNoLonger) {
  const auto made = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  EXPECT_TRUE(delete_plan_fresh(made, made));
  EXPECT_TRUE(delete_plan_fresh(made, made + std::chrono::seconds(300)));
  // One nanosecond past the limit is too old, and 300.5 seconds is not rounded down to 300.
  EXPECT_FALSE(delete_plan_fresh(made, made + std::chrono::seconds(300) + std::chrono::nanoseconds(1)));
  EXPECT_FALSE(delete_plan_fresh(made, made + std::chrono::milliseconds(300'500)));
}

TEST(DeletePlan, OrdersByLowerCasedNameThenById) {
  std::vector<CloudEntry> entries = {handlers_entry("2", "b.txt", false), handlers_entry("3", "A.txt", false),
                                     handlers_entry("1", "a.txt", false), handlers_entry("0", "\u00c9t\u00e9", false),
                                     handlers_entry("10", "A.txt", false)};
  // Three names become "a.txt" in lower case and are ordered by id as text, so "10" comes before
  // "3". "b.txt" follows, and the name with the accented capital comes last.
  sort_for_deletion(entries);
  std::vector<std::string> order;
  for (const CloudEntry& entry : entries) order.push_back(entry.id);
  EXPECT_EQ(order, (std::vector<std::string>{"1", "10", "3", "2", "0"}));
}

// Each picked file goes under its own name when it is a regular file of at
// most 25 MB whose name the folder does not hold; one file's refusal is its
// own line.
TEST_F(ConnectionHandlersTest, PickedFilesAreUploadedOneByOneNeverOverAListedName) {
  const std::string id = saved_sftp();
  script->entries = {handlers_entry("/taken.txt", "taken.txt", false), handlers_entry("/sub", "sub", true)};
  const fs::path local = folder.path() / "picked";
  fs::create_directories(local / "folder");
  const auto write = [&](const char* name, std::string content) {
    std::ofstream(local / name, std::ios::binary) << content;
  };
  write("notes.txt", "hello");
  write("taken.txt", "x");
  // One byte over the limit and, next, exactly at it: the first is refused and the second
  // uploaded.
  write("big.bin", std::string(kMostUploadBytes + 1, 'b'));
  write("edge.bin", std::string(kMostUploadBytes, 'e'));
  // The link points to a regular file that is uploaded under its own name, yet the link itself is
  // refused: it is not followed.
  fs::create_symlink(local / "notes.txt", local / "link.txt");
  const std::vector<fs::path> paths = {local / "notes.txt", local / "folder",   local / "link.txt", local / "big.bin",
                                       local / "taken.txt", local / "gone.txt", local / "edge.bin"};
  auto results = run(upload_cloud_files(*storage, *context, id, "/", paths, CancellationToken()));
  // The request as a whole succeeds although five of the seven files are refused; an error is kept
  // for problems that concern all of them.
  ASSERT_TRUE(results.has_value()) << fmt_cloud_error(results.error());
  EXPECT_EQ(bj::serialize(*results),
            R"([{"name":"notes.txt","uploaded":true},)"
            R"({"name":"folder","uploaded":false,"error":"Select a regular file."},)"
            R"({"name":"link.txt","uploaded":false,"error":"Select a regular file."},)"
            R"({"name":"big.bin","uploaded":false,"error":"Files must be at most 25 MB."},)"
            R"({"name":"taken.txt","uploaded":false,"error":"A file with that name already exists."},)"
            R"({"name":"gone.txt","uploaded":false,"error":"The cloud storage operation failed."},)"
            R"({"name":"edge.bin","uploaded":true}])");
  // The refused files did not reach the driver, so it created two.
  ASSERT_EQ(script->created.size(), 2u);
  EXPECT_EQ(script->created[0], "//notes.txt=hello");
  EXPECT_EQ(script->created[1].size(), std::string("//edge.bin=").size() + kMostUploadBytes);

  // For refusals of the whole request, where the outcome is an error and not a list of lines.
  const auto whole = [&](std::string destination, std::vector<fs::path> chosen) {
    auto outcome =
        run(upload_cloud_files(*storage, *context, id, std::move(destination), std::move(chosen), CancellationToken()));
    return outcome ? bj::serialize(*outcome) : fmt_cloud_error(outcome.error());
  };
  EXPECT_EQ(whole("/", {}), "Select 1\u2013100 files.");
  // The number of paths is limited to a hundred, and the same path 101 times is over it.
  EXPECT_EQ(whole("/", std::vector<fs::path>(101, local / "notes.txt")), "Select 1\u2013100 files.");
  // The destination must have been shown for this connection, by the same rule as for listing a
  // folder.
  EXPECT_EQ(whole("/elsewhere", {local / "notes.txt"}), "Open folders from this connection\u2019s browser.");
  EXPECT_EQ(script->created.size(), 2u) << "nothing more was sent";
}

// The dialog's answer decides what is uploaded, after the destination was
// listed as the browser lists it.
TEST_F(ConnectionHandlersTest, TheUploadDialogsAnswerIsCheckedBeforeAnyFileGoes) {
  const std::string id = saved_sftp();
  const fs::path notes = folder.path() / "notes.txt";
  std::ofstream(notes) << "n";
  // Without a folder id the upload goes to the root. The answer is set before the call because the
  // dialog is opened inside it.
  const auto upload = [&](bj::value answer) {
    dialog_answer = std::move(answer);
    return answered(upload_to_cloud(*storage, *context, id, std::nullopt, CancellationToken(), CancellationToken()));
  };
  // One path more than the dialog's limit of twenty.
  bj::array twenty_one(21, bj::value(notes.string()));
  struct Case {
    bj::value answer;
    std::string reply;
  };
  // A cancelled dialog uploads nothing even if it names files. "canceled" as text does not count
  // as cancelled, and with no paths beside it the answer is refused. A path must be an absolute
  // one given as text. An empty choice passes the dialog's checks and is refused by the upload's
  // own limit of 1 to 100.
  const Case cases[] = {
      {bj::object{{"canceled", true}, {"filePaths", bj::array{notes.string()}}}, "ok []"},
      {bj::object{{"canceled", false}, {"filePaths", twenty_one}}, "Select up to twenty files."},
      {bj::object{{"canceled", "true"}}, "Select up to twenty files."},
      {bj::object{{"filePaths", bj::array{"notes.txt"}}}, "Invalid file chooser result."},
      {bj::object{{"filePaths", bj::array{5}}}, "Invalid file chooser result."},
      {bj::object{{"canceled", false}, {"filePaths", bj::array()}}, "Select 1\u2013100 files."},
      {bj::object{{"canceled", false}, {"filePaths", bj::array{notes.string()}}},
       R"(ok [{"name":"notes.txt","uploaded":true}])"},
  };
  for (const Case& c : cases) {
    const std::string reply = upload(c.answer);
    EXPECT_EQ(reply, c.reply) << bj::serialize(c.answer);
  }
  // The dialog was opened in every case, so the refusals come from its answer and not from a check
  // before it.
  ASSERT_EQ(dialogs.size(), std::size(cases));
  EXPECT_EQ(bj::serialize(dialogs[0]),
            R"({"title":"Upload files to cloud storage","properties":["openFile","multiSelections"]})");
  EXPECT_EQ(script->created, (std::vector<std::string>{"//notes.txt=n"}));
  // Seven cases give seven listings before the dialog. The one upload that goes ahead lists again
  // to look for taken names, which makes eight.
  EXPECT_EQ(script->listed.size(), std::size(cases) + 1)
      << "the destination is listed before every dialog, and once more by the upload";
}

// Staged files as links: the view of the chat's own link, and the removal
// of only the chat's references' temporary copies.
TEST_F(ConnectionHandlersTest, AChatSeesItsOwnLinksAndDiscardsOnlyItsReferencesCopies) {
  const auto paths = local::CloudFolderPaths::from_data_folder(folder.path());
  fs::create_directories(paths.temporary);
  // Writes a real copy and stores the identity read from its open descriptor. That identity is how
  // a copy is recognised later, even if another file has taken its path.
  const auto link_of = [&](std::string id, std::string chat, std::string mode) {
    CloudLink link;
    link.id = std::move(id);
    link.connection_id = "c1";
    link.file = handlers_entry("/r.txt", "r.txt", false);
    link.chat_id = std::move(chat);
    link.project_id = "p1";
    link.project_path = "/src/p";
    link.mode = std::move(mode);
    link.name = "r.txt";
    link.local_path = (paths.temporary / link.id).string();
    std::ofstream(link.local_path) << "copy";
    const common::os::UniqueFd opened(::open(link.local_path.c_str(), O_RDONLY | O_CLOEXEC));
    link.local_identity = local::read_file_identity(opened.get()).value();
    return link;
  };
  // The edit link has a copy in the temporary folder as well, so that the discard below has
  // something it must leave alone.
  CloudLink edited = link_of("e1", "chat", "edit");
  edited.working_path = ".brackmoor-cloud/e1/r.txt";
  edited.published_at = "1766138400.000Z";
  std::vector<CloudLink> links = {link_of("r1", "chat", "reference"), link_of("r2", "other", "reference"), edited};
  storage = std::make_shared<CloudStorage>(
      paths, protection, [this] { return !locked.load(); }, links, std::nullopt);

  const auto lookup = [&](std::string id, std::optional<std::string> chat) {
    auto view = run(lookup_cloud_link(*storage, std::move(id), std::move(chat)));
    return view ? bj::serialize(*view) : fmt_cloud_error(view.error());
  };
  // The view leaves out the path and identity of the local copy and gives null for a working path
  // or publishing time that is not set.
  EXPECT_EQ(lookup("r1", "chat"),
            R"({"id":"r1","connectionId":"c1","file":)" + bj::serialize(cloud_entry_to_json(links[0].file)) +
                R"(,"workingPath":null,"chatId":"chat","projectId":"p1","projectPath":"/src/p","mode":"reference",)"
                R"("name":"r.txt","publishedAt":null})");
  EXPECT_NE(lookup("e1", "chat").find(R"("workingPath":".brackmoor-cloud/e1/r.txt")"), std::string::npos);
  EXPECT_NE(lookup("e1", "chat").find(R"("publishedAt":"1766138400.000Z"})"), std::string::npos);
  // A link of another chat gets the same answer as one that does not exist, so the reply does not
  // tell the two apart.
  EXPECT_EQ(lookup("r2", "chat"), "Cloud reference no longer exists.");
  EXPECT_EQ(lookup("gone", std::nullopt), "Cloud reference no longer exists.");

  // The list mixes the chat's reference, given twice, with another chat's reference and an edit.
  // Those that do not qualify are passed over in silence, and the repeat does no harm.
  EXPECT_EQ(answered(discard_temporary_copies(*storage, *context, {"r1", "r2", "e1", "r1"}, "chat")), "ok true");
  EXPECT_FALSE(fs::exists(paths.temporary / "r1"));
  EXPECT_TRUE(fs::exists(paths.temporary / "r2")) << "another chat's reference";
  EXPECT_TRUE(fs::exists(paths.temporary / "e1")) << "an edit's file";
  EXPECT_EQ(answered(discard_temporary_copies(*storage, *context, {"r1"}, "chat")), "ok true") << "gone already";
  // A copy swapped for another file is not removed.
  // Made while the old one still exists, so it cannot take over its inode.
  std::ofstream(paths.temporary / "r2.new") << "someone else's";
  // The rename puts a different file under the old path: the path still exists, but its identity
  // is no longer the one stored in the link.
  fs::rename(paths.temporary / "r2.new", paths.temporary / "r2");
  EXPECT_EQ(answered(discard_temporary_copies(*storage, *context, {"r2"}, "other")),
            "Local file identity or project scope changed.");
  EXPECT_TRUE(fs::exists(paths.temporary / "r2"));
  locked = true;
  // The lookup has its own sentence for a locked app, different from that of the connection
  // handlers.
  EXPECT_EQ(lookup("r1", "chat"), "Unlock Wrenhollow to use cloud storage.");
}

// A reference is read from its temporary copy once, which then goes, and
// downloaded again after; an edit answers its stored record.
TEST_F(ConnectionHandlersTest, AReferenceIsReadFromItsCopyOnceThenDownloadedAndAnEditAnswersItsRecord) {
  // The connection has to be a saved one, because the second read of the reference downloads
  // through it.
  const std::string connection = saved_sftp();
  const auto paths = local::CloudFolderPaths::from_data_folder(folder.path());
  fs::create_directories(paths.temporary);
  const std::string reference_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string edit_id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  const auto link_of = [&](const std::string& id, std::string mode) {
    CloudLink link;
    link.id = id;
    link.connection_id = connection;
    link.file = handlers_entry("/r.txt", "r.txt", false);
    link.chat_id = "chat";
    link.project_id = "p1";
    link.project_path = "/src/p";
    link.mode = mode;
    link.name = "r.txt";
    link.local_path = (paths.temporary / id).string();
    std::ofstream(link.local_path) << "copied text";
    const common::os::UniqueFd opened(::open(link.local_path.c_str(), O_RDONLY | O_CLOEXEC));
    link.local_identity = local::read_file_identity(opened.get()).value();
    // The stored record and the link refer to each other through `linkId`, and both name the same
    // connection, chat and mode.
    records[id] = bj::object{{"id", id},
                             {"kind", "file"},
                             {"chatId", "chat"},
                             {"cloud", bj::object{{"connectionId", connection}, {"linkId", id}, {"mode", mode}}}};
    return link;
  };
  std::vector<CloudLink> links = {link_of(reference_id, "reference"), link_of(edit_id, "edit")};
  // The sealed connections file is read back and handed to the new storage. Without it the storage
  // would know the links but not the connection they download through.
  std::ifstream saved_file(paths.connections, std::ios::binary);
  std::string saved_text((std::istreambuf_iterator<char>(saved_file)), std::istreambuf_iterator<char>());
  storage = std::make_shared<CloudStorage>(
      paths, protection, [this] { return !locked.load(); }, links, std::move(saved_text));
  const auto read = [&](const std::string& id, std::string project = "p1", std::string folder_path = "/src/p") {
    return answered(read_cloud_attachment(*storage, *context, id, "chat", std::move(project), std::move(folder_path),
                                          CancellationToken(), CancellationToken()));
  };
  // "copied text" is 11 bytes long, and the hash is taken over the same text.
  const std::string text_of =
      R"("content":"copied text","sha256":")" + common::crypto::sha256_hex("copied text") + R"(","bytes":11,)";
  const std::string first = read(reference_id);
  EXPECT_NE(first.find(text_of), std::string::npos) << first;
  EXPECT_NE(first.find(R"("readOnly":true})"), std::string::npos) << first;
  EXPECT_FALSE(fs::exists(paths.temporary / reference_id)) << "the copy goes once read";
  // No content was scripted yet, so a download would have failed; the count confirms that the copy
  // alone was used.
  EXPECT_EQ(script->downloads, 0);

  script->download = "fresh text";
  // The copy is gone, so the same call now takes the text from the provider.
  EXPECT_NE(read(reference_id).find(R"("content":"fresh text")"), std::string::npos);
  EXPECT_EQ(script->downloads, 1);
  // One byte over two million: the size rule for references holds for the later download too.
  script->download = std::string(2'000'001, 'x');
  EXPECT_EQ(read(reference_id),
            "Reference supports UTF-8 text up to 2 MB. Use Edit to download other file types (up to 25 MB).");

  // The oversized download is still scripted, but the edit is answered from its record and does
  // not meet the reference's size rule.
  EXPECT_EQ(read(edit_id), "ok " + bj::serialize(records[edit_id])) << "an edit's record as stored";
  // The project id and its folder must both match the link: a different id fails, and so does the
  // same project at another path.
  EXPECT_EQ(read(reference_id, "p2"), "Cloud attachment belongs to another project.");
  EXPECT_EQ(read(reference_id, "p1", "/src/moved"), "Cloud attachment belongs to another project.");
  // An id must have the full UUID shape. One character short, or an "x" among the hex digits, is
  // refused before the record is looked up; the well-formed but unknown id after these gets as far
  // as the engine's own refusal.
  EXPECT_EQ(read(reference_id.substr(1)), "Invalid attachment reference.");
  EXPECT_EQ(read("0f8fad5b-d9cb-469f-a165-70867728950x"), "Invalid attachment reference.");
  EXPECT_EQ(read("9f8fad5b-d9cb-469f-a165-70867728950e"), "Attachment not found.");
}

}  // namespace
}  // namespace brackmoor::cloud
