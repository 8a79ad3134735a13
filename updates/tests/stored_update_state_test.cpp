/*
 * Exercises the stored update state through real files in a temporary data folder: marking a
 * staged release pending, reading phase and versions back, and asking for the downloads folder.
 * SetUp settles the paths, and stage() writes a release folder with a signed pointer that the
 * tests then copy, forge or damage. Within a test the steps share one storage folder, so later
 * steps see the files that earlier ones left.
 */
#include "updates/stored_update_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "publisher.h"
#include "release_tool.h"
#include "test_support.h"
#include "updates/digests.h"
#include "updates/pointer_files.h"
#include "updates/update_storage.h"

namespace brackmoor::updates {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

class StoredUpdateStateTest : public testing::PublisherTest {
 protected:
  void SetUp() override {
    runtime_ = runtime();
    runtime_.data_folder = data_.path();
    // The storage path is worked out from the data folder and the descriptor, so both have to be
    // final before this line.
    runtime_.update_storage_folder = update_storage_folder(data_.path(), runtime_.descriptor);
  }

  fs::path storage() const { return runtime_.update_storage_folder; }

  // A staged release whose folder holds the files its signed manifest lists.
  Pointer stage(const std::string& version) {
    const std::string directory = version + "-0b1e6f2a-8d3c-4e1f-9a7b-5c6d7e8f9a0b";
    const fs::path folder = storage() / "releases" / directory;
    Manifest m = release();
    m.version = version;
    // The files release() lists are dropped, so that the manifest names exactly the four files
    // written below.
    m.files.clear();
    const std::vector<std::pair<std::string, std::string>> files{
        {"frontend/index.html", "<html></html>"},
        {"frontend/app.js", "run();"},
        {"data/pets/a.json", "{}"},
        {"agent/engine", "#!/bin/sh\n"}};
    for (const auto& [path, content] : files) {
      testing::write_file(folder / path, content);
      m.files[path] = FileRecord{sha256_hex(content), content.size(), path == "agent/engine"};
    }
    testing::set_owner_executable(folder / "agent/engine", true);
    // Signing comes after the last change to the manifest, because a later edit breaks the
    // signature; the forged pointers in the tests rely on that.
    Pointer pointer{version, directory, sign({build_manifest_value(m)})[0]};
    EXPECT_TRUE(write_pointer(storage() / "staged" / (version + ".json"), pointer));
    return pointer;
  }

  TempDir data_;
  UpdateRuntime runtime_;
};

TEST_F(StoredUpdateStateTest, MarkingAStagedReleasePendingAndWhatLeavesPendingAsItWas) {
  ASSERT_TRUE(ensure_update_storage(runtime_));
  const Pointer staged = stage("1.1.0");
  ASSERT_TRUE(mark_release_pending(runtime_, "1.1.0"));
  EXPECT_EQ(testing::read_file(storage() / "pending.json"), "{\n  \"version\": \"1.1.0\"\n}\n");

  // The staged pointer of 1.2.0 carries 1.1.0's release.
  Pointer swapped = staged;
  ASSERT_TRUE(write_pointer(storage() / "staged/1.2.0.json", swapped));
  // This text is unlike what a successful mark writes, so the comparison after each row would show
  // a rewrite.
  testing::write_file(storage() / "pending.json", "kept as it was");
  struct Row {
    const char* name;
    std::string version;
    std::function<void()> change;
    std::string message;
  };
  // The rows run in order on the same folder and their changes stay. The changed app.js is still
  // there when the forged signature is tried, and the expected message shows that the signature is
  // judged before the file hashes. The changed text is six bytes long like "run();", so the size
  // matches and the hash alone gives it away.
  const std::vector<Row> rows{
      {"not a strict version", "1.1", [] {}, "invalid update metadata: version must be strict numeric semver"},
      {"another version's pointer", "1.2.0", [] {},
       "invalid update metadata: staged pointer version mismatch"},
      {"nothing staged", "3.0.0", [] {}, ""},
      {"a changed release file", "1.1.0",
       [&] {
         testing::write_file(storage() / "releases" / staged.directory / "frontend/app.js", "fun();");
       },
       "invalid update metadata: file hash mismatch: frontend/app.js"},
      {"a forged signature", "1.1.0",
       [&] {
         Pointer forged = staged;
         forged.manifest.payload.notes = "changed";
         ASSERT_TRUE(write_pointer(storage() / "staged/1.1.0.json", forged));
       },
       "signature is missing or not trusted"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.change();
    auto marked = mark_release_pending(runtime_, row.version);
    ASSERT_FALSE(marked);
    // An empty message stands for the plain ENOENT of the missing staged pointer.
    if (row.message.empty()) {
      EXPECT_EQ(marked.error(), UpdateError::io_errno(ENOENT));
    } else {
      EXPECT_EQ(update_error_message(marked.error()), row.message);
    }
    EXPECT_EQ(testing::read_file(storage() / "pending.json"), "kept as it was");
    // The lock was let go on the failing path.
    EXPECT_EQ(testing::run_quiet({"flock", "-n", (storage() / "writer.lock").string(), "true"}), 0);
  }
}

TEST_F(StoredUpdateStateTest, StateAndInstalledVersionFromThePointerFiles) {
  // No storage folder: the baseline is installed, but the state cannot be read.
  auto baseline = read_installed_version(runtime_);
  ASSERT_TRUE(baseline);
  EXPECT_EQ(*baseline, "1.0.0");
  auto no_storage = read_stored_update_state(runtime_, "1.0.0");
  ASSERT_FALSE(no_storage);
  EXPECT_EQ(no_storage.error().kind(), UpdateErrorKind::Io);

  ASSERT_TRUE(ensure_update_storage(runtime_));
  auto empty = read_stored_update_state(runtime_, "1.0.0");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (StoredUpdateState{StoredUpdatePhase::Idle, "1.0.0", "1.0.0", std::nullopt, std::nullopt,
                                       "Native updates require an explicit user action."}));

  const Pointer active = stage("1.1.0");
  ASSERT_TRUE(write_pointer(storage() / "active.json", active));
  // No release 1.2.0 is staged here; the state takes the version from pending.json as it stands.
  ASSERT_TRUE(write_pending_pointer(storage() / "pending.json", {"1.2.0"}));
  auto ready = read_stored_update_state(runtime_, "1.0.0");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->phase, StoredUpdatePhase::Ready);
  EXPECT_EQ(ready->installed_version, "1.1.0");
  EXPECT_EQ(ready->pending_version, "1.2.0");
  EXPECT_EQ(read_installed_version(runtime_).value_or(""), "1.1.0");

  // active.json and pending.json are still in place, so the Trial phase shows that trial.json
  // outranks a pending release.
  TrialPointer trial{"1.2.0", "1.2.0-x", active, "1.2.0-b", "boot", 1, active.manifest};
  ASSERT_TRUE(write_trial_pointer(storage() / "trial.json", trial));
  EXPECT_EQ(read_stored_update_state(runtime_, "1.0.0")->phase, StoredUpdatePhase::Trial);

  // An active.json whose signature fails: the state still names it, the
  // installed version is refused.
  Pointer forged = active;
  forged.manifest.payload.notes = "changed";
  ASSERT_TRUE(write_pointer(storage() / "active.json", forged));
  EXPECT_EQ(read_stored_update_state(runtime_, "1.0.0")->installed_version, "1.1.0");
  EXPECT_EQ(read_installed_version(runtime_).error(), UpdateError::signature());

  // An unreadable trial.json fails the whole read; the state does not fall back to the pending
  // release that is still recorded.
  testing::write_file(storage() / "trial.json", "{");
  auto broken = read_stored_update_state(runtime_, "1.0.0");
  ASSERT_FALSE(broken);
  EXPECT_EQ(update_error_message(broken.error()),
            "invalid update metadata: EOF while parsing an object at line 1 column 2");
}

TEST_F(StoredUpdateStateTest, DownloadsFolderExistsOnceAsked) {
  // ensure_update_storage has not run in this test, so the call has to create the missing parent
  // folders as well.
  auto downloads = update_downloads_folder(runtime_);
  ASSERT_TRUE(downloads);
  EXPECT_EQ(*downloads, storage() / "downloads");
  EXPECT_TRUE(fs::is_directory(*downloads));
}

}  // namespace
}  // namespace brackmoor::updates
