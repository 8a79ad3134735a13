/*
 * Stages signed releases from full and delta archives in a temporary update storage and checks
 * what is left on disk. A successful run turns a downloaded archive into a folder in "releases"
 * and a pointer in "staged"; a failed or cancelled one must leave neither, and must let go of the
 * writer lock. The observed variants report each StagingStep to a callback, which lets a test
 * cancel, tamper or kill the process at a chosen moment. The last tests cover which release
 * folders are swept away and which are kept.
 */
#include "updates/release_staging.h"

#include "common/text/ids.h"
#include "storage_fixture.h"
#include "stored_zip.h"
#include "test_support.h"
#include "updates/archive_readers.h"
#include "updates/digests.h"
#include "updates/manifest_json.h"
#include "updates/pointer_files.h"
#include "updates/runtime_verification.h"
#include "updates/stored_update_state.h"
#include "updates/strict_zip.h"
#include "updates/update_storage.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace brackmoor::updates {
namespace {

namespace fs = std::filesystem;
using detail::StagingStep;
using testing::PayloadFiles;
using testing::read_file;
using testing::write_file;

// The baseline the fixture installs, and the release built over it.
const std::string kBaseIndex = "<html>base</html>";
const std::string kAgent = "#!/bin/sh\nexit 0\n";
// Chunk A serves two files: its bytes 0 to 4 are "newer" and its bytes 5 and 6 are "{}". Changing
// its text moves the offsets used in delta_release.
const std::string kChunkA = "newer{}";
const std::string kChunkB = "run();";
const PayloadFiles kRelease{{"agent/engine", kAgent},
                            {"data/pets/a.json", "{}"},
                            {"frontend/app.js", "run();"},
                            {"frontend/index.html", "<html>newer</html>"}};

// With the error code overload, a folder that cannot be opened gives an empty set instead of an
// exception, so a missing folder and an empty one look the same to the caller.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Tells whether extraction has produced anything yet. Subfolders alone do not count, because they
// may be made before the first file.
bool holds_a_file(const fs::path& folder) {
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(folder, ec)) {
    if (entry.is_regular_file()) return true;
  }
  return false;
}

// lstat reports on a link itself and not on its target. The mask keeps the set-id and sticky bits,
// so a stray one would show up as a wrong mode.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Adds to the storage fixture the builders for releases, archives and deltas, and the checks for
// the state after a success or a failure. The builders return unsigned manifests, so a test can
// alter one before it passes it to signed_.
class ReleaseStagingTest : public testing::StorageTest {
 protected:
  // The base fixture comes first, since the baseline and the storage are both set up on its
  // runtime_.
  void SetUp() override {
    StorageTest::SetUp();
    install_baseline({{"frontend/index.html", kBaseIndex}, {"agent/engine", kAgent}, {"host/shell", "shell"}});
    ASSERT_TRUE(ensure_update_storage(runtime_));
  }

  // A signable release of `version` listing `files`; agent/ files are
  // programs.
  static Manifest release_of(const std::string& version, const PayloadFiles& files) {
    // Starts from the sample release for the fields that must suit the runtime, then drops
    // everything that describes files, so that the inventory and the payload lists come from the
    // given files alone.
    Manifest m = release();
    m.version = version;
    m.files.clear();
    m.payload.frontend.clear();
    m.payload.data.clear();
    m.payload.agent.reset();
    for (const auto& [path, content] : files) {
      const bool program = path.starts_with("agent/");
      m.files[path] = FileRecord{sha256_hex(content), content.size(), program};
      if (program) {
        // There is room for one agent path only, so with two agent/ files the later one would be
        // kept here, while both would stay in the inventory.
        m.payload.agent = path;
      } else if (path.starts_with("frontend/")) {
        m.payload.frontend.push_back(path);
      } else {
        m.payload.data.push_back(path);
      }
    }
    return m;
  }

  static std::string archive_of(const PayloadFiles& files) {
    std::vector<testing::StoredEntry> entries;
    for (const auto& [path, content] : files) entries.push_back({path, content});
    return testing::stored_zip(entries);
  }

  // The full release of `files` with the record of `archive`.
  static Manifest full_release(const PayloadFiles& files, const std::string& archive) {
    // The archive record is computed from the bytes passed in and is not compared with the files.
    // A test can therefore sign an archive whose content contradicts the inventory.
    Manifest m = release_of("1.1.0", files);
    m.archive = ArchiveRecord{"full.zip", sha256_hex(archive), archive.size()};
    return m;
  }

  // kRelease as a delta over a base of `base_version` holding `base`:
  // agent/engine unchanged, frontend/index.html rebuilt from its base file
  // and chunk A, the two others from chunks A and B alone.
  struct Delta {
    Manifest manifest;
    std::string archive;
  };
  // The base is given by version and inventory, so the same deltas can be aimed at the baseline or
  // at an active release. Files listed in the release without a delta, here agent/engine, have to
  // come from the base unchanged.
  static Delta delta_release(const std::string& base_version, const FileRecordMap& base) {
    // Each chunk is stored in the archive under its own SHA-256, and the literals refer to it by
    // that name.
    const std::string a = sha256_hex(kChunkA);
    const std::string b = sha256_hex(kChunkB);
    Delta delta;
    delta.archive = testing::stored_zip({{a, kChunkA}, {b, kChunkB}});
    Manifest& m = delta.manifest;
    m = release_of("1.1.0", kRelease);
    m.archive = ArchiveRecord{"full.zip", kDigest, 22};
    auto target = [&](const std::string& path) { return m.files.at(path); };
    // Two bytes from offset 5 of chunk A give "{}". Without base fields, a delta can be built from
    // literals only.
    m.deltas["data/pets/a.json"] =
        DeltaRecord{std::nullopt, std::nullopt, target("data/pets/a.json").sha256, 2, {DeltaLiteral{a, 5, 2}}};
    m.deltas["frontend/app.js"] =
        DeltaRecord{std::nullopt, std::nullopt, target("frontend/app.js").sha256, 6, {DeltaLiteral{b, 0, 6}}};
    // The base "<html>base</html>" has 17 bytes. Copying 6 from offset 0 gives "<html>", the
    // literal adds "newer", and copying 7 from offset 10 gives "</html>": 6 + 5 + 7 = 18 bytes,
    // the target size.
    m.deltas["frontend/index.html"] = DeltaRecord{sha256_hex(kBaseIndex),
                                                  kBaseIndex.size(),
                                                  target("frontend/index.html").sha256,
                                                  18,
                                                  {DeltaCopy{0, 6}, DeltaLiteral{a, 0, 5}, DeltaCopy{10, 7}}};
    // The digest covers the complete base inventory, which ties the delta to one exact set of
    // files and not merely to a version number.
    auto digest = inventory_digest(base);
    EXPECT_TRUE(digest);
    m.delta_archive = DeltaArchiveMetadata{{base_version, digest.value_or("")},
                                           {"delta.zip", sha256_hex(delta.archive), delta.archive.size()},
                                           {{a, {a, kChunkA.size()}}, {b, {b, kChunkB.size()}}}};
    return delta;
  }

  SignedManifest signed_(const Manifest& m) { return sign({build_manifest_value(m)})[0]; }

  // `bytes` published in "downloads" the way a finished download is.
  fs::path publish(const std::string& kind, const std::string& bytes) {
    // The new UUID in the name lets a test publish the same bytes several times without
    // overwriting an earlier download.
    const fs::path path = storage() / "downloads" / ("1.1.0-" + kind + "-" + common::text::new_uuid_v4() + ".zip");
    write_file(path, bytes);
    return path;
  }

  // releases/{name} holds exactly `files`, programs 0755 and others 0644.
  static void expect_release(const fs::path& folder, const PayloadFiles& files) {
    // Collects every file found and compares the whole map, so an extra file fails the check just
    // as a missing or altered one does. Folders are passed over, so an empty one is not noticed.
    PayloadFiles found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (entry.is_directory()) continue;
      const std::string path = entry.path().lexically_relative(folder).generic_string();
      found[path] = read_file(entry.path());
      EXPECT_EQ(mode_of(entry.path()), path.starts_with("agent/") ? 0755 : 0644) << path;
    }
    EXPECT_EQ(found, files);
  }

  // The staged pointer of 1.1.0 names the new folder `staged` with `manifest`.
  void expect_staged(const fs::path& staged, const SignedManifest& manifest) {
    EXPECT_EQ(staged.parent_path(), storage() / "releases");
    const std::string name = staged.filename().string();
    ASSERT_TRUE(name.starts_with("1.1.0-")) << name;
    // The prefix "1.1.0-" is 6 characters long; what follows must be the UUID alone.
    const std::string uuid = name.substr(6);
    EXPECT_TRUE(common::text::is_hyphenated_uuid(uuid)) << name;
    // In the 8-4-4-4-12 layout, index 14 is the first digit of the third group, which holds the
    // UUID version.
    EXPECT_EQ(uuid[14], '4') << name;
    EXPECT_EQ(uuid.find_first_of("ABCDEF"), std::string::npos) << name;
    EXPECT_EQ(read_pointer(storage() / "staged/1.1.0.json"), (Pointer{"1.1.0", name, manifest}));
    EXPECT_TRUE(fs::is_empty(storage() / "staging"));
    // Staging only prepares a release. Asking for its installation is a separate step, so no
    // request may exist yet.
    EXPECT_FALSE(fs::exists(storage() / "pending.json"));
    expect_lock_free();
  }

  // After a failure: nothing of the run in "staging" or "releases", no
  // pointer for 1.1.0, and the lock let go.
  void expect_nothing_left(const std::set<std::string>& releases = {}) {
    // The text after << is evaluated only when the check fails, and then the folder holds at least
    // one name, so reading the first one is valid.
    EXPECT_TRUE(fs::is_empty(storage() / "staging")) << *names_in(storage() / "staging").begin();
    EXPECT_EQ(names_in(storage() / "releases"), releases);
    EXPECT_FALSE(fs::exists(storage() / "staged/1.1.0.json"));
    expect_lock_free();
  }

  void expect_lock_free() {
    // With -n, flock gives up at once instead of waiting, so exit status 0 means that another
    // process could take the lock. A lock still held makes the check fail and not hang.
    EXPECT_EQ(testing::run_quiet({"flock", "-n", (storage() / "writer.lock").string(), "true"}), 0);
  }

  // Without a message only the kind is compared, which suits errors whose text depends on the
  // system. The ASSERT returns from this helper alone; the calling test goes on.
  void expect_error(const std::expected<fs::path, UpdateError>& result, UpdateErrorKind kind,
                    const std::string& message) {
    ASSERT_FALSE(result) << *result;
    EXPECT_EQ(result.error().kind(), kind) << update_error_message(result.error());
    if (!message.empty()) {
      EXPECT_EQ(update_error_message(result.error()), message);
    }
  }

  // Handed to the staging calls as their cancel flag. Observers set it to true, so a test with
  // several rows has to clear it before each one.
  std::atomic<bool> cancel_{false};
};

TEST_F(ReleaseStagingTest, AFullArchiveBecomesAStagedReleaseWithExactFilesAndModes) {
  const std::string zip = archive_of(kRelease);
  const SignedManifest manifest = signed_(full_release(kRelease, zip));
  const fs::path archive = publish("full", zip);
  // Modes are exact whatever the umask.
  const mode_t previous = ::umask(0077);
  // Under umask 0077 a plain create would turn 0755 into 0700 and 0644 into 0600. The old mask is
  // put back before the first ASSERT, so that a failing check cannot leave the stricter mask to
  // later tests.
  auto staged = stage_full_release(runtime_, manifest, archive, cancel_);
  ::umask(previous);
  ASSERT_TRUE(staged) << update_error_message(staged.error());
  expect_release(*staged, kRelease);
  expect_staged(*staged, manifest);
  EXPECT_EQ(names_in(storage() / "releases"), (std::set<std::string>{staged->filename().string()}));
  // The published archive is only read.
  EXPECT_EQ(read_file(archive), zip);
  EXPECT_EQ(names_in(storage() / "downloads"), (std::set<std::string>{archive.filename().string()}));

  // Staging the same version again replaces its pointer; the earlier
  // folder, named by nothing now, goes.
  const fs::path again = publish("full", zip);
  auto restaged = stage_full_release(runtime_, manifest, again, cancel_);
  ASSERT_TRUE(restaged) << update_error_message(restaged.error());
  // Every run takes a new folder name, even for the same version, so a restaging does not write
  // into the folder that the current pointer still names.
  EXPECT_NE(restaged->filename(), staged->filename());
  EXPECT_EQ(names_in(storage() / "releases"), (std::set<std::string>{restaged->filename().string()}));
  expect_staged(*restaged, manifest);
  // What was staged can be installed.
  EXPECT_TRUE(request_install(runtime_, "1.1.0"));
}

// The rows cover the three points at which the archive is checked: the first look at type and
// size, the look before reading, and the hash. Each refusal must leave no trace in the storage.
TEST_F(ReleaseStagingTest, AnArchiveThatIsNotTheSignedFileIsRefusedBeforeItsContentIsRead) {
  const std::string zip = archive_of(kRelease);
  const SignedManifest manifest = signed_(full_release(kRelease, zip));
  std::string flipped = zip;
  // One flipped bit keeps the signed size, so this copy passes the size checks and can be refused
  // only by its hash.
  flipped[40] ^= 1;
  struct Row {
    const char* name;
    // Called inside the loop and not while the table is built, so that a row's file appears only
    // when its turn comes.
    std::function<fs::path()> place;
    std::function<void(const fs::path&)> after_look;
    UpdateErrorKind kind;
    std::string message;
  };
  // This file has exactly the signed bytes. The rows that link to it are therefore refused because
  // of the link, not because of wrong content.
  const fs::path outside = dir_ / "outside.zip";
  write_file(outside, zip);
  const std::vector<Row> rows{
      {"a link to the archive",
       [&] {
         const fs::path link = storage() / "downloads/link.zip";
         fs::create_symlink(outside, link);
         return link;
       },
       {},
       UpdateErrorKind::UnsafeArchive,
       "unsafe archive: archive size/type mismatch"},
      {"a folder",
       [&] {
         const fs::path folder = storage() / "downloads/folder.zip";
         fs::create_directory(folder);
         return folder;
       },
       {},
       UpdateErrorKind::UnsafeArchive,
       "unsafe archive: archive size/type mismatch"},
      {"one byte more than signed",
       [&] { return publish("full", zip + "x"); },
       {},
       UpdateErrorKind::UnsafeArchive,
       "unsafe archive: archive size/type mismatch"},
      {"grown after the first look", [&] { return publish("full", zip); },
       [&](const fs::path& path) { write_file(path, zip + "x"); }, UpdateErrorKind::UnsafeArchive,
       "unsafe archive: archive changed before read"},
      {"replaced by a link after the first look", [&] { return publish("full", zip); },
       [&](const fs::path& path) {
         // The symlink call fails on a path that already exists, so the archive must be removed
         // before the link can take its name.
         fs::remove(path);
         fs::create_symlink(outside, path);
       },
       UpdateErrorKind::Io, ""},
      {"another content of the signed size",
       [&] { return publish("full", flipped); },
       {},
       UpdateErrorKind::UnsafeArchive,
       "unsafe archive: archive size or hash mismatch"},
      {"nothing there", [&] { return storage() / "downloads/missing.zip"; }, {}, UpdateErrorKind::Io, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path path = row.place();
    auto observer = [&](StagingStep step) {
      // Calling an empty std::function throws, so rows without a change after the look are skipped
      // here.
      if (step == StagingStep::ArchiveLooked && row.after_look) row.after_look(path);
    };
    auto staged = detail::stage_full_release_observed(runtime_, manifest, path, cancel_, observer);
    expect_error(staged, row.kind, row.message);
    expect_nothing_left();
  }
  // Neither link row may have written through to the file outside the storage.
  EXPECT_EQ(read_file(outside), zip);

  // A release without a full archive cannot be staged from one.
  Manifest delta_only = delta_release("1.0.0", runtime_.descriptor.baseline_files).manifest;
  // The delta release carries a full archive record too. With it removed and delta_only set, the
  // manifest is still signed properly, and the refusal comes from the missing archive alone.
  delta_only.archive.reset();
  delta_only.delta_only = true;
  auto refused = stage_full_release(runtime_, signed_(delta_only), publish("full", zip), cancel_);
  expect_error(refused, UpdateErrorKind::NeedsRepair, "");
  expect_nothing_left();
}

TEST_F(ReleaseStagingTest, AFailedOrCancelledFullStagingLeavesNoFolderAndNoPointer) {
  const std::string zip = archive_of(kRelease);
  const SignedManifest manifest = signed_(full_release(kRelease, zip));
  PayloadFiles changed = kRelease;
  // "fun();" has the same 6 bytes of length as "run();", so the size in the signed record still
  // fits and only the file's hash can give the change away.
  changed["frontend/app.js"] = "fun();";
  const std::string changed_zip = archive_of(changed);
  // The record is that of the changed archive, so the check of the archive as a whole passes. The
  // fault comes to light only when the extracted file is compared with its own record.
  Manifest lying = full_release(kRelease, changed_zip);
  const SignedManifest lying_manifest = signed_(lying);

  struct Row {
    const char* name;
    const SignedManifest* manifest;
    const std::string* archive;
    std::function<void(StagingStep)> observer;
    UpdateErrorKind kind;
    std::string message;
  };
  bool file_seen = false;
  const std::vector<Row> rows{
      {"a file unlike its signed record",
       &lying_manifest,
       &changed_zip,
       {},
       UpdateErrorKind::UnsafeArchive,
       "unsafe archive: file hash mismatch: frontend/app.js"},
      {"cancelled once a file was extracted", &manifest, &zip,
       [&](StagingStep step) {
         // The step alone is not enough: the test needs a moment at which the staging folder
         // already holds a file, or there would be nothing to clean up. file_seen records that
         // this moment really came.
         if (step == StagingStep::ArchiveRead && holds_a_file(storage() / "staging")) {
           file_seen = true;
           cancel_ = true;
         }
       },
       UpdateErrorKind::Cancelled, "update operation was cancelled"},
      {"cancelled once every file was extracted", &manifest, &zip,
       [&](StagingStep step) {
         if (step == StagingStep::Assembled) cancel_ = true;
       },
       UpdateErrorKind::Cancelled, "update operation was cancelled"},
      {"cancelled once the folder was proved", &manifest, &zip,
       [&](StagingStep step) {
         if (step == StagingStep::Verified) cancel_ = true;
       },
       UpdateErrorKind::Cancelled, "update operation was cancelled"},
      {"a stray file in the staging folder", &manifest, &zip,
       [&](StagingStep step) {
         if (step != StagingStep::Assembled) return;
         // The run picks its folder's name itself, so the test finds it by listing "staging". The
         // stray file arrives after assembly and before the final check, which must reject files
         // that the inventory does not list.
         for (const auto& entry : fs::directory_iterator(storage() / "staging")) {
           write_file(entry.path() / "data/stray.json", "{}");
         }
       },
       UpdateErrorKind::InvalidMetadata, "invalid update metadata: directory does not exactly match signed inventory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // An earlier row may have left the flag set, which would cancel this run before it reached its
    // own fault.
    cancel_ = false;
    auto staged = detail::stage_full_release_observed(runtime_, *row.manifest, publish("full", *row.archive), cancel_,
                                                      row.observer);
    expect_error(staged, row.kind, row.message);
    expect_nothing_left();
  }
  EXPECT_TRUE(file_seen);

  // The staged pointer cannot be written: the new release folder goes too.
  cancel_ = false;
  // A folder in the place of the pointer makes the last write fail, after the release folder has
  // been moved into "releases". expect_nothing_left cannot be used here, because it demands that
  // this path be absent, so the single checks below replace it.
  fs::create_directory(storage() / "staged/1.1.0.json");
  auto staged = stage_full_release(runtime_, manifest, publish("full", zip), cancel_);
  expect_error(staged, UpdateErrorKind::InvalidMetadata, "invalid update metadata: unsafe metadata destination");
  EXPECT_TRUE(fs::is_empty(storage() / "staging"));
  EXPECT_TRUE(fs::is_empty(storage() / "releases"));
  EXPECT_TRUE(fs::is_empty(storage() / "staged/1.1.0.json"));
  expect_lock_free();
}

// The delta names version 1.0.0 and the baseline's inventory, which the installed runtime meets by
// itself. No active.json is needed, and none may be created.
TEST_F(ReleaseStagingTest, ADeltaOverTheRunningRuntimeRebuildsWithoutAnActiveRelease) {
  const Delta delta = delta_release("1.0.0", runtime_.descriptor.baseline_files);
  const SignedManifest manifest = signed_(delta.manifest);
  const fs::path archive = publish("delta", delta.archive);
  const mode_t previous = ::umask(0077);
  auto staged = stage_delta_release(runtime_, manifest, archive, cancel_);
  ::umask(previous);
  ASSERT_TRUE(staged) << update_error_message(staged.error());
  expect_release(*staged, kRelease);
  expect_staged(*staged, manifest);
  EXPECT_FALSE(fs::exists(storage() / "active.json"));
  // The base and the archive are only read.
  EXPECT_TRUE(verify_directory_against_records(runtime_.payload_folder, runtime_.descriptor.baseline_files));
  EXPECT_EQ(read_file(archive), delta.archive);
  EXPECT_TRUE(request_install(runtime_, "1.1.0"));
}

TEST_F(ReleaseStagingTest, ADeltaOverTheActiveReleaseReadsItsReleaseFolder) {
  // The active release's agent differs from the baseline's: the unchanged
  // file must come from the active release.
  const std::string active_agent = "#!/bin/sh\nexit 5\n";
  const Pointer active = stage("1.0.5", {{"frontend/index.html", kBaseIndex}, {"agent/engine", active_agent}});
  // stage() leaves a staged pointer, and a delta looks for its base in the active one, so the same
  // pointer is written there as well.
  ASSERT_TRUE(write_pointer(storage() / "active.json", active));
  const Delta delta = delta_release("1.0.5", active.manifest.payload.files);
  PayloadFiles expected = kRelease;
  expected["agent/engine"] = active_agent;
  Manifest m = delta.manifest;
  // agent/engine has no delta, so the signed record must describe the active release's program.
  // Taking the baseline's "exit 0" file instead would fail against this digest.
  m.files["agent/engine"] = FileRecord{sha256_hex(active_agent), active_agent.size(), true};
  const SignedManifest manifest = signed_(m);
  auto staged = stage_delta_release(runtime_, manifest, publish("delta", delta.archive), cancel_);
  ASSERT_TRUE(staged) << update_error_message(staged.error());
  expect_release(*staged, expected);
  expect_staged(*staged, manifest);
  // The active release is named, so it stays.
  EXPECT_EQ(names_in(storage() / "releases"), (std::set<std::string>{active.directory, staged->filename().string()}));
}

// Every row must end in the same error kind, whether the base was wrong from the start or changed
// during the run, so that a caller can treat all of them alike.
TEST_F(ReleaseStagingTest, ABaseThatIsMissingOrChangedIsADeltaBaseMismatch) {
  const Delta delta = delta_release("1.0.0", runtime_.descriptor.baseline_files);
  const SignedManifest manifest = signed_(delta.manifest);
  // The added file is signed and listed in the payload, but no delta builds it and the base does
  // not contain it, so there is no source for its bytes.
  Manifest extra = delta.manifest;
  extra.files["data/pets/b.json"] = FileRecord{sha256_hex("[]"), 2, false};
  extra.payload.data.push_back("data/pets/b.json");
  const SignedManifest extra_manifest = signed_(extra);
  const Delta over_active = delta_release("1.0.5", runtime_.descriptor.baseline_files);
  const SignedManifest over_active_manifest = signed_(over_active.manifest);
  const std::string zip = archive_of(kRelease);
  const SignedManifest full_manifest = signed_(full_release(kRelease, zip));

  const fs::path base_index = runtime_.payload_folder / "frontend/index.html";
  // Makes an observer that applies the change once, after the first file was written and the base
  // already located. The flag is behind a shared pointer because std::function copies its
  // callable, and all copies must agree on whether it has fired. The test relies on
  // frontend/index.html not being the first file written.
  auto after_first_file = [&](std::function<void()> change) {
    return [change, done = std::make_shared<bool>(false)](StagingStep step) {
      if (step == StagingStep::FileWritten && !*done) {
        *done = true;
        change();
      }
    };
  };
  struct Row {
    const char* name;
    const SignedManifest* manifest;
    std::function<void()> before;
    std::function<void(StagingStep)> observer;
  };
  const std::vector<Row> rows{
      {"a changed byte in a file copied unchanged",
       &manifest,
       [&] { write_file(runtime_.payload_folder / "agent/engine", "#!/bin/sh\nexit 1\n"); },
       {}},
      {"a changed byte in a base file once the base was located", &manifest, {}, after_first_file([&] {
         // Only bytes 6 to 9 change, and the delta copies bytes 0 to 5 and 10 to 16. The rebuilt
         // file would come out right, so the refusal must come from checking the base file as a
         // whole.
         write_file(base_index, "<html>BASE</html>");
       })},
      {"a base file replaced by a link once the base was located", &manifest, {}, after_first_file([&] {
         // The link's target has the very bytes of the base file, so its content gives no reason
         // for a refusal; being a link does.
         write_file(dir_ / "copy.html", kBaseIndex);
         fs::remove(base_index);
         fs::create_symlink(dir_ / "copy.html", base_index);
       })},
      {"a file in neither the base nor the deltas", &extra_manifest, {}, {}},
      {"another base version and no active release", &over_active_manifest, {}, {}},
      {"an active release of another version",
       &over_active_manifest,
       [&] {
         const Pointer other = stage("1.0.4", {{"frontend/index.html", kBaseIndex}, {"agent/engine", kAgent}});
         ASSERT_TRUE(write_pointer(storage() / "active.json", other));
       },
       {}},
      {"an active release whose signature fails",
       &over_active_manifest,
       [&] {
         Pointer forged = stage("1.0.5", {{"frontend/index.html", kBaseIndex}, {"agent/engine", kAgent}});
         // The note is altered after signing, so the signature no longer matches the payload and
         // the pointer cannot vouch for a base.
         forged.manifest.payload.notes = "changed";
         ASSERT_TRUE(write_pointer(storage() / "active.json", forged));
       },
       {}},
      {"a release without a delta archive", &full_manifest, {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Earlier rows change base files, stage releases and write active.json. Everything is put back
    // before the row's own preparation, which must not be undone.
    install_baseline({{"frontend/index.html", kBaseIndex}, {"agent/engine", kAgent}, {"host/shell", "shell"}});
    fs::remove_all(storage() / "releases");
    fs::create_directory(storage() / "releases");
    fs::remove(storage() / "active.json");
    fs::remove_all(storage() / "staged");
    fs::create_directory(storage() / "staged");
    if (row.before) row.before();
    // Taken after the preparation, because a row may stage a release of its own. The failed run
    // must leave that folder in place and add none.
    const std::set<std::string> before = names_in(storage() / "releases");
    auto staged = detail::stage_delta_release_observed(runtime_, *row.manifest, publish("delta", delta.archive),
                                                       cancel_, row.observer);
    expect_error(staged, UpdateErrorKind::DeltaBaseMismatch, "");
    expect_nothing_left(before);
  }
}

TEST_F(ReleaseStagingTest, ACancelledDeltaStagingLeavesNoFolderAndNoPointer) {
  const Delta delta = delta_release("1.0.0", runtime_.descriptor.baseline_files);
  const SignedManifest manifest = signed_(delta.manifest);
  // One cancellation falls in the middle of the rebuild and one after the final check, when the
  // folder is complete but not yet published.
  for (const StagingStep at : {StagingStep::FileWritten, StagingStep::Verified}) {
    SCOPED_TRACE(static_cast<int>(at));
    cancel_ = false;
    bool file_seen = false;
    auto observer = [&](StagingStep step) {
      if (step != at) return;
      // Noted before cancelling, to show that the cleanup had files to remove.
      file_seen = holds_a_file(storage() / "staging");
      cancel_ = true;
    };
    auto staged =
        detail::stage_delta_release_observed(runtime_, manifest, publish("delta", delta.archive), cancel_, observer);
    expect_error(staged, UpdateErrorKind::Cancelled, "update operation was cancelled");
    EXPECT_TRUE(file_seen);
    expect_nothing_left();
  }
}

// The rebuild's own checks of each operation, on plans that no signed
// manifest would pass: the rebuild refuses them by itself.
TEST_F(ReleaseStagingTest, TheRebuildChecksEveryOperationBeforeItsBytesAreWritten) {
  // The rebuild is called directly, without the staging function in front of it, so it has to
  // catch each broken plan by its own checks. The base, archive and index stay the same for all
  // rows; only the manifest varies.
  const Delta delta = delta_release("1.0.0", runtime_.descriptor.baseline_files);
  const ArchiveMemory archive(delta.archive);
  auto entries = parse_strict_zip(archive);
  ASSERT_TRUE(entries) << update_error_message(entries.error());
  DeltaChunkIndex index;
  // Archive entries are named by their chunk's digest, so the index can look up a literal by the
  // digest it carries.
  for (const ZipEntry& entry : *entries) index.entries[entry.name] = entry;
  const DeltaBase base{runtime_.payload_folder, runtime_.descriptor.baseline_files};
  const std::string a = sha256_hex(kChunkA);
  const std::string index_path = "frontend/index.html";

  // The plan as it would be signed rebuilds.
  auto rebuilt = rebuild_release(storage(), SignedManifest{delta.manifest, ""}, base, archive, index, cancel_);
  ASSERT_TRUE(rebuilt) << update_error_message(rebuilt.error());
  expect_release(*rebuilt, kRelease);
  // The successful run published a folder and a pointer. Both go, because expect_nothing_left
  // requires them to be absent after each row.
  fs::remove_all(*rebuilt);
  fs::remove(storage() / "staged/1.1.0.json");

  struct Row {
    const char* name;
    std::function<void(Manifest&)> change;
    UpdateErrorKind kind;
    std::string message;
  };
  auto ops = [&](std::vector<DeltaOperation> operations) {
    // The list is captured by value, since the parameter is gone when the returned function runs.
    // index_path is captured by reference and outlives the table.
    return [&, operations](Manifest& m) { m.deltas.at(index_path).operations = operations; };
  };
  // The valid plan is 6 + 5 + 7 = 18 bytes. A copy of 7 from offset 11 ends at 18, past the
  // 17-byte base; a literal of 5 from offset 3 ends at 8, past the 7-byte chunk. UINT64_MAX + 5
  // wraps round to 4, which would look valid unless the overflow is caught first. A copy of 8 from
  // offset 9 stays within the base but makes 19 bytes, and a copy of 6 makes 17, found only at the
  // end.
  const std::vector<Row> rows{
      {"a literal of a chunk the archive lacks",
       ops({DeltaCopy{0, 6}, DeltaLiteral{std::string(64, 'e'), 0, 5}, DeltaCopy{10, 7}}),
       UpdateErrorKind::UnsafeArchive, "unsafe archive: missing delta literal chunk"},
      {"a copy of length 0", ops({DeltaCopy{0, 6}, DeltaCopy{6, 0}, DeltaLiteral{a, 0, 5}, DeltaCopy{10, 7}}),
       UpdateErrorKind::InvalidMetadata, "invalid update metadata: delta range is out of bounds"},
      {"a copy past the base file", ops({DeltaCopy{0, 6}, DeltaLiteral{a, 0, 5}, DeltaCopy{11, 7}}),
       UpdateErrorKind::InvalidMetadata, "invalid update metadata: delta range is out of bounds"},
      {"a literal past its chunk", ops({DeltaCopy{0, 6}, DeltaLiteral{a, 3, 5}, DeltaCopy{10, 7}}),
       UpdateErrorKind::InvalidMetadata, "invalid update metadata: delta range is out of bounds"},
      {"a range past 2^64", ops({DeltaCopy{0, 6}, DeltaLiteral{a, UINT64_MAX, 5}, DeltaCopy{10, 7}}),
       UpdateErrorKind::InvalidMetadata, "invalid update metadata: delta range overflow"},
      {"one byte more than the target", ops({DeltaCopy{0, 6}, DeltaLiteral{a, 0, 5}, DeltaCopy{9, 8}}),
       UpdateErrorKind::InvalidMetadata, "invalid update metadata: delta exceeds target size"},
      {"one byte fewer than the target", ops({DeltaCopy{0, 6}, DeltaLiteral{a, 0, 5}, DeltaCopy{10, 6}}),
       UpdateErrorKind::InvalidMetadata, "invalid update metadata: reconstructed delta failed target verification"},
      {"another target digest",
       [&](Manifest& m) {
         // Delta and file record are changed together so that they agree with each other, and the
         // mismatch lies in the rebuilt bytes. The next row changes the file record alone: the
         // rebuild then meets the delta's target, and the later comparison with the signed record
         // fails.
         m.deltas.at(index_path).target_sha256 = kDigest;
         m.files.at(index_path).sha256 = kDigest;
       },
       UpdateErrorKind::InvalidMetadata, "invalid update metadata: reconstructed delta failed target verification"},
      {"a target unlike the signed file", [&](Manifest& m) { m.files.at(index_path).sha256 = kDigest; },
       UpdateErrorKind::InvalidMetadata,
       "invalid update metadata: reconstructed file failed signed verification: frontend/index.html"},
      {"a target above 1 GiB", [&](Manifest& m) { m.deltas.at(index_path).target_bytes = 1'073'741'825; },
       UpdateErrorKind::InvalidMetadata, "invalid update metadata: unsafe or oversized delta"},
      {"a target digest that is not SHA-256 text",
       [&](Manifest& m) { m.deltas.at(index_path).target_sha256 = std::string(64, 'A'); },
       UpdateErrorKind::InvalidMetadata, "invalid update metadata: unsafe or oversized delta"},
      {"a copy in a delta without a base",
       [&](Manifest& m) {
         // With both base fields gone the delta has no base to copy from, although its operations
         // still contain copies. The next row has the opposite fault, a base size without a base
         // digest.
         m.deltas.at(index_path).base_sha256.reset();
         m.deltas.at(index_path).base_bytes.reset();
       },
       UpdateErrorKind::DeltaBaseMismatch, ""},
      {"a base size on a delta without a base", [&](Manifest& m) { m.deltas.at("frontend/app.js").base_bytes = 6; },
       UpdateErrorKind::DeltaBaseMismatch, ""},
      {"a base size unlike the base file", [&](Manifest& m) { m.deltas.at(index_path).base_bytes = 16; },
       UpdateErrorKind::DeltaBaseMismatch, ""},
      {"a base digest unlike the base record", [&](Manifest& m) { m.deltas.at(index_path).base_sha256 = kDigest; },
       UpdateErrorKind::DeltaBaseMismatch, ""},
      {"an unchanged file that is not executable in the base",
       [&](Manifest& m) { m.files.at("agent/engine").executable = false; }, UpdateErrorKind::DeltaBaseMismatch, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new copy of the valid plan for every row, so that one row's damage does not carry over to
    // the next.
    SignedManifest manifest{delta.manifest, ""};
    row.change(manifest.payload);
    auto rebuilt = rebuild_release(storage(), manifest, base, archive, index, cancel_);
    expect_error(rebuilt, row.kind, row.message);
    expect_nothing_left();
  }
}

TEST_F(ReleaseStagingTest, StagingRemovesTheReleaseFoldersThatNoPointerNames) {
  const std::string zip = archive_of(kRelease);
  const SignedManifest manifest = signed_(full_release(kRelease, zip));
  // Each pointer kind names one folder; one folder is named by nothing.
  const Pointer active = stage("1.0.1", {{"frontend/index.html", "<html>1</html>"}});
  const Pointer staged = stage("1.0.2", {{"frontend/index.html", "<html>2</html>"}});
  const Pointer on_trial = stage("1.0.3", {{"frontend/index.html", "<html>3</html>"}});
  const Pointer previous = stage("1.0.4", {{"frontend/index.html", "<html>4</html>"}});
  const Pointer orphan = stage("1.0.5", {{"frontend/index.html", "<html>5</html>"}});
  // Staging gave every version a staged pointer. Removing four of them leaves only 1.0.2 named
  // that way; 1.0.1 is then named by active.json, and 1.0.3 and 1.0.4 by the trial pointer, as the
  // trial and as its previous release. Nothing names 1.0.5.
  fs::remove(storage() / "staged/1.0.1.json");
  fs::remove(storage() / "staged/1.0.3.json");
  fs::remove(storage() / "staged/1.0.4.json");
  fs::remove(storage() / "staged/1.0.5.json");
  ASSERT_TRUE(write_pointer(storage() / "active.json", active));
  TrialPointer trial{"1.0.3", on_trial.directory, previous, "backup-1", "boot-1", 1, on_trial.manifest};
  ASSERT_TRUE(write_trial_pointer(storage() / "trial.json", trial));
  // A link among the releases is never followed.
  write_file(dir_ / "elsewhere/keep.txt", "kept");
  fs::create_directory_symlink(dir_ / "elsewhere", storage() / "releases/linked");

  const std::set<std::string> named{active.directory, staged.directory, on_trial.directory, previous.directory};
  struct Row {
    const char* name;
    std::function<void()> setup;
    bool swept;
  };
  // While one pointer is unreadable, nobody can tell which folder it names, so the orphan must
  // stay. The staging itself still succeeds. The second row deletes the broken file that the first
  // one wrote, so the order of the rows matters.
  const std::vector<Row> rows{
      {"a staged pointer that cannot be read", [&] { write_file(storage() / "staged/1.0.9.json", "{"); }, false},
      {"every pointer readable", [&] { fs::remove(storage() / "staged/1.0.9.json"); }, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.setup();
    auto result = stage_full_release(runtime_, manifest, publish("full", zip), cancel_);
    ASSERT_TRUE(result) << update_error_message(result.error());
    std::set<std::string> expected = named;
    // The link is expected to remain in both rows, and the check of keep.txt shows that its target
    // was not emptied either.
    expected.insert("linked");
    expected.insert(result->filename().string());
    if (!row.swept) {
      expected.insert(orphan.directory);
    } else {
      // The earlier run's release, named by nothing now, goes as well.
      EXPECT_FALSE(fs::exists(storage() / "releases" / orphan.directory));
    }
    EXPECT_EQ(names_in(storage() / "releases"), expected);
    EXPECT_EQ(read_file(dir_ / "elsewhere/keep.txt"), "kept");
    // The folder's name alone would not prove much; its files must also still match the signed
    // inventory.
    EXPECT_TRUE(
        verify_directory_against_records(storage() / "releases" / on_trial.directory, on_trial.manifest.payload.files));
  }
}

// A staging run killed at any of its steps leaves its folder in "staging";
// the sweep the start runs under the writer lock takes it and every release
// folder no pointer names, and keeps what a pointer names, the spared
// folder and whatever is not of a staging run's naming.
TEST_F(ReleaseStagingTest, WhatAKilledStagingLeftIsSweptAndWhatAPointerNamesStays) {
  const std::string zip = archive_of(kRelease);
  const SignedManifest manifest = signed_(full_release(kRelease, zip));
  const Pointer staged = stage("1.0.2", {{"frontend/index.html", "<html>2</html>"}});
  const Pointer running = stage("1.0.3", {{"frontend/index.html", "<html>3</html>"}});
  // Without its pointer, this release survives the sweep only because its folder name is passed in
  // as the one to spare.
  fs::remove(storage() / "staged/1.0.3.json");
  write_file(storage() / "staging/notes/keep.txt", "not a staging run's");
  for (const StagingStep step : {StagingStep::ArchiveRead, StagingStep::Assembled, StagingStep::Verified}) {
    SCOPED_TRACE(static_cast<int>(step));
    const fs::path archive = publish("full", zip);
    // The run takes place in a child process, so that it can be killed outright while the test
    // goes on and inspects what is left.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto observer = [step](StagingStep now) {
        // SIGKILL cannot be caught, so no destructor or cleanup code of the staging run gets a
        // chance to tidy up.
        if (now == step) ::raise(SIGKILL);
      };
      (void)detail::stage_full_release_observed(runtime_, manifest, archive, cancel_, observer);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // If the chosen step were never reported, the child would leave through _exit with status 0
    // and this check would fail. _exit also keeps the child from going on with the rest of the
    // test program.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    std::set<std::string> left = names_in(storage() / "staging");
    left.erase("notes");
    // Exactly one folder may remain from the killed run, because the sweep at the end of the
    // previous round removed that round's folder.
    ASSERT_EQ(left.size(), 1U);
    EXPECT_TRUE(is_release_folder_name(*left.begin())) << *left.begin();
    // A release folder that lost its pointer, as a kill between the move
    // and the pointer's write leaves it.
    fs::create_directories(storage() / "releases" / ("1.1.0-" + common::text::new_uuid_v4()) / "frontend");

    auto lock = try_writer_lock(storage());
    // Two conditions: the attempt did not fail, and the lock was really obtained. The system drops
    // the file locks of a dead process, so the killed child cannot block this.
    ASSERT_TRUE(lock && *lock);
    sweep_unfinished_staging(storage(), running.directory);
    // The notes folder stays because its name does not have the form of a staging run's folder,
    // not because of what it contains.
    EXPECT_EQ(names_in(storage() / "staging"), std::set<std::string>{"notes"});
    EXPECT_EQ(names_in(storage() / "releases"), (std::set<std::string>{staged.directory, running.directory}));
    EXPECT_TRUE(verify_directory_against_records(storage() / "releases" / staged.directory,
                                                 staged.manifest.payload.files));
    EXPECT_FALSE(fs::exists(storage() / "staged/1.1.0.json"));
    EXPECT_FALSE(fs::exists(storage() / "pending.json"));
  }
  // A later staging is whole and named.
  auto result = stage_full_release(runtime_, manifest, publish("full", zip), cancel_);
  ASSERT_TRUE(result) << update_error_message(result.error());
  expect_release(*result, kRelease);
}

// The version needs three parts without leading zeros, and the UUID must be complete. The sweep
// depends on this strictness: a name accepted too easily could get a folder deleted that no
// staging run had made.
TEST(ReleaseFolderName, IsAStrictVersionAndAUuid) {
  EXPECT_TRUE(is_release_folder_name("1.1.0-0b1e6f2a-8d3c-4e1f-9a7b-5c6d7e8f9a0b"));
  EXPECT_FALSE(is_release_folder_name("1.1-0b1e6f2a-8d3c-4e1f-9a7b-5c6d7e8f9a0b"));
  EXPECT_FALSE(is_release_folder_name("01.1.0-0b1e6f2a-8d3c-4e1f-9a7b-5c6d7e8f9a0b"));
  EXPECT_FALSE(is_release_folder_name("1.1.0-0b1e6f2a"));
  EXPECT_FALSE(is_release_folder_name("notes"));
}

}  // namespace
}  // namespace brackmoor::updates
