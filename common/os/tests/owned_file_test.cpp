/*
 * Exercises, on real folders, files that are created under a temporary name, written, and then
 * either published under their final name or discarded. Most tests go through a fixture that opens
 * a fresh folder, make the file with a known temporary name, and compare the folder's listing,
 * contents and error codes after each step. Parameterised suites vary what already sits under the
 * target or temporary name, and the permissions asked for. The later tests fork: a writer is
 * killed at a random point and its leftovers are swept, and another process holds a file that a
 * sweep has to pass over. The last one writes while a second thread sweeps the same folder without
 * pause.
 */
#include "common/os/owned_file.h"

#include "common/os/tests/temp_dir.h"
#include "common/text/ids.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace brackmoor::common::os {
namespace {

using testing::mode_of;
using testing::names_in;
using testing::read_plain;
using testing::ScopedFileSizeLimit;
using testing::TempDir;
using testing::write_plain;

// Uses lstat, so a symbolic link gives the key of the link itself and not of the file it points
// to. A path that cannot be looked up gives a value-initialised key, not a failure.
ObjectKey owned_key_at(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return object_key_of(st);
}

// Hands out the same name on every call, so a test knows beforehand what to look for in the
// folder. Further attempts cannot get round a name that is taken: create then ends with EEXIST.
// The callable owns its copy of the name, so the options may outlive the argument.
OwnedFileOptions owned_options_named(std::string name) {
  OwnedFileOptions options;
  options.temp_name = [name = std::move(name)] { return name; };
  return options;
}

// GoogleTest builds a new fixture for each test, and for each parameter of a parameterised one, so
// the fixed temporary names never clash between tests.
class OwnedFileTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test runs with an unopened
  // folder.
  void SetUp() override {
    auto opened = open_directory(dir.path());
    ASSERT_TRUE(opened);
    folder = std::move(*opened);
  }

  // Throws where other code would use ASSERT, because ASSERT macros work only in functions
  // returning void; GoogleTest reports the exception as a failure of the test. Tests that expect
  // create to fail call it directly instead. Empty content is still a write and has to succeed.
  OwnedFile make(const OwnedFileOptions& options, std::string_view content) {
    auto file = OwnedFile::create(folder.get(), options);
    if (!file) throw std::runtime_error("create failed: " + describe_error(file.error()));
    if (auto written = file->write(content); !written) throw std::runtime_error("write failed");
    return std::move(*file);
  }

  // Declared before the descriptor, so it is destroyed after it: the folder is closed first.
  TempDir dir;
  UniqueFd folder;
};

TEST_F(OwnedFileTest, PublishesOntoAFreeNameWithoutReplacing) {
  auto file = make(owned_options_named(".one.tmp"), "hello");
  // Until it is published the file lives under its temporary name only.
  EXPECT_EQ(file.temp_name(), ".one.tmp");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{".one.tmp"});
  EXPECT_EQ(read_plain(dir / ".one.tmp"), "hello");
  // The key belongs to the file and not to its name: it has to match what lstat finds under the
  // temporary name now and under the target after publishing.
  EXPECT_EQ(file.key(), owned_key_at(dir / ".one.tmp"));
  EXPECT_EQ(file.size(), 5U);

  ASSERT_TRUE(file.publish("target", PublishMode::NoReplace));
  EXPECT_TRUE(file.published());
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"target"});
  EXPECT_EQ(read_plain(dir / "target"), "hello");
  EXPECT_EQ(file.key(), owned_key_at(dir / "target"));
  // Published is final: the file is neither written nor published again,
  // and dropping it keeps it.
  EXPECT_EQ(file.write("more").error().value(), EBADF);
  // A write fails with a bare error code, while a publish fails with a step and a code, hence the
  // doubled error().error.
  EXPECT_EQ(file.publish("again", PublishMode::NoReplace).error().error.value(), EBADF);
  file.discard();
  { OwnedFile gone = std::move(file); }
  // Reached after both an explicit discard and the destruction of the object it was moved into;
  // neither may touch a published file.
  EXPECT_EQ(read_plain(dir / "target"), "hello");
}

// One way for the target name to be in use: `take` sets it up before the publish and `untouched`
// checks it afterwards. The name ends up in the test's name, so it is limited to letters, digits
// and underscores and has to be unique within the suite.
struct TakenNameCase {
  const char* name;
  std::function<void(const fs::path& target)> take;
  std::function<bool(const fs::path& target)> untouched;
};

class OwnedFileTakenName : public OwnedFileTest, public ::testing::WithParamInterface<TakenNameCase> {};

// A refused publish also ends the file: its descriptor is closed and its temporary name is gone,
// so the caller cannot try again under another target with the same object.
TEST_P(OwnedFileTakenName, IsLeftAsItIsWithoutReplacing) {
  const fs::path target = dir / "target";
  GetParam().take(target);
  auto file = make(owned_options_named(".new.tmp"), "new content");
  auto published = file.publish("target", PublishMode::NoReplace);
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().step, WriteAtStep::Publish);
  EXPECT_EQ(published.error().error.value(), EEXIST);
  EXPECT_FALSE(file.published());
  EXPECT_EQ(file.fd(), -1);
  EXPECT_TRUE(GetParam().untouched(target));
  EXPECT_EQ(names_in(dir.path()).count(".new.tmp"), 0U);
}

INSTANTIATE_TEST_SUITE_P(
    OwnedFile, OwnedFileTakenName,
    ::testing::Values(TakenNameCase{"regular_file", [](const fs::path& target) { write_plain(target, "old"); },
                                    [](const fs::path& target) { return read_plain(target) == "old"; }},
                      TakenNameCase{
                          "dangling_link",
                          [](const fs::path& target) { fs::create_symlink(target.parent_path() / "nowhere", target); },
                          [](const fs::path& target) {
                            // Following the link would find the name free and could create
                            // "nowhere" through it, so the check wants both the link in place and
                            // its destination still absent.
                            return fs::is_symlink(target) && !fs::exists(target.parent_path() / "nowhere");
                          }},
                      TakenNameCase{"folder",
                                    [](const fs::path& target) {
                                      fs::create_directory(target);
                                      // The file inside tells the original folder from an empty
                                      // one put in its place.
                                      write_plain(target / "inside", "kept");
                                    },
                                    [](const fs::path& target) { return read_plain(target / "inside") == "kept"; }}),
    [](const auto& info) { return info.param.name; });

TEST_F(OwnedFileTest, ReplaceModeRenamesOverTheTarget) {
  write_plain(dir / "target", "old content");
  const ObjectKey old_key = owned_key_at(dir / "target");
  auto file = make(owned_options_named(".new.tmp"), "new");
  ASSERT_TRUE(file.publish("target", PublishMode::Replace));
  EXPECT_EQ(read_plain(dir / "target"), "new");
  EXPECT_EQ(file.key(), owned_key_at(dir / "target"));
  // The old file still exists while the new one is created, so the file system cannot give both
  // the same inode; a different key means a different file and not the old one rewritten.
  EXPECT_NE(file.key(), old_key);
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"target"});
}

// The pieces add up to 3,166,803 bytes. The first three end exactly at 4096, and the 3-byte piece
// after the first 1 MiB moves all that follows off that alignment.
TEST_F(OwnedFileTest, PiecesLandInOrderAcrossWritebackSteps) {
  auto created = OwnedFile::create(folder.get(), owned_options_named(".big.tmp"));
  ASSERT_TRUE(created);
  std::string expected;
  // Uneven pieces, an empty one among them, well past two writeback steps.
  const std::vector<std::size_t> sizes = {0, 1, 4095, 1 << 20, 3, (1 << 20) + 17, 0, 65536, 999'999};
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    // Each piece has its own letter, from 'a' for the first to 'i' for the ninth, so a lost,
    // repeated or swapped piece changes the content. The empty ones, 'a' and 'g', must leave no
    // trace.
    const std::string piece(sizes[i], static_cast<char>('a' + i));
    ASSERT_TRUE(created->write(piece));
    expected += piece;
  }
  EXPECT_EQ(created->size(), expected.size());
  ASSERT_TRUE(created->publish("big", PublishMode::NoReplace));
  EXPECT_EQ(read_plain(dir / "big"), expected);
}

TEST_F(OwnedFileTest, DiscardRemovesTheTemporaryNameOnce) {
  auto file = make(owned_options_named(".gone.tmp"), "draft");
  file.discard();
  EXPECT_TRUE(names_in(dir.path()).empty());
  EXPECT_EQ(file.fd(), -1);
  // A second discard finds nothing to do; a file of the same name made
  // meanwhile is someone else's.
  write_plain(dir / ".gone.tmp", "someone else's");
  file.discard();
  EXPECT_EQ(read_plain(dir / ".gone.tmp"), "someone else's");
  EXPECT_EQ(file.write("x").error().value(), EBADF);
  // A discarded file answers like a published one, with EBADF, and even Replace mode creates no
  // target from it.
  EXPECT_EQ(file.publish("target", PublishMode::Replace).error().error.value(), EBADF);
  EXPECT_FALSE(fs::exists(dir / "target"));
}

TEST_F(OwnedFileTest, AFailedWriteIsTheAnswerOfEveryLaterWriteAndOfThePublish) {
  auto file = make(owned_options_named(".limited.tmp"), "");
  // The file size limit makes a write fail part of the way in.
  std::optional<ScopedFileSizeLimit> limit(std::in_place, 4096);
  // The kernel takes the first 4096 of the 8192 bytes and refuses the rest with EFBIG, so the file
  // is left with part of the piece.
  const auto failed = file.write(std::string(8192, 'x'));
  const auto later = file.write("y");
  // Lifted before the publish, so the EFBIG it returns can only be the remembered one and not a
  // fresh refusal. It also comes before the checks, since the limit covers the whole process,
  // including any file the test's output goes to.
  limit.reset();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().value(), EFBIG);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().value(), EFBIG);
  const auto published = file.publish("target", PublishMode::Replace);
  ASSERT_FALSE(published);
  // The step names where things first went wrong, the write, although it is the publish that
  // reports it.
  EXPECT_EQ(published.error().step, WriteAtStep::Write);
  EXPECT_EQ(published.error().error.value(), EFBIG);
  // The failed publish cleans up after itself: neither the cut-short temporary file nor a target
  // remains.
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST_F(OwnedFileTest, DestroyedWithoutPublishingIsGoneAndAMoveHandsItOver) {
  { auto file = make(owned_options_named(".a.tmp"), "a"); }
  EXPECT_TRUE(names_in(dir.path()).empty());

  // The moved-from object owns nothing; the one it moved into does.
  auto first = make(owned_options_named(".b.tmp"), "b");
  std::optional<OwnedFile> holder;
  holder.emplace(std::move(first));
  { OwnedFile emptied = std::move(first); }
  // Still there after a second object was made from the moved-from one and destroyed, so neither
  // of them took the name for its own.
  EXPECT_EQ(read_plain(dir / ".b.tmp"), "b");
  // Assigning over a pending file discards that one.
  *holder = make(owned_options_named(".c.tmp"), "c");
  // Two things are shown at once: ".b.tmp" went when its holder was assigned over, and ".c.tmp"
  // outlived the temporary object it was moved from.
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{".c.tmp"});
  ASSERT_TRUE(holder->publish("target", PublishMode::NoReplace));
  holder.reset();
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"target"});
  EXPECT_EQ(read_plain(dir / "target"), "c");
}

TEST_F(OwnedFileTest, KeepsItsOwnCopyOfTheFolder) {
  auto file = make(owned_options_named(".kept.tmp"), "content");
  // Closes the caller's descriptor while the file is pending. The publish below has to work
  // through the file's own descriptor, or it would fail with EBADF.
  folder.reset();
  EXPECT_GE(file.dir_fd(), 0);
  ASSERT_TRUE(file.publish("target", PublishMode::NoReplace));
  EXPECT_EQ(read_plain(dir / "target"), "content");
}

// Whatever is put under the temporary name in place of the file is not the
// file's to remove.
struct SwappedNameCase {
  const char* name;
  // Also gets the folder, because a swap needs a second name in it to prepare the replacement or
  // to keep the original.
  std::function<void(const fs::path& dir, const fs::path& temp)> swap;
  std::function<bool(const fs::path& temp)> stays;
};

// Both tests below run for each case, since discard and publish each act on the temporary name and
// each has to notice the swap.
class OwnedFileSwappedName : public OwnedFileTest, public ::testing::WithParamInterface<SwappedNameCase> {};

TEST_P(OwnedFileSwappedName, SurvivesADiscard) {
  auto file = make(owned_options_named(".mine.tmp"), "mine");
  GetParam().swap(dir.path(), dir / ".mine.tmp");
  file.discard();
  // Removing by name alone would delete the stranger's entry here.
  EXPECT_TRUE(GetParam().stays(dir / ".mine.tmp"));
}

// A plain rename by name would succeed in the first case and put "not ours" under the target. The
// publish has to notice that the name no longer leads to its file; it reports ENOENT, as if the
// name were gone, and leaves both entries alone.
TEST_P(OwnedFileSwappedName, SurvivesAFailedPublishAndIsNotRenamed) {
  write_plain(dir / "target", "old");
  auto file = make(owned_options_named(".mine.tmp"), "mine");
  GetParam().swap(dir.path(), dir / ".mine.tmp");
  auto published = file.publish("target", PublishMode::Replace);
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().step, WriteAtStep::Publish);
  EXPECT_EQ(published.error().error.value(), ENOENT);
  EXPECT_TRUE(GetParam().stays(dir / ".mine.tmp"));
  EXPECT_EQ(read_plain(dir / "target"), "old");
}

INSTANTIATE_TEST_SUITE_P(
    OwnedFile, OwnedFileSwappedName,
    ::testing::Values(SwappedNameCase{"other_file",
                                      [](const fs::path& dir, const fs::path& temp) {
                                        write_plain(dir / "other", "not ours");
                                        // Renamed into place and not written there: writing to the
                                        // existing name would change the content of the same file,
                                        // while the rename puts a different file under it.
                                        fs::rename(dir / "other", temp);
                                      },
                                      [](const fs::path& temp) { return read_plain(temp) == "not ours"; }},
                      // The link itself is looked at, never what it points to, even when
                      // that is the file this layer made.
                      SwappedNameCase{
                          "link_to_the_file",
                          [](const fs::path& dir, const fs::path& temp) {
                            // The original lives on as "moved", so the link leads to the very file
                            // that was created. Reading "mine" through the link afterwards shows
                            // that this file was kept too.
                            fs::rename(temp, dir / "moved");
                            fs::create_symlink("moved", temp);
                          },
                          [](const fs::path& temp) { return fs::is_symlink(temp) && read_plain(temp) == "mine"; }},
                      SwappedNameCase{"folder",
                                      [](const fs::path& dir, const fs::path& temp) {
                                        fs::create_directory(dir / "other");
                                        // A folder cannot be renamed onto a regular file, so the
                                        // original has to move out of the way first.
                                        fs::rename(temp, dir / "moved");
                                        fs::rename(dir / "other", temp);
                                      },
                                      [](const fs::path& temp) { return fs::is_directory(temp); }}),
    [](const auto& info) { return info.param.name; });

// The hooks run where a racing process would act: one between the written
// file and its rename, one between discard's decision and its look-up. A
// second thread puts another file under the temporary name there.
TEST_F(OwnedFileTest, AnotherFileSwappedInFromAnotherThreadStays) {
  // The thread is joined before the helper returns, so the swap is complete when the hook ends and
  // the outcome does not depend on timing. The join also keeps the captured references valid for
  // as long as the thread runs.
  const auto swap_in_from_a_thread = [this](const std::string& temp_name, const std::string& content) {
    std::thread([&] {
      write_plain(dir / "incoming", content);
      fs::rename(dir / "incoming", dir / temp_name);
    }).join();
  };
  OwnedFileOptions options = owned_options_named(".raced.tmp");
  // Runs inside the destructor of the file below, when it discards itself.
  options.before_discard = [&](int dir_fd, const std::string& temp_name) {
    EXPECT_GE(dir_fd, 0);
    swap_in_from_a_thread(temp_name, "swapped before discard");
  };
  { auto file = make(options, "mine"); }
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{".raced.tmp"});
  EXPECT_EQ(read_plain(dir / ".raced.tmp"), "swapped before discard");
  // Frees the name for the second half, whose create would otherwise find it taken.
  fs::remove(dir / ".raced.tmp");

  // Starts from new options, so the discard hook above is gone; otherwise the failed publish below
  // could run it and swap the file once more.
  options = owned_options_named(".raced.tmp");
  // This hook is given the target's name and not the temporary one, which is why the swap spells
  // the latter out. The empty error code lets the publish go on, so the ENOENT comes from the
  // publish itself.
  options.before_publish = [&](int, const std::string& name) {
    EXPECT_EQ(name, "target");
    swap_in_from_a_thread(".raced.tmp", "swapped before publish");
    return std::error_code();
  };
  auto file = make(options, "mine");
  auto published = file.publish("target", PublishMode::NoReplace);
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().error.value(), ENOENT);
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{".raced.tmp"});
  EXPECT_EQ(read_plain(dir / ".raced.tmp"), "swapped before publish");
}

TEST_F(OwnedFileTest, ACheckBeforePublishingCanStopIt) {
  write_plain(dir / "target", "old");
  OwnedFileOptions options = owned_options_named(".new.tmp");
  std::string seen;
  options.before_publish = [&](int, const std::string& name) {
    // The file is whole and flushed beside the untouched target.
    seen = name + ":" + read_plain(dir / ".new.tmp") + ":" + read_plain(dir / "target");
    // A non-empty error code stops the publish before the rename and is handed to the caller
    // unchanged, under the Publish step.
    return error_of(ECANCELED);
  };
  auto file = make(options, "new");
  auto published = file.publish("target", PublishMode::Replace);
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().step, WriteAtStep::Publish);
  EXPECT_EQ(published.error().error.value(), ECANCELED);
  // Reads as target name, content of the temporary file, content of the target, all taken while
  // the hook ran. An empty string would mean that the hook was not called.
  EXPECT_EQ(seen, "target:new:old");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"target"});
  EXPECT_EQ(read_plain(dir / "target"), "old");
}

// Besides names that are empty, special or hold a slash, this covers the file's own temporary
// name, where a rename would change nothing, and a name with a null byte. The last is built with
// its length, as the plain constructor would stop at the null and give the valid name "a".
TEST_F(OwnedFileTest, PublishRefusesATargetThatIsNotOnePlainName) {
  for (const std::string& name :
       std::vector<std::string>{"", ".", "..", "sub/target", ".same.tmp", std::string("a\0b", 3)}) {
    // A new file each time, because a refused publish discards the old one. That also frees the
    // fixed temporary name for the next round.
    auto file = make(owned_options_named(".same.tmp"), "x");
    auto published = file.publish(name, PublishMode::Replace);
    ASSERT_FALSE(published) << name;
    EXPECT_EQ(published.error().step, WriteAtStep::Publish);
    EXPECT_EQ(published.error().error.value(), EINVAL) << name;
    EXPECT_TRUE(names_in(dir.path()).empty()) << name;
  }
}

TEST_F(OwnedFileTest, PublishWithoutFlushingStillPlacesTheWholeFile) {
  auto file = make(owned_options_named(".quick.tmp"), "quick");
  // The last argument turns off flushing; the content must be whole for a reader all the same.
  ASSERT_TRUE(file.publish("target", PublishMode::Replace, false));
  EXPECT_EQ(read_plain(dir / "target"), "quick");
}

TEST_F(OwnedFileTest, CreateRefusesWhatItCannotUse) {
  // Default options carry no callable for the temporary name, and create answers that with EINVAL.
  OwnedFileOptions no_names;
  EXPECT_EQ(OwnedFile::create(folder.get(), no_names).error().value(), EINVAL);
  for (const std::string& name : std::vector<std::string>{"", ".", "..", "sub/name", std::string("a\0b", 3)}) {
    EXPECT_EQ(OwnedFile::create(folder.get(), owned_options_named(name)).error().value(), EINVAL) << name;
  }
  OwnedFileOptions no_attempts = owned_options_named(".t.tmp");
  no_attempts.attempts = 0;
  EXPECT_EQ(OwnedFile::create(folder.get(), no_attempts).error().value(), EINVAL);
  // The name is fine here, so the error comes from the descriptor: EBADF for none at all, and
  // ENOTDIR below for one that is open on a regular file.
  EXPECT_EQ(OwnedFile::create(-1, owned_options_named(".t.tmp")).error().value(), EBADF);
  write_plain(dir / "plain", "a file, not a folder");
  const UniqueFd not_a_folder(::open((dir / "plain").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(not_a_folder);
  EXPECT_EQ(OwnedFile::create(not_a_folder.get(), owned_options_named(".t.tmp")).error().value(), ENOTDIR);
  // None of the refused creates left anything behind.
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"plain"});
}

// `attempts` counts the names tried and not the retries after the first. With "t1" and "t2" taken,
// 2 attempts use up both and end in EEXIST, while 3 reach "t3".
TEST_F(OwnedFileTest, ATakenTemporaryNameMovesToTheNextAttempt) {
  write_plain(dir / "t1", "taken");
  write_plain(dir / "t2", "taken");
  int calls = 0;
  OwnedFileOptions options;
  options.temp_name = [&] { return "t" + std::to_string(++calls); };
  options.attempts = 2;
  EXPECT_EQ(OwnedFile::create(folder.get(), options).error().value(), EEXIST);
  EXPECT_EQ(calls, 2);
  // The callable refers to this counter, so setting it back makes the names start at "t1" again.
  calls = 0;
  options.attempts = 3;
  auto file = OwnedFile::create(folder.get(), options);
  ASSERT_TRUE(file);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(file->temp_name(), "t3");
  EXPECT_EQ(read_plain(dir / "t1"), "taken");
  EXPECT_EQ(read_plain(dir / "t2"), "taken");
}

// A link under the temporary name is a taken name: nothing is created or
// written through it.
TEST_F(OwnedFileTest, ALinkUnderTheTemporaryNameIsNeverFollowed) {
  write_plain(dir / "victim", "precious");
  fs::create_symlink("victim", dir / "link.tmp");
  // An open that creates without insisting on a new file would make "absent" through this link.
  fs::create_symlink("absent", dir / "dangling.tmp");
  for (const char* name : {"link.tmp", "dangling.tmp"}) {
    EXPECT_EQ(OwnedFile::create(folder.get(), owned_options_named(name)).error().value(), EEXIST) << name;
  }
  std::vector<std::string> names = {"link.tmp", "dangling.tmp", ".free.tmp"};
  std::size_t next = 0;
  OwnedFileOptions options;
  options.temp_name = [&] { return names[next++]; };
  // Matches the number of names: a fourth call would index past the end of the vector.
  options.attempts = 3;
  auto file = make(options, "new");
  EXPECT_EQ(file.temp_name(), ".free.tmp");
  ASSERT_TRUE(file.publish("target", PublishMode::NoReplace));
  EXPECT_EQ(read_plain(dir / "victim"), "precious");
  EXPECT_FALSE(fs::exists(dir / "absent"));
  EXPECT_EQ(fs::read_symlink(dir / "link.tmp"), "victim");
  // ".free.tmp" is not listed because it became "target"; both links are still in place.
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"dangling.tmp", "link.tmp", "target", "victim"}));
}

// With no `asked` value the options keep their own default mode, which the first two cases expect
// to be 0600 under any umask tried.
struct OwnedModeCase {
  const char* name;
  mode_t umask;
  std::optional<mode_t> asked;
  mode_t expected;
};

class OwnedFileMode : public OwnedFileTest, public ::testing::WithParamInterface<OwnedModeCase> {};

TEST_P(OwnedFileMode, IsExactlyAsAskedWhateverTheUmask) {
  OwnedFileOptions options = owned_options_named(".mode.tmp");
  if (GetParam().asked) options.mode = *GetParam().asked;
  // The umask belongs to the whole process, so it is changed around the create alone and put back
  // before the first check; a failing ASSERT would otherwise leave it in force for later tests.
  const mode_t previous = ::umask(GetParam().umask);
  auto created = OwnedFile::create(folder.get(), options);
  ::umask(previous);
  ASSERT_TRUE(created);
  // The mode passed to open is cut by the umask: 0644 under 077 would come out as 0600, and 0775
  // under 022 as 0755. The expected values therefore hold only if the mode is also set outright.
  EXPECT_EQ(mode_of(dir / ".mode.tmp"), GetParam().expected);
  ASSERT_TRUE(created->publish("target", PublishMode::NoReplace));
  EXPECT_EQ(mode_of(dir / "target"), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(OwnedFile, OwnedFileMode,
                         ::testing::Values(OwnedModeCase{"default_permissive_umask", 0, std::nullopt, 0600},
                                           OwnedModeCase{"default_strict_umask", 077, std::nullopt, 0600},
                                           OwnedModeCase{"shared_strict_umask", 077, 0644, 0644},
                                           OwnedModeCase{"private_permissive_umask", 0, 0600, 0600},
                                           OwnedModeCase{"executable_usual_umask", 022, 0775, 0775}),
                         [](const auto& info) { return info.param.name; });

// ---- A writer killed at any moment ----

constexpr int kOwnedKillTargets = 4;

// The kill test tells targets from leftovers by this prefix, so it must not match the writer's
// "w-" names.
std::string owned_target_name(int target) { return "target-" + std::to_string(target); }

// Every generation of every target has its own length and fill, so a file
// cut short or mixed from two generations matches none.
std::string owned_generation_content(int target, int generation) {
  // The header says which generation to compare with, so a reader can rebuild the expected content
  // from the file alone.
  const std::string header = "target " + std::to_string(target) + " generation " + std::to_string(generation) + "\n";
  // The body is 20,000 to 109,999 bytes long. For target 1, generation 2: 2 * 7919 + 104,729 =
  // 120,567, which leaves 30,567 modulo 90,000, so the body is 50,567 bytes of 'd'.
  const std::size_t body = 20'000 + static_cast<std::size_t>((generation * 7919 + target * 104'729) % 90'000);
  return header + std::string(body, static_cast<char>('a' + (generation + target) % 26)) + "end\n";
}

// The generation `content` is a whole copy of, if any.
std::optional<int> owned_whole_generation(int target, const std::string& content) {
  int parsed_target = -1;
  int generation = -1;
  // The header only suggests a generation; the full comparison below decides. Empty content or a
  // cut header does not yield both numbers and counts as not whole.
  if (std::sscanf(content.c_str(), "target %d generation %d\n", &parsed_target, &generation) != 2) return {};
  if (parsed_target != target || generation < 0) return {};
  if (content != owned_generation_content(target, generation)) return {};
  return generation;
}

// The writer marks every piece it wrote ('w') and every target it published
// ('p'), so the test can stop it at a random point of that work, mid-write
// as often as mid-publish. The pipe never blocks it: it only tells how far
// the writer got.
[[noreturn]] void owned_run_writer(int dir_fd, int progress_fd) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Starts at 1 because the test has already published generation 0. The loop has no end: the
  // process leaves it by a signal or by one of the exits below.
  for (int generation = 1;; ++generation) {
    for (int target = 0; target < kOwnedKillTargets; ++target) {
      OwnedFileOptions options;
      options.temp_name = [&] { return "w-" + std::to_string(generation) + "-" + std::to_string(target) + ".tmp"; };
      auto file = OwnedFile::create(dir_fd, options);
      // Uses _exit, so the forked child neither runs the test program's exit handlers nor flushes
      // its copy of the output buffers. The codes 2, 3 and 4 tell which step failed when the test
      // prints the status.
      if (!file) ::_exit(2);
      const std::string content = owned_generation_content(target, generation);
      for (std::size_t at = 0; at < content.size(); at += 4096) {
        if (!file->write(std::string_view(content).substr(at, 4096))) ::_exit(3);
        (void)!::write(progress_fd, "w", 1);
      }
      // The mark follows the publish, so a kill between the two leaves a target newer than the
      // marks say. The marks are a lower bound, and the test compares them as one.
      if (!file->publish(owned_target_name(target), PublishMode::Replace)) ::_exit(4);
      (void)!::write(progress_fd, "p", 1);
    }
  }
}

// A killed writer can leave its temporary name behind (it never got to
// discard it); its targets are never partial, and never older than what it
// had published. The name it left is no longer held, so the sweep that the
// folder's owner runs when it opens the folder takes it, and only it.
TEST_F(OwnedFileTest, AWriterKilledAtAnyMomentLeavesOnlyWholeTargetsAndTemporaryNames) {
  // Gives every target a whole generation 0, so even a writer killed after its first mark leaves
  // four files to check.
  for (int target = 0; target < kOwnedKillTargets; ++target) {
    auto file = make(owned_options_named("initial.tmp"), owned_generation_content(target, 0));
    ASSERT_TRUE(file.publish(owned_target_name(target), PublishMode::NoReplace));
  }
  int progress[2];
  ASSERT_EQ(::pipe2(progress, O_CLOEXEC), 0);
  const UniqueFd progress_read(progress[0]);
  UniqueFd progress_write(progress[1]);
  // With a full pipe the mark is dropped and the writer goes on. A lost mark only lowers the count
  // of publishes, which the check below allows for.
  ASSERT_EQ(::fcntl(progress_write.get(), F_SETFL, O_NONBLOCK), 0);
  std::random_device seed;
  // A generation of the four targets is some 60 pieces.
  const int marks_before_kill = std::uniform_int_distribution<int>(1, 400)(seed);

  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  // The writer never returns, so the child cannot run on into the checks meant for the parent.
  if (writer == 0) owned_run_writer(folder.get(), progress_write.get());
  // While the parent kept this end open, a writer that died early would leave the read below
  // waiting for ever; now it sees the end of the pipe.
  progress_write.reset();
  int marks = 0;
  int publishes = 0;
  char mark = 0;
  while (marks < marks_before_kill && ::read(progress_read.get(), &mark, 1) == 1) {
    ++marks;
    if (mark == 'p') ++publishes;
  }
  // This succeeds even if the writer has already exited, since it stays a zombie until waited for.
  // The status check below then tells a kill from an early exit.
  ASSERT_EQ(::kill(writer, SIGKILL), 0);
  int status = 0;
  // Once the wait returns, the writer's descriptors are closed and the locks it held are dropped,
  // which the sweep below relies on.
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer ended early: " << status;
  ASSERT_EQ(marks, marks_before_kill);

  for (int target = 0; target < kOwnedKillTargets; ++target) {
    const auto generation = owned_whole_generation(target, read_plain(dir / owned_target_name(target)));
    ASSERT_TRUE(generation) << owned_target_name(target) << " is not a whole content";
    // Targets are published in turn, one generation after the other.
    const int published_generations = (publishes + kOwnedKillTargets - 1 - target) / kOwnedKillTargets;
    // With 6 publishes counted, targets 0 to 3 give 9/4, 8/4, 7/4 and 6/4, so 2, 2, 1 and 1: one
    // full round and half of the next. A higher generation is fine, because the writer kept going
    // until the signal reached it.
    EXPECT_GE(*generation, published_generations) << owned_target_name(target);
  }
  int leftovers = 0;
  for (const auto& name : names_in(dir.path())) {
    if (name.starts_with("target-")) continue;
    EXPECT_TRUE(name.starts_with("w-") && name.ends_with(".tmp")) << name;
    ++leftovers;
  }
  // The writer works on one file at a time, so at most one temporary name can be pending when it
  // dies.
  EXPECT_LE(leftovers, 1);

  const auto writer_names = [](std::string_view name) { return name.starts_with("w-") && name.ends_with(".tmp"); };
  EXPECT_EQ(remove_unheld_files(folder.get(), writer_names), static_cast<std::size_t>(leftovers));
  for (const auto& name : names_in(dir.path())) EXPECT_TRUE(name.starts_with("target-")) << name;
  // The targets are read again to show that the sweep left their content alone as well as their
  // names.
  for (int target = 0; target < kOwnedKillTargets; ++target) {
    EXPECT_TRUE(owned_whole_generation(target, read_plain(dir / owned_target_name(target))));
  }
}

// ---- Sweeping what killed writers left ----

struct TemporaryNameCase {
  const char* name;
  bool ours;
};

TEST(TemporaryFileName, IsTheNamingOfThisSystemsWriters) {
  // Two endings before ".tmp" are accepted: a lower-case version 4 UUID, or two hyphenated numbers
  // after a dot. The UUID's third group has to start with 4 and its fourth with 8, 9, a or b, so
  // "1a5b" and "cc6d" fail. Of the numbers, neither may start with 0; 4 and 19 digits pass, while
  // 8 in the first or 20 in the second do not. What comes before counts too: "model-directory-" is
  // known, "report-" is not.
  const TemporaryNameCase cases[] = {
      {"0f8b1c2d-3e4f-4a5b-8c6d-7e8f9a0b1c2d.tmp", true},
      {".0f8b1c2d-3e4f-4a5b-8c6d-7e8f9a0b1c2d.tmp", true},
      {".active.json.0f8b1c2d-3e4f-4a5b-8c6d-7e8f9a0b1c2d.tmp", true},
      {"model-directory-0f8b1c2d-3e4f-4a5b-8c6d-7e8f9a0b1c2d.tmp", true},
      {"index.json.4242-1735660800123456789.tmp", true},
      {".brackmoor-private-0f8b1c2d-3e4f-4a5b-8c6d-7e8f9a0b1c2d.tmp", true},
      {"1a2b3c4d-5e6f-4a7b-9c8d-0e1f2a3b4c5d.json.0f8b1c2d-3e4f-4a5b-bc6d-7e8f9a0b1c2d.tmp", true},
      // Look-alikes a user may well have named so.
      {"backup.2024-05.tmp", false},
      {"notes.1-2.tmp", false},
      {"index.json.04242-1735660800123456789.tmp", false},
      {"index.json.4242-0735660800123456789.tmp", false},
      {"index.json.4242-17356608001234567890.tmp", false},
      {"index.json.12345678-1735660800123456789.tmp", false},
      {"report-0f8b1c2d-3e4f-4a5b-8c6d-7e8f9a0b1c2d.tmp", false},
      {"copy of 0f8b1c2d-3e4f-4a5b-8c6d-7e8f9a0b1c2d.tmp", false},
      {"0f8b1c2d-3e4f-1a5b-8c6d-7e8f9a0b1c2d.tmp", false},
      {"0f8b1c2d-3e4f-4a5b-cc6d-7e8f9a0b1c2d.tmp", false},
      {"0F8B1C2D-3E4F-4A5B-8C6D-7E8F9A0B1C2D.tmp", false},
      {"0f8b1c2d-3e4f-4a5b-8c6d-7e8f9a0b1c2d", false},
      {"0f8b1c2d-3e4f-4a5b-8c6d-7e8f9a0b1c2d.tmp.json", false},
      {"0f8b1c2d3e4f4a5b8c6d7e8f9a0b1c2d.tmp", false},
      {"f8b1c2d-3e4f-4a5b-8c6d-7e8f9a0b1c2d.tmp", false},
      {"notes.tmp", false},
      {".4242-17.tmp", false},
      {"index.json.4242-.tmp", false},
      {"index.json.x42-17.tmp", false},
      {".tmp", false},
      {"workspace.json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_temporary_file_name(c.name), c.ours) << c.name;
}

// A name the sweep accepts; the tests give it to files that nobody holds.
constexpr std::string_view kDeadName = "0f8b1c2d-3e4f-4a5b-8c6d-7e8f9a0b1c2d.tmp";

// A child that holds a shared lock on `path` (as a live writer of another
// process does) until the returned pipe end is closed.
struct ForeignHolder {
  pid_t pid = -1;
  // Closing this end is what lets the child finish. That also happens when the holder goes out of
  // scope, so a failed check does not leave the child waiting.
  UniqueFd release;
};

// Returns only once the lock is in place, so the caller can sweep at once. The caller lets go by
// closing `release` and then waits for `pid`.
ForeignHolder hold_in_another_process(const fs::path& path) {
  // "ready" carries one byte from the child when it holds the file; "release" carries nothing, and
  // its closing is the signal.
  int ready[2];
  int release[2];
  if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(ready[0]);
    ::close(release[1]);
    // Opened after the fork, so the parent has no descriptor for the held file and the lock ends
    // with the child.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 || !hold_for_writing(fd)) ::_exit(2);
    (void)!::write(ready[1], "h", 1);
    char byte = 0;
    (void)!::read(release[0], &byte, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char byte = 0;
  // A child that could not take the lock exits without writing. Since the parent closed its copy
  // of the write end, the read then returns 0 instead of hanging.
  const bool held = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  if (!held) throw std::runtime_error("the holder did not hold the file");
  return {pid, UniqueFd(release[1])};
}

TEST_F(OwnedFileTest, ASweepTakesOnlyUnheldRegularFilesOfTheNaming) {
  const std::string live_name = "1a2b3c4d-5e6f-4a7b-9c8d-0e1f2a3b4c5d.tmp";
  const std::string foreign_held = "2a2b3c4d-5e6f-4a7b-9c8d-0e1f2a3b4c5d.tmp";
  const std::string linked = "3a2b3c4d-5e6f-4a7b-9c8d-0e1f2a3b4c5d.tmp";
  const std::string a_folder = "4a2b3c4d-5e6f-4a7b-9c8d-0e1f2a3b4c5d.tmp";
  const std::string second_name = "5a2b3c4d-5e6f-4a7b-9c8d-0e1f2a3b4c5d.tmp";
  write_plain(dir / std::string(kDeadName), "left by a killed writer");
  write_plain(dir / "notes.tmp", "not of the naming");
  write_plain(dir / "kept.json", "a published file");
  // A second name for a published file: it is a regular file, fits the naming and is not held, so
  // the sweep takes the name, while the content stays reachable as "kept.json".
  ASSERT_EQ(::link((dir / "kept.json").c_str(), (dir / second_name).c_str()), 0);
  write_plain(dir / foreign_held, "another engine writes this");
  ASSERT_EQ(::symlink((dir / "kept.json").c_str(), (dir / linked).c_str()), 0);
  ASSERT_EQ(::mkdir((dir / a_folder).c_str(), 0700), 0);
  // This name fits the naming as well, so being held by this process is all that keeps it from the
  // sweep.
  auto live = OwnedFile::create(folder.get(), owned_options_named(live_name));
  ASSERT_TRUE(live);
  ASSERT_TRUE(live->write("a live write of this process"));
  ForeignHolder holder = hold_in_another_process(dir / foreign_held);

  // The two are the dead writer's file and the second name of "kept.json". The rest stay for
  // different reasons: two are held, one is a link, one is a folder, and "notes.tmp" and
  // "kept.json" do not fit the naming.
  EXPECT_EQ(remove_unheld_files(folder.get(), is_temporary_file_name), 2U);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"notes.tmp", "kept.json", live_name, foreign_held, linked,
                                                          a_folder}));
  EXPECT_EQ(read_plain(dir / "kept.json"), "a published file");
  // The live write goes on as if nothing had happened.
  ASSERT_TRUE(live->write(", finished"));
  ASSERT_TRUE(live->publish("live.json", PublishMode::NoReplace));
  EXPECT_EQ(read_plain(dir / "live.json"), "a live write of this process, finished");

  // Once the other process lets go, its file is a leftover like any other.
  holder.release.reset();
  int status = 0;
  ASSERT_EQ(::waitpid(holder.pid, &status, 0), holder.pid);
  // Exit code 0 means that the child held the file until it was released; 2 would mean that it
  // never did.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(remove_unheld_files(folder.get(), is_temporary_file_name), 1U);
  EXPECT_FALSE(fs::exists(dir / foreign_held));
}

TEST_F(OwnedFileTest, ASweepBelowAFolderReachesItsDepthAndPassesOverLinksAndOtherProgramsFolders) {
  fs::create_directories(dir / "a" / "b" / "c");
  TempDir outside;
  write_plain(outside / std::string(kDeadName), "outside");
  // The folder behind the link holds a file the sweep would take, so following the link would show
  // both in the count and in that file's absence.
  ASSERT_EQ(::symlink(outside.path().c_str(), (dir / "a" / "elsewhere").c_str()), 0);
  for (const fs::path& at : {dir.path(), dir / "a", dir / "a" / "b", dir / "a" / "b" / "c"}) {
    write_plain(at / std::string(kDeadName), "left");
  }
  fs::create_directories(dir / "peer" / "inner");
  write_plain(dir / "peer" / std::string(kDeadName), "another program's");
  write_plain(dir / "peer" / "inner" / std::string(kDeadName), "another program's");
  const auto peer = [](std::string_view name) { return name == "peer"; };
  // The starting folder is depth 0, so a limit of 2 covers it, "a" and "a/b", one file in each,
  // and stops short of "a/b/c". The predicate rules out "peer" with everything below it, "inner"
  // included.
  EXPECT_EQ(remove_unheld_files_below(dir.path(), is_temporary_file_name, 2, peer), 3U);
  EXPECT_FALSE(fs::exists(dir / "a" / "b" / std::string(kDeadName)));
  EXPECT_TRUE(fs::exists(dir / "a" / "b" / "c" / std::string(kDeadName)));
  EXPECT_TRUE(fs::exists(outside / std::string(kDeadName)));
  EXPECT_TRUE(fs::exists(dir / "peer" / std::string(kDeadName)));
  EXPECT_TRUE(fs::exists(dir / "peer" / "inner" / std::string(kDeadName)));
  // A folder that does not exist counts as nothing to sweep and is not an error.
  EXPECT_EQ(remove_unheld_files_below(dir / "missing", is_temporary_file_name, 2), 0U);
}

// Writes and sweeps at once, on two threads: the sweep meets every file
// while it is being written, and no write ever fails or loses its file.
// Sweeps a folder over and over on a thread of its own until it goes.
class ConstantSweep {
 public:
  explicit ConstantSweep(int dir_fd)
      : thread_([this, dir_fd] {
          while (!done_.load()) (void)remove_unheld_files(dir_fd, is_temporary_file_name);
        }) {}
  // The running thread uses this object's address, so a copy could not take it over.
  ConstantSweep(const ConstantSweep&) = delete;
  ConstantSweep& operator=(const ConstantSweep&) = delete;
  // The flag has to be set before the join, or the join would never return. Without the join,
  // destroying a thread that can still be joined would terminate the program.
  ~ConstantSweep() {
    done_ = true;
    thread_.join();
  }

 private:
  // Declared before the thread, so it is initialised before the thread first reads it.
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST_F(OwnedFileTest, WritesUnderAConstantSweepAllSucceed) {
  {
    // Lives in its own block, so the sweeping has stopped before the folder is listed at the end.
    // A failed ASSERT leaves the block too and so also stops the thread.
    const ConstantSweep sweep(folder.get());
    for (int round = 0; round < 400; ++round) {
      const std::string content = "round " + std::to_string(round);
      OwnedFileOptions options;
      // The names have to fit the naming the sweep looks for; with others it would pass the files
      // over and the test would show nothing.
      options.temp_name = [] { return text::new_uuid_v4() + ".tmp"; };
      auto file = OwnedFile::create(folder.get(), options);
      ASSERT_TRUE(file) << "round " << round << ": " << describe_error(file.error());
      ASSERT_TRUE(file->write(content)) << "round " << round;
      auto published = file->publish("target", PublishMode::Replace);
      ASSERT_TRUE(published) << "round " << round << ": " << describe_error(published.error().error);
      ASSERT_EQ(read_plain(dir / "target"), content) << "round " << round;
    }
  }
  // Every temporary name was renamed onto the target, so neither the writes nor the sweep left
  // anything else.
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"target"});
}

}  // namespace
}  // namespace brackmoor::common::os
