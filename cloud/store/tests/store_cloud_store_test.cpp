#include "cloud/records/links_file.h"
#include "cloud/store/cloud_store.h"
#include "common/async/strand.h"
#include "common/async/tests/support/async_test_support.h"
#include "common/os/tests/temp_dir.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace brackmoor::cloud {
namespace {

namespace fs = std::filesystem;
namespace async_testing = common::async::testing;
using common::async::Task;
using common::os::testing::mode_of;
using common::os::testing::read_plain;
using common::os::testing::TempDir;
using common::os::testing::write_plain;
using Connections = std::vector<CloudConfig>;
using LoadResult = std::expected<Connections, CloudError>;
using SaveResult = std::expected<void, CloudError>;

constexpr std::string_view kSealMark = "SEAL";

// Seals by putting "SEAL" before the text and opens by taking it off; its
// availability and label can be changed, and sealing can be held at a gate
// until the test opens it.
class GatedProtection final : public CredentialProtection {
 public:
  std::atomic<bool> available = true;
  std::string label = std::string(kOsProtectedLabel);
  std::optional<CloudError> protect_error;

  mutable std::atomic<int> protects = 0;
  mutable std::atomic<int> unprotects = 0;
  mutable std::atomic<int> sealing_now = 0;
  mutable std::atomic<int> most_sealing_at_once = 0;

  bool is_available() const override { return available; }
  std::string_view storage_label() const override { return label; }

  std::expected<std::vector<std::uint8_t>, CloudError> protect(std::span<const std::uint8_t> plaintext) const override {
    ++protects;
    const int now = ++sealing_now;
    most_sealing_at_once = std::max(most_sealing_at_once.load(), now);
    {
      std::unique_lock lock(mutex_);
      gate_turned_.wait(lock, [&] { return !held_; });
    }
    --sealing_now;
    if (protect_error) return std::unexpected(*protect_error);
    std::vector<std::uint8_t> sealed(kSealMark.begin(), kSealMark.end());
    sealed.insert(sealed.end(), plaintext.begin(), plaintext.end());
    return sealed;
  }

  std::expected<std::string, CloudError> unprotect(std::span<const std::uint8_t> stored) const override {
    ++unprotects;
    std::string all(stored.begin(), stored.end());
    if (!all.starts_with(kSealMark)) return std::unexpected(CloudErrorKind::ConnectionsUnreadable);
    return all.substr(kSealMark.size());
  }

  /// Sealing waits from now until release().
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    gate_turned_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable gate_turned_;
  bool held_ = false;
};

std::string sealed_text(std::string_view text) { return std::string(kSealMark) + std::string(text); }

CloudConfig store_connection(std::string id, CloudKind kind) {
  CloudConfig config;
  config.id = std::move(id);
  config.type = kind;
  config.name = "Name of " + config.id;
  config.token = "tok-" + config.id;
  config.password = "pw-" + config.id;
  config.host = "files.example";
  config.username = "ann";
  config.port = 2121;
  config.secure = false;
  return config;
}

// A cloud storage folder in a scratch folder, its store over a gated
// protection, and the store's operations run to their end.
class CloudStoreTest : public async_testing::AsyncTest {
 protected:
  CloudStoreTest() : folder(scratch / "cloud-storage"), file(folder / "connections.enc") {
    fs::create_directory(folder);
  }

  std::unique_ptr<CloudStore> open_store(std::optional<std::string> stored) {
    return std::make_unique<CloudStore>(file, protection, std::move(stored));
  }
  // The store as the folder holds it now.
  std::unique_ptr<CloudStore> reopen() {
    if (!fs::exists(file)) return open_store(std::nullopt);
    return open_store(read_plain(file));
  }

  LoadResult load(CloudStore& store) { return run(load_cloud_connections(store)); }
  SaveResult save(CloudStore& store, Connections list) { return run(save_cloud_connections(store, std::move(list))); }

  // Starts a save on a strand of its own.
  std::future<SaveResult> start_save(CloudStore& store, Connections list) {
    return boost::asio::co_spawn(runtime.make_strand(), save_cloud_connections(store, std::move(list)),
                                 boost::asio::use_future);
  }

  TempDir scratch;
  fs::path folder;
  fs::path file;
  std::shared_ptr<GatedProtection> protection = std::make_shared<GatedProtection>();
};

template <typename T>
std::string store_outcome(const std::expected<T, CloudError>& result) {
  return result ? std::string("ok") : fmt_cloud_error(result.error());
}

const std::string kKeyringLocked = "Unlock the operating system keyring before saving cloud credentials.";
const std::string kUnreadable =
    "The encrypted cloud connections could not be unlocked. The original has been retained.";
const std::string kSecureStorageFailed = "The secure storage host failed.";
const std::string kOperationFailed = "The cloud storage operation failed.";

TEST_F(CloudStoreTest, WithoutAFileTheListIsEmptyAndTheFirstSaveCreatesTheFile) {
  auto store = open_store(std::nullopt);
  EXPECT_EQ(load(*store).value(), Connections());
  EXPECT_EQ(protection->unprotects, 0);
  EXPECT_FALSE(fs::exists(file));

  const Connections list{store_connection("a", CloudKind::Sftp), store_connection("b", CloudKind::Box)};
  ASSERT_EQ(store_outcome(save(*store, list)), "ok");
  EXPECT_EQ(load(*store).value(), list);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(load(*reopen()).value(), list);
}

TEST_F(CloudStoreTest, TheFileIsTheSealedCompactArrayWithEveryKeyInItsOrder) {
  auto store = open_store(std::nullopt);
  ASSERT_EQ(store_outcome(save(*store, {store_connection("a", CloudKind::Ftp)})), "ok");
  EXPECT_EQ(read_plain(file),
            sealed_text(R"([{"id":"a","type":"ftp","name":"Name of a","root":"","token":"tok-a","password":"pw-a",)"
                        R"("host":"files.example","username":"ann","port":2121,"secure":false,"fingerprint":""}])"));
  // Removing the last connection saves an empty list; the file stays.
  ASSERT_EQ(store_outcome(save(*store, {})), "ok");
  EXPECT_EQ(read_plain(file), sealed_text("[]"));
  EXPECT_EQ(load(*reopen()).value(), Connections());
}

TEST_F(CloudStoreTest, StoredRecordsTakeTheirDefaultsAndABadRecordRefusesTheWholeList) {
  struct Case {
    std::string text;
    std::string outcome;
  };
  const std::vector<Case> cases{
      {R"([{"type":"sftp","name":"n"}])", "ok"},
      {" \t\r\n[ {\"name\":\"n\",\"type\":\"box\",\"later\":[1,{}]} ] \n", "ok"},
      {R"([{"type":"sftp"}])", kUnreadable},
      {R"([{"name":"n"}])", kUnreadable},
      {R"([{"type":"Dropbox","name":"n"}])", kUnreadable},
      {R"([{"type":"ftp","name":"n","port":65536}])", kUnreadable},
      {R"([{"type":"ftp","name":"n","secure":null}])", kUnreadable},
      {R"([{"type":"ftp","name":"n","name":"m"}])", kUnreadable},
      {R"([{"type":"ftp","name":"n"}] x)", kUnreadable},
      {R"({"type":"ftp","name":"n"})", kUnreadable},
      {"", kUnreadable},
  };
  for (const Case& c : cases) {
    auto result = load(*open_store(sealed_text(c.text)));
    EXPECT_EQ(store_outcome(result), c.outcome) << c.text;
    if (!result) continue;
    ASSERT_EQ(result->size(), 1u) << c.text;
    const CloudConfig& read = result->front();
    EXPECT_EQ(read.id, "");
    EXPECT_EQ(read.port, 0);
    EXPECT_TRUE(read.secure);
    EXPECT_EQ(read.root, "");
  }
}

TEST_F(CloudStoreTest, AnEnvelopeOfExactlySixteenMebibytesIsOpenedAndOneByteMoreIsNot) {
  // The largest envelope that opens: "[", spaces, "]" behind the seal mark.
  std::string largest = sealed_text("[");
  largest.resize(kCloudRecordFileLimit - 1, ' ');
  largest.push_back(']');
  ASSERT_EQ(largest.size(), kCloudRecordFileLimit);
  EXPECT_EQ(load(*open_store(largest)).value(), Connections());
  EXPECT_EQ(protection->unprotects, 1);

  largest.insert(largest.size() - 1, " ");
  EXPECT_EQ(store_outcome(load(*open_store(largest))), kUnreadable);
  EXPECT_EQ(protection->unprotects, 1);
}

TEST_F(CloudStoreTest, AnUnusableProtectionRefusesLoadAndSaveAndTouchesNothing) {
  const Connections before{store_connection("a", CloudKind::Dropbox)};
  auto store = open_store(std::nullopt);
  ASSERT_EQ(store_outcome(save(*store, before)), "ok");
  const std::string file_before = read_plain(file);

  struct Case {
    const char* name;
    bool available;
    std::string label;
  };
  for (const Case& c : {Case{"unavailable", false, std::string(kOsProtectedLabel)},
                        Case{"basic text", true, std::string(kBasicTextLabel)}}) {
    protection->available = c.available;
    protection->label = c.label;
    EXPECT_EQ(store_outcome(load(*store)), kKeyringLocked) << c.name;
    EXPECT_EQ(store_outcome(save(*store, {})), kKeyringLocked) << c.name;
  }
  EXPECT_EQ(protection->protects, 1);
  EXPECT_EQ(protection->unprotects, 0);
  EXPECT_EQ(read_plain(file), file_before);

  // Any other label passes.
  protection->available = true;
  protection->label = "some keyring";
  EXPECT_EQ(load(*store).value(), before);

  CloudStore without_protection(file, nullptr, read_plain(file));
  EXPECT_EQ(store_outcome(load(without_protection)), kKeyringLocked);
  EXPECT_EQ(store_outcome(save(without_protection, {})), kKeyringLocked);
}

TEST_F(CloudStoreTest, AFailedSaveLeavesTheFileAndTheNextLoadAsTheyWere) {
  const Connections before{store_connection("kept", CloudKind::Gdrive)};
  auto store = open_store(std::nullopt);
  ASSERT_EQ(store_outcome(save(*store, before)), "ok");
  const std::string file_before = read_plain(file);
  const Connections after{store_connection("new", CloudKind::Onedrive)};

  // Sealing fails with the protection's own error.
  protection->protect_error = CloudError(CloudErrorKind::AppLocked);
  EXPECT_EQ(store_outcome(save(*store, after)), "Unlock Wrenhollow to use cloud storage.");
  protection->protect_error.reset();

  // A list whose text is over 16 MiB is never sealed.
  CloudConfig huge = store_connection("huge", CloudKind::Box);
  huge.name.assign(kCloudRecordFileLimit, 'n');
  const int seals = protection->protects;
  EXPECT_EQ(store_outcome(save(*store, {huge})), kSecureStorageFailed);
  EXPECT_EQ(protection->protects, seals);

  EXPECT_EQ(read_plain(file), file_before);
  EXPECT_EQ(load(*store).value(), before);
}

TEST_F(CloudStoreTest, ASaveWhoseMoveFailsLeavesNoTemporaryFileAndTheCacheAsItWas) {
  const Connections before{store_connection("kept", CloudKind::Sftp)};
  auto store = open_store(sealed_text(R"([{"id":"kept","type":"sftp","name":"Name of kept","token":"tok-kept",)"
                                      R"("password":"pw-kept","host":"files.example","username":"ann",)"
                                      R"("port":2121,"secure":false}])"));
  ASSERT_EQ(load(*store).value(), before);
  // A folder where the file should be: the new file cannot be moved over it.
  fs::create_directory(file);
  write_plain(file / "inside", "x");

  auto failed = save(*store, {store_connection("new", CloudKind::Sftp)});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(fmt_cloud_error(failed.error()), kOperationFailed);
  EXPECT_EQ(load(*store).value(), before);
  EXPECT_TRUE(fs::is_directory(file));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"connections.enc"});
}

TEST_F(CloudStoreTest, AFolderThatIsALinkIsRefusedAndWhatItLeadsToStaysAsItWas) {
  const fs::path real = scratch / "elsewhere";
  fs::create_directory(real);
  write_plain(real / "connections.enc", sealed_text("[]"));
  const fs::path linked = scratch / "linked";
  fs::create_directory_symlink(real, linked);
  CloudStore store(linked / "connections.enc", protection, sealed_text("[]"));

  EXPECT_EQ(store_outcome(save(store, {store_connection("a", CloudKind::Box)})), kSecureStorageFailed);
  EXPECT_EQ(read_plain(real / "connections.enc"), sealed_text("[]"));
  EXPECT_EQ(load(store).value(), Connections());
}

TEST_F(CloudStoreTest, SavesRunOneAtATimeAndALoadBesideOneSeesTheListBeforeIt) {
  const Connections first{store_connection("first", CloudKind::Ftp)};
  const Connections second{store_connection("second", CloudKind::Ftp), store_connection("third", CloudKind::Box)};
  auto store = open_store(std::nullopt);
  ASSERT_EQ(store_outcome(save(*store, {store_connection("old", CloudKind::Box)})), "ok");
  const Connections old = load(*store).value();

  protection->hold();
  auto saving_first = start_save(*store, first);
  ASSERT_TRUE(run(async_testing::eventually([&] { return protection->sealing_now == 1; })));
  auto saving_second = start_save(*store, second);

  // While the first save is sealing, a load sees the list from before it.
  EXPECT_EQ(load(*store).value(), old);
  protection->release();
  EXPECT_EQ(store_outcome(run(async_testing::finish(saving_first))), "ok");
  EXPECT_EQ(store_outcome(run(async_testing::finish(saving_second))), "ok");

  EXPECT_EQ(protection->most_sealing_at_once, 1);
  EXPECT_EQ(load(*store).value(), second);
  EXPECT_EQ(load(*reopen()).value(), second);
}

}  // namespace
}  // namespace brackmoor::cloud
