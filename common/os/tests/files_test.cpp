/*
 * Checks the file helpers against the real file system: each test lays out files, folders, links
 * or FIFOs beneath a TempDir, calls a helper, then compares both the returned value or error and
 * what is left on disk. Reads and opens beneath a folder are table driven, with one row per case
 * and the same test body for the whole table. The write tests share a fixture and look at content,
 * mode and the set of names in the folder, so a leftover temporary file fails them. Hooks passed
 * to the helpers let a test act in the middle of a read or just before a rename. Two tests change
 * the umask, which belongs to the whole process, and put it back afterwards.
 */
#include "common/os/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/os/tests/temp_dir.h"

namespace brackmoor::common::os {
namespace {

using testing::mode_of;
using testing::names_in;
using testing::read_plain;
using testing::TempDir;
using testing::write_plain;


// Asks for the effective user, since that is the one whose rights decide file access. One test
// skips when this is true and another skips when it is false.
bool running_as_root() { return ::geteuid() == 0; }

TEST(DescribeError, GivesTheMessageAndTheNumber) {
  EXPECT_EQ(describe_errno(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(describe_error(std::error_code(EACCES, std::system_category())),
            "Permission denied (os error 13)");
}

// A link to a folder must be reported as a link, and a FIFO as Other, although a lookup that
// followed links would call the first one a directory.
TEST(EntryKind, LooksWithoutFollowingALink) {
  TempDir dir;
  write_plain(dir / "file", "x");
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "folder", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // "file/below" goes through a regular file, so the system answers ENOTDIR instead of ENOENT;
  // both have to come out as Missing.
  const std::vector<std::pair<std::string, EntryKind>> cases = {
      {"file", EntryKind::Regular},     {"folder", EntryKind::Directory},
      {"link", EntryKind::Symlink},     {"fifo", EntryKind::Other},
      {"missing", EntryKind::Missing},  {"file/below", EntryKind::Missing},
  };
  auto dir_fd = open_directory(dir.path());
  ASSERT_TRUE(dir_fd);
  for (const auto& [name, kind] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(entry_kind(dir / name), kind);
    // The lookup relative to an open folder must agree with the lookup by full path for every row.
    EXPECT_EQ(entry_kind_at(dir_fd->get(), name), kind);
  }
  EXPECT_TRUE(is_real_directory(dir / "folder"));
  EXPECT_FALSE(is_real_directory(dir / "link"));
}

// ---- Bounded reads ----

struct BoundedReadCase {
  // Also becomes the suffix of the test's name, so it must be unique within the table and hold
  // only letters, digits and underscores.
  std::string name;
  // Runs inside the test body with that test's own folder, so nothing is created while the table
  // itself is being built.
  std::function<fs::path(const TempDir&)> make;
  std::uint64_t max_bytes;
  // A present but empty string is still a success: the "empty" row expects zero bytes, while
  // nullopt expects a refusal.
  std::optional<std::string> content;  // expected content, or
  // Read only when content is nullopt; rows that succeed leave the default here without meaning
  // it.
  BoundedReadFailure failure = BoundedReadFailure::Io;
  // Compared only when the failure is Io, as the other kinds are told apart by the kind alone.
  int io_errno = 0;
};

class BoundedRead : public ::testing::TestWithParam<BoundedReadCase> {};

TEST_P(BoundedRead, ReadsOrRefuses) {
  const auto& c = GetParam();
  TempDir dir;
  auto result = read_bounded_file(c.make(dir), c.max_bytes);
  // A row describes either a success or a refusal. The success path returns here, so the checks
  // below may assume an error is present.
  if (c.content) {
    ASSERT_TRUE(result) << static_cast<int>(result.error().kind);
    EXPECT_EQ(*result, *c.content);
    return;
  }
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, c.failure);
  if (c.failure == BoundedReadFailure::Io) {
    EXPECT_EQ(result.error().io.value(), c.io_errno);
  }
}

// Returns the path it wrote, so that a row can create its file and name it in one expression.
fs::path file_with(const TempDir& dir, std::string_view bytes) {
  write_plain(dir / "f", bytes);
  return dir / "f";
}

// The limit is inclusive: with a maximum of 4, "abcd" is returned whole and "abcde" is TooLarge,
// not cut to four bytes. For names that are not regular files the limit of 1024 plays no part in
// the expected answer.
INSTANTIATE_TEST_SUITE_P(
    Files, BoundedRead,
    ::testing::Values(
        BoundedReadCase{"exactly_max", [](const TempDir& d) { return file_with(d, "abcd"); }, 4,
                        "abcd"},
        BoundedReadCase{"one_over_max", [](const TempDir& d) { return file_with(d, "abcde"); }, 4,
                        std::nullopt, BoundedReadFailure::TooLarge},
        BoundedReadCase{"empty", [](const TempDir& d) { return file_with(d, ""); }, 4, ""},
        BoundedReadCase{"folder",
                        [](const TempDir& d) {
                          fs::create_directory(d / "folder");
                          return d / "folder";
                        },
                        1024, std::nullopt, BoundedReadFailure::NotRegular},
        BoundedReadCase{"link_to_a_valid_file",
                        [](const TempDir& d) {
                          // The target is a good file of three bytes, well under the limit, so
                          // being a link is the only ground for refusal.
                          fs::create_symlink(file_with(d, "abc"), d / "link");
                          return d / "link";
                        },
                        1024, std::nullopt, BoundedReadFailure::NotRegular},
        BoundedReadCase{"fifo_without_writer",
                        [](const TempDir& d) {
                          ::mkfifo((d / "fifo").c_str(), 0600);
                          // A plain blocking open of a FIFO for reading waits until a writer
                          // appears, and none ever does here. A reader that opened it that way
                          // would hang the test instead of failing it.
                          return d / "fifo";
                        },
                        1024, std::nullopt, BoundedReadFailure::NotRegular},
        // A device never ends: it is refused before a byte is read.
        BoundedReadCase{"link_to_dev_zero",
                        [](const TempDir& d) {
                          fs::create_symlink("/dev/zero", d / "zero");
                          return d / "zero";
                        },
                        1024, std::nullopt, BoundedReadFailure::NotRegular},
        BoundedReadCase{"device", [](const TempDir&) { return fs::path("/dev/zero"); }, 1024, std::nullopt,
                        BoundedReadFailure::NotRegular},
        BoundedReadCase{"missing", [](const TempDir& d) { return d / "missing"; }, 1024,
                        std::nullopt, BoundedReadFailure::Io, ENOENT},
        // A file that reports size 0 but has content is not what it claimed.
        BoundedReadCase{"size_that_lies", [](const TempDir&) { return fs::path("/proc/self/status"); },
                        1 << 20, std::nullopt, BoundedReadFailure::Changed}),
    [](const auto& info) { return info.param.name; });

struct ChangeCase {
  std::string name;
  // The moment in the read at which the change is applied.
  detail::BoundedReadStep step;
  // Returns void because the ASSERT macros used in the rows need a void function. A failed
  // assertion in there leaves only the callback; the test body carries on.
  std::function<void(int append_fd)> change;
  std::optional<std::string> content;
};

class BoundedReadOfChangingFile : public ::testing::TestWithParam<ChangeCase> {};

// Both readers, the whole text and pieces of three bytes through one reused
// buffer, notice the same changes.
TEST_P(BoundedReadOfChangingFile, NoticesTheChange) {
  const auto& c = GetParam();
  // Each round makes its own folder and file, so a change made in the first round cannot reach the
  // second.
  for (const bool in_pieces : {false, true}) {
    SCOPED_TRACE(in_pieces ? "in pieces" : "whole");
    TempDir dir;
    write_plain(dir / "f", "0123456789");
    int reader = ::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
    // O_APPEND puts the extra byte at the end, taking the file from 10 to 11 bytes. Without it the
    // write would land on the first byte and leave the size as it was.
    int writer = ::open((dir / "f").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_GE(writer, 0);
    // The two objects own the descriptors from here on; the plain numbers stay in use below as
    // borrowed values and must not be closed.
    UniqueFd reader_fd(reader);
    UniqueFd writer_fd(writer);
    // The read covers the whole file whatever the descriptor's offset.
    ASSERT_EQ(::lseek(reader, 4, SEEK_SET), 4);

    // The reader reports every step, and only the row's own step triggers the change. The
    // "unchanged" row has no callback, and calling an empty std::function would throw, hence the
    // second condition.
    const auto observer = [&](detail::BoundedReadStep step) {
      if (step == c.step && c.change) c.change(writer);
    };
    // Starts out as a success holding an empty string, so both branches below have to assign it
    // before it is checked.
    std::expected<std::string, BoundedReadError> result;
    if (in_pieces) {
      std::string joined;
      std::vector<std::size_t> sizes;
      auto length = detail::read_bounded_fd_in_pieces_observed(
          reader, 100, 3,
          [&](std::string_view piece) {
            // The piece is only a view into the buffer that the next piece reuses, so its bytes
            // are copied at once.
            joined += piece;
            sizes.push_back(piece.size());
          },
          observer);
      if (length) {
        EXPECT_EQ(*length, joined.size());
        // Ten bytes in steps of three: three full pieces and a last one of a single byte, with no
        // empty piece at the end.
        EXPECT_EQ(sizes, (std::vector<std::size_t>{3, 3, 3, 1}));
        result = joined;
      } else {
        // Pieces handed over before the change was noticed are dropped. With this form a caller
        // may already have seen bytes of a read that ends in an error.
        result = std::unexpected(length.error());
      }
    } else {
      result = detail::read_bounded_fd_observed(reader, 100, observer);
    }
    if (c.content) {
      ASSERT_TRUE(result);
      EXPECT_EQ(*result, *c.content);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind, BoundedReadFailure::Changed);
    }
  }
}

// The file starts with 10 bytes. Growing to 11 or shrinking to 3 before the read makes the content
// disagree with the first stat. In "grows_after_read" all 10 bytes were read correctly, so only
// another look at the file after the read can show the change.
INSTANTIATE_TEST_SUITE_P(
    Files, BoundedReadOfChangingFile,
    ::testing::Values(
        ChangeCase{"unchanged", detail::BoundedReadStep::AfterFirstStat, nullptr, "0123456789"},
        ChangeCase{"grows_before_read", detail::BoundedReadStep::AfterFirstStat,
                   [](int fd) { ASSERT_EQ(::write(fd, "x", 1), 1); }, std::nullopt},
        ChangeCase{"shrinks_before_read", detail::BoundedReadStep::AfterFirstStat,
                   [](int fd) { ASSERT_EQ(::ftruncate(fd, 3), 0); }, std::nullopt},
        ChangeCase{"grows_after_read", detail::BoundedReadStep::AfterRead,
                   [](int fd) { ASSERT_EQ(::write(fd, "x", 1), 1); }, std::nullopt}),
    [](const auto& info) { return info.param.name; });

// ---- Atomic writes ----

class AtomicWrite : public ::testing::Test {
 protected:
  // The test framework builds a new fixture object for each test, so no test sees files left by
  // another.
  TempDir dir;
};

TEST_F(AtomicWrite, CreatesAndReplacesWithExactModeAndNoTempLeft) {
  // Under this umask a file merely created with 0644 would end up as 0600. Finding 0644 below
  // shows that the mode is set exactly and not left to the umask.
  const mode_t old_umask = ::umask(0077);
  for (mode_t mode : {mode_t{0600}, mode_t{0644}}) {
    AtomicWriteOptions options;
    options.mode = mode;
    // In the second round the target already exists with mode 0600, so the 0644 expected then must
    // come from the options and not from the file being replaced.
    ASSERT_TRUE(write_file_atomically(dir / "target", "first", options));
    EXPECT_EQ(read_plain(dir / "target"), "first");
    ASSERT_TRUE(write_file_atomically(dir / "target", "second content", options));
    EXPECT_EQ(read_plain(dir / "target"), "second content");
    EXPECT_EQ(mode_of(dir / "target"), mode);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"target"});
  }
  ::umask(old_umask);
}

TEST_F(AtomicWrite, KeepsTheOldContentAsBackup) {
  AtomicWriteOptions options;
  options.backup_name = "target.bak";
  ASSERT_TRUE(write_file_atomically(dir / "target", "one", options));
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"target"});  // nothing to keep yet
  ASSERT_TRUE(write_file_atomically(dir / "target", "two", options));
  // This write has to replace the backup as well: "one" was kept by the second write, and now
  // gives way to "two". Only one earlier version is kept.
  ASSERT_TRUE(write_file_atomically(dir / "target", "three", options));
  EXPECT_EQ(read_plain(dir / "target"), "three");
  EXPECT_EQ(read_plain(dir / "target.bak"), "two");
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"target", "target.bak"}));
}

// The count includes the descriptor that the directory iterator itself holds open. That one is
// present in every call, so two counts can still be compared.
std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// The backup a write replaces is let go after the write returns; every one
// of them is let go, none stays open.
TEST_F(AtomicWrite, ReplacedBackupsAreAllLetGo) {
  AtomicWriteOptions options;
  options.backup_name = "target.bak";
  ASSERT_TRUE(write_file_atomically(dir / "target", "0", options));
  // This second write creates the backup, so that each write in the loop below has an older backup
  // to replace.
  ASSERT_TRUE(write_file_atomically(dir / "target", "1", options));
  const std::size_t before = open_descriptors();
  // Writes "2" to "39", which is 38 replaced backups. The last target is "39" and its backup is
  // therefore "38".
  for (int i = 2; i < 40; ++i) ASSERT_TRUE(write_file_atomically(dir / "target", std::to_string(i), options));
  EXPECT_EQ(read_plain(dir / "target.bak"), "38");
  // Release happens some time after the write returns, so the count is polled. The deadline only
  // limits the wait; the comparison after the loop decides the result.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (open_descriptors() > before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(open_descriptors(), before);
}

TEST_F(AtomicWrite, BackupThatIsAlreadyTheSameFileLeavesNoExtraName) {
  write_plain(dir / "target", "old");
  // Both names now lead to one file. Renaming one name of a file onto another name of the same
  // file does nothing and leaves both, so a backup made through a temporary link could leave that
  // link behind.
  fs::create_hard_link(dir / "target", dir / "target.bak");
  AtomicWriteOptions options;
  options.backup_name = "target.bak";
  ASSERT_TRUE(write_file_atomically(dir / "target", "new", options));
  EXPECT_EQ(read_plain(dir / "target.bak"), "old");
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"target", "target.bak"}));
}

TEST_F(AtomicWrite, FailedPublishRemovesItsTempAndKeepsTheTarget) {
  fs::create_directory(dir / "target");  // a folder cannot be replaced by a file
  write_plain(dir / "target" / "inside", "kept");
  auto written = write_file_atomically(dir / "target", "new");
  ASSERT_FALSE(written);
  // EISDIR is what a rename reports when a file would replace a folder. The caller gets the
  // system's own error number.
  EXPECT_EQ(written.error().value(), EISDIR);
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"target"});
  EXPECT_EQ(read_plain(dir / "target" / "inside"), "kept");
}

TEST_F(AtomicWrite, ReplacingTellsWhetherTheTargetIsTheFileItWrote) {
  write_plain(dir / "target", "same");
  struct stat before {};
  ASSERT_EQ(::stat((dir / "target").c_str(), &before), 0);
  // The same bytes again still make a new file, and that is the one in place.
  auto placed = write_file_replacing(dir / "target", "same");
  ASSERT_TRUE(placed.written);
  EXPECT_EQ(placed.placement, Placement::Placed);
  struct stat after {};
  ASSERT_EQ(::stat((dir / "target").c_str(), &after), 0);
  // The old file holds its inode until the rename, when the new one already exists, so the two
  // numbers cannot coincide. Equal numbers would mean that the file was rewritten in place.
  EXPECT_NE(after.st_ino, before.st_ino);

  // Stopped before the rename: the target is as it was.
  AtomicWriteOptions options;
  // An error returned from this hook ends the write before the rename, and the target must then be
  // reported as NotPlaced.
  options.before_publish = [](int, const std::string&) { return std::make_error_code(std::errc::io_error); };
  auto stopped = write_file_replacing(dir / "target", "new", options);
  ASSERT_FALSE(stopped.written);
  EXPECT_EQ(stopped.placement, Placement::NotPlaced);
  EXPECT_EQ(read_plain(dir / "target"), "same");

  fs::create_directory(dir / "folder");
  // Here the write gets no error from a hook but is refused because a folder is in the way; the
  // placement has to be NotPlaced in this case too.
  auto refused = write_file_replacing(dir / "folder", "new");
  ASSERT_FALSE(refused.written);
  EXPECT_EQ(refused.written.error().value(), EISDIR);
  EXPECT_EQ(refused.placement, Placement::NotPlaced);
}

// Content made while it is written: the pieces land in order, and a source
// that fails or throws midway leaves the target as it was and no temporary
// file behind.
TEST_F(AtomicWrite, ContentWrittenPieceByPieceIsPlacedWholeOrNotAtAll) {
  write_plain(dir / "target", "old");
  const ContentSource pieces = [](const ContentWriter& write) -> std::expected<void, std::error_code> {
    // The empty piece must add nothing and must not be taken for the end. The total is 4 + 0 + 4 +
    // 5 = 13 bytes, the length of "one two three".
    for (std::string_view piece : {"one ", "", "two ", "three"}) {
      // A source has to stop at the writer's first error and hand it on, otherwise the helper
      // could not learn that a piece was lost.
      if (auto written = write(piece); !written) return written;
    }
    return {};
  };
  AtomicWriteOptions options;
  options.backup_name = "target.bak";
  auto placed = write_file_replacing(dir / "target", pieces, options);
  ASSERT_TRUE(placed.written);
  EXPECT_EQ(placed.placement, Placement::Placed);  // the size checked is the pieces' sum
  EXPECT_EQ(read_plain(dir / "target"), "one two three");
  EXPECT_EQ(read_plain(dir / "target.bak"), "old");

  const ContentSource failing = [](const ContentWriter& write) -> std::expected<void, std::error_code> {
    // Half of the content has been accepted by the writer when the error comes, so there is
    // something to clean up.
    if (auto written = write("half of it"); !written) return written;
    return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
  };
  auto failed = write_file_replacing(dir / "target", failing, options);
  ASSERT_FALSE(failed.written);
  // Compares category as well as number: the source's error reaches the caller unchanged.
  EXPECT_EQ(failed.written.error(), std::make_error_code(std::errc::no_space_on_device));
  EXPECT_EQ(failed.placement, Placement::NotPlaced);

  const ContentSource throwing = [](const ContentWriter& write) -> std::expected<void, std::error_code> {
    (void)write("half of it");
    throw std::runtime_error("stopped");
  };
  // The exception passes through the helper to the caller, yet the temporary file still has to go,
  // as the list of names below shows.
  EXPECT_THROW(write_file_replacing(dir / "target", throwing, options), std::runtime_error);

  EXPECT_EQ(read_plain(dir / "target"), "one two three");
  // Had a failed write renewed the backup, it would hold "one two three" by now. The backup may
  // change only together with the target.
  EXPECT_EQ(read_plain(dir / "target.bak"), "old");
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"target", "target.bak"}));
}

// A file of megabytes is sent to the disk in steps while it is written;
// whatever the pieces' sizes against those steps, every byte lands in order.
TEST_F(AtomicWrite, LargeContentLandsWholeAcrossWritebackSteps) {
  // The length, 3145851, is odd and so no multiple of any even step size; a last partial step is
  // always left over.
  std::string content(3 * 1024 * 1024 + 123, '\0');
  // The letters run in a fixed order that repeats every 26 bytes, beginning a, p, e. A piece that
  // is lost or shifted by anything but a multiple of 26 changes the content.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + (i * 7919) % 26);
  ASSERT_TRUE(write_file_atomically(dir / "whole", content));
  EXPECT_EQ(read_plain(dir / "whole"), content);

  const ContentSource uneven = [&](const ContentWriter& write) -> std::expected<void, std::error_code> {
    std::string_view rest = content;
    // Sizes run 1, 4, 13, 40 and so on, which puts the piece borders at irregular places. The
    // first 13 pieces cover 1195735 bytes; the fourteenth would be 2391484 long, but substr cuts
    // it to the 1950116 that remain.
    for (std::size_t size = 1; !rest.empty(); size = size * 3 + 1) {
      const std::string_view piece = rest.substr(0, size);
      if (auto written = write(piece); !written) return written;
      rest.remove_prefix(piece.size());
    }
    return {};
  };
  auto placed = write_file_replacing(dir / "pieces", uneven, {});
  ASSERT_TRUE(placed.written);
  EXPECT_EQ(read_plain(dir / "pieces"), content);
}

TEST_F(AtomicWrite, ACheckBeforePublishingSeesTheFinishedTempAndCanStopTheWrite) {
  write_plain(dir / "target", "old");
  AtomicWriteOptions options;
  // A fixed name lets the check below open the temporary file; the hook is not told that name.
  options.temp_name = ".export.tmp";
  std::string seen;
  // The name passed in is that of the target, not of the temporary file, which is why the recorded
  // text begins with "target:".
  options.before_publish = [&](int dir_fd, const std::string& name) {
    // The temporary file is whole by now, beside the untouched target.
    seen = name + ":" + read_plain(dir / ".export.tmp") + ":" + read_plain(dir / "target");
    EXPECT_GE(dir_fd, 0);
    return std::make_error_code(std::errc::operation_canceled);
  };
  auto written = write_file_atomically(dir / "target", "new", options);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), std::make_error_code(std::errc::operation_canceled));
  EXPECT_EQ(seen, "target:new:old");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"target"});
  EXPECT_EQ(read_plain(dir / "target"), "old");

  // An error_code built without arguments means no error, so this check lets the write go on.
  options.before_publish = [](int, const std::string&) { return std::error_code(); };
  ASSERT_TRUE(write_file_atomically(dir / "target", "new", options));
  EXPECT_EQ(read_plain(dir / "target"), "new");
}

TEST_F(AtomicWrite, TempNameTakenBySomeoneElseIsLeftAlone) {
  write_plain(dir / "busy.tmp", "not ours");
  AtomicWriteOptions options;
  options.temp_name = "busy.tmp";
  auto written = write_file_atomically(dir / "target", "new", options);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().value(), EEXIST);
  // Clean-up after a failure may remove only a temporary file that this write created itself.
  // Removing by name alone would delete the other file here.
  EXPECT_EQ(read_plain(dir / "busy.tmp"), "not ours");
  EXPECT_FALSE(fs::exists(dir / "target"));
}

TEST_F(AtomicWrite, RefusesADirectoryThatIsALink) {
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  auto written = write_file_atomically(dir / "link" / "target", "new");
  ASSERT_FALSE(written);
  // Which number comes back depends on the flags of the open: on Linux, O_NOFOLLOW alone gives
  // ELOOP for a link, and together with O_DIRECTORY it gives ENOTDIR.
  EXPECT_TRUE(written.error().value() == ELOOP || written.error().value() == ENOTDIR)
      << written.error().message();
  EXPECT_TRUE(names_in(dir / "real").empty());
}

TEST_F(AtomicWrite, FailsCleanlyInAReadOnlyDirectory) {
  // The permission bits do not hold root back, so the write would succeed and the test would prove
  // nothing.
  if (running_as_root()) GTEST_SKIP() << "root writes into read-only directories";
  fs::create_directory(dir / "ro");
  write_plain(dir / "ro" / "target", "old");
  ASSERT_EQ(::chmod((dir / "ro").c_str(), 0500), 0);
  // Confirms that the folder really refuses writes before the helper is tried.
  ASSERT_NE(::access((dir / "ro").c_str(), W_OK), 0);
  auto written = write_file_atomically(dir / "ro" / "target", "new");
  ::chmod((dir / "ro").c_str(), 0700);
  // Checked only after the folder is writable again, because a failed assertion ends the test and
  // would otherwise leave a folder whose entries cannot be removed.
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().value(), EACCES);
  EXPECT_EQ(read_plain(dir / "ro" / "target"), "old");
  EXPECT_EQ(names_in(dir / "ro"), std::set<std::string>{"target"});
}

TEST_F(AtomicWrite, ExclusivePublishRefusesAnExistingName) {
  ASSERT_TRUE(write_file_exclusive(dir / "target", "first"));
  auto again = write_file_exclusive(dir / "target", "second");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().value(), EEXIST);
  EXPECT_EQ(read_plain(dir / "target"), "first");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"target"});
  // A dangling link is something there too.
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_FALSE(write_file_exclusive(dir / "dangling", "x"));
  // A write that followed the dangling link would have created this file.
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

// The directory-fd form: the caller's temporary names, one attempt each,
// and the step that failed.
TEST_F(AtomicWrite, WriteIntoAnOpenedFolderNamesTheFailingStep) {
  auto folder = open_directory(dir.path());
  ASSERT_TRUE(folder);
  int attempt = 0;
  WriteAtOptions options;
  // Called again for each attempt. With t1 and t2 taken, the third call gives t3 and the write
  // succeeds on the last attempt allowed.
  options.temp_name = [&] { return "t" + std::to_string(++attempt); };
  options.attempts = 3;
  write_plain(dir / "t1", "taken");
  write_plain(dir / "t2", "taken");
  ASSERT_TRUE(write_file_at(folder->get(), "target", "one", options));
  EXPECT_EQ(attempt, 3);
  EXPECT_EQ(read_plain(dir / "target"), "one");
  EXPECT_EQ(mode_of(dir / "target"), 0600U);

  // Without replacing, a name that is already there stops the write at the
  // rename; the temporary file goes, the target stays.
  options.replace = false;
  // The next name is t11, which is free, so creating the temporary file succeeds and the write
  // gets as far as the rename.
  attempt = 10;
  auto kept = write_file_at(folder->get(), "target", "two", options);
  ASSERT_FALSE(kept);
  // A taken target and a taken temporary name both give EEXIST, so only the step tells the caller
  // which of the two names was in the way.
  EXPECT_EQ(kept.error().step, WriteAtStep::Publish);
  EXPECT_EQ(kept.error().error.value(), EEXIST);
  EXPECT_EQ(read_plain(dir / "target"), "one");
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"t1", "t2", "target"}));

  // Every attempt meeting a taken name ends at the create step.
  attempt = 0;
  // The names tried are t1 and t2, both taken. A third attempt would have found t3 free and gone
  // on.
  options.attempts = 2;
  auto taken = write_file_at(folder->get(), "other", "x", options);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().step, WriteAtStep::Create);
  EXPECT_EQ(taken.error().error.value(), EEXIST);
  EXPECT_FALSE(fs::exists(dir / "other"));
}

// A check just before the rename can stop the write: the temporary file
// goes and the target keeps its content; without flushes the file still
// lands whole.
TEST_F(AtomicWrite, WriteIntoAnOpenedFolderRunsItsCheckBeforeTheRename) {
  auto folder = open_directory(dir.path());
  ASSERT_TRUE(folder);
  write_plain(dir / "target", "old");
  WriteAtOptions options;
  // Every call gives the same name, so the second write below can only succeed if the refused one
  // removed its temporary file.
  options.temp_name = [] { return std::string("target.lock"); };
  std::string seen;
  options.before_publish = [&](int, const std::string& name) {
    seen = read_plain(dir / "target.lock") + " for " + name;
    return error_of(ECANCELED);
  };
  auto refused = write_file_at(folder->get(), "target", "new", options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().step, WriteAtStep::Publish);
  EXPECT_EQ(refused.error().error.value(), ECANCELED);
  EXPECT_EQ(seen, "new for target");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"target"});
  EXPECT_EQ(read_plain(dir / "target"), "old");

  // The same options are used again, so the refusing check has to be taken out first.
  options.before_publish = nullptr;
  options.flush = false;
  options.mode = 0755;
  ASSERT_TRUE(write_file_at(folder->get(), "target", "new", options));
  EXPECT_EQ(read_plain(dir / "target"), "new");
  EXPECT_EQ(mode_of(dir / "target"), 0755U);
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"target"});
}

TEST_F(AtomicWrite, SyncDirectoryRefusesALink) {
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  EXPECT_TRUE(sync_directory(dir / "real"));
  EXPECT_FALSE(sync_directory(dir / "link"));
}

// ---- Opening beneath a directory ----

using OpenBeneath = std::expected<UniqueFd, std::error_code> (*)(int, const fs::path&, int, mode_t);

struct BeneathCase {
  std::string name;
  // Taken relative to the "inside" folder, which is the base that an open must not leave.
  std::string path;
  int flags;
  int error;  // 0: opens
};

class OpenBeneathTest : public ::testing::TestWithParam<BeneathCase> {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "inside" / "deeper");
    write_plain(dir / "inside" / "file", "content");
    write_plain(dir / "outside", "secret");
    // This link and the next lead to places within the base. They are refused for being links,
    // wherever they point.
    fs::create_symlink(dir / "inside" / "file", dir / "inside" / "link_to_file");
    fs::create_directory_symlink(dir / "inside" / "deeper", dir / "inside" / "link_to_dir");
    // A relative link is resolved from the folder that holds it, so this one leads to the file
    // beside "inside".
    fs::create_symlink("../outside", dir / "inside" / "link_out");
  }
  TempDir dir;
};

TEST_P(OpenBeneathTest, StaysInsideWithoutLinks) {
  const auto& c = GetParam();
  // Both implementations must give the same result and the same error number for every row, so
  // that callers need not know which one served them.
  const std::pair<const char*, OpenBeneath> ways[] = {
      {"openat2", &open_beneath},
      {"walk", &detail::open_beneath_by_walk},
  };
  for (const auto& [name, open] : ways) {
    SCOPED_TRACE(name);
    auto base = open_directory(dir / "inside");
    ASSERT_TRUE(base);
    // The mode matters only for rows with O_CREAT; the others pass it without effect.
    auto opened = open(base->get(), c.path, c.flags, 0600);
    if (c.error == 0) {
      ASSERT_TRUE(opened) << opened.error().message();
      // No row asks for O_CLOEXEC, so the helper has to add it by itself.
      EXPECT_EQ(::fcntl(opened->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().value(), c.error) << opened.error().message();
    }
    // The "create" row uses O_EXCL and would fail for the second implementation if the first one's
    // file were still there. For the other rows the name does not exist, and remove then just
    // returns false.
    fs::remove(dir / "inside" / "created");
  }
}

// "deeper/../file" would end at a file within the base, yet it gives EXDEV just like "../outside":
// a ".." is refused wherever it leads. A "." is accepted. Links give ELOOP whether they are the
// last part of the path or, as in "link_to_dir/x", on the way.
INSTANTIATE_TEST_SUITE_P(
    Files, OpenBeneathTest,
    ::testing::Values(BeneathCase{"file", "file", O_RDONLY, 0},
                      BeneathCase{"dot_folder", "./deeper", O_RDONLY | O_DIRECTORY, 0},
                      BeneathCase{"create", "created", O_WRONLY | O_CREAT | O_EXCL, 0},
                      BeneathCase{"missing", "missing", O_RDONLY, ENOENT},
                      BeneathCase{"parent", "..", O_RDONLY, EXDEV},
                      BeneathCase{"up_and_out", "../outside", O_RDONLY, EXDEV},
                      BeneathCase{"down_and_up", "deeper/../file", O_RDONLY, EXDEV},
                      BeneathCase{"absolute", "/etc/passwd", O_RDONLY, EXDEV},
                      BeneathCase{"link_to_file", "link_to_file", O_RDONLY, ELOOP},
                      BeneathCase{"link_to_folder", "link_to_dir", O_RDONLY | O_DIRECTORY, ELOOP},
                      BeneathCase{"create_below_link", "link_to_dir/x", O_WRONLY | O_CREAT, ELOOP},
                      BeneathCase{"link_out", "link_out", O_RDONLY, ELOOP}),
    [](const auto& info) { return info.param.name; });

// ---- Private directories ----

class PrivateDir : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(PrivateDir, CreatesMissingParentsPrivateWhateverTheUmask) {
  // This umask would turn a requested 0700 into 0500, leaving the new parent without write
  // permission, so that an ordinary user could not create the next folder in it.
  const mode_t old_umask = ::umask(0277);
  auto made = ensure_private_dir(dir / "a" / "b" / "c");
  ::umask(old_umask);
  ASSERT_TRUE(made) << made.error().message();
  for (const auto& path : {dir / "a", dir / "a" / "b", dir / "a" / "b" / "c"}) {
    EXPECT_EQ(mode_of(path), 0700u) << path;
  }
  // A second call finds everything in place.
  EXPECT_TRUE(ensure_private_dir(dir / "a" / "b" / "c"));
}

TEST_F(PrivateDir, TightensAnExistingFolderThatIsOurs) {
  fs::create_directory(dir / "open");
  // Set with chmod because the mode given at creation depends on the umask.
  ASSERT_EQ(::chmod((dir / "open").c_str(), 0755), 0);
  ASSERT_TRUE(ensure_private_dir(dir / "open"));
  EXPECT_EQ(mode_of(dir / "open"), 0700u);
}

TEST_F(PrivateDir, LeavesSomeoneElsesFolderAsItIs) {
  if (!running_as_root()) GTEST_SKIP() << "giving a folder away needs root";
  fs::create_directory(dir / "theirs");
  ASSERT_EQ(::chmod((dir / "theirs").c_str(), 0755), 0);
  ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, 65534), 0);
  // Success does not promise mode 0700: a folder of another owner is accepted and keeps its 0755.
  ASSERT_TRUE(ensure_private_dir(dir / "theirs"));
  EXPECT_EQ(mode_of(dir / "theirs"), 0755u);
}

TEST_F(PrivateDir, RefusesLinksAndFilesOnThePath) {
  fs::create_directory(dir / "real");
  // A mode other than 0700, so that tightening the folder through the link would show at the end.
  ASSERT_EQ(::chmod((dir / "real").c_str(), 0755), 0);
  fs::create_directory_symlink(dir / "real", dir / "link");
  write_plain(dir / "file", "x");
  const std::vector<fs::path> refused = {
      dir / "link",            // the folder itself is a link
      dir / "link" / "below",  // a link on the way
      dir / "file",            // a file in its place
      dir / "file" / "below",
  };
  for (const auto& path : refused) {
    auto made = ensure_private_dir(path);
    ASSERT_FALSE(made) << path;
    // All four paths give the same error, whether the link or file is the last part or lies on the
    // way.
    EXPECT_EQ(made.error().value(), ENOTDIR) << path;
  }
  EXPECT_TRUE(names_in(dir / "real").empty());
  EXPECT_EQ(mode_of(dir / "real"), 0755u);  // not tightened through the link
}

}  // namespace
}  // namespace brackmoor::common::os
