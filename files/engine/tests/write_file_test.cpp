/*
 * Runs write_file through the dispatcher on a scratch project and checks the file on disk together
 * with the recorded change and its stored texts. The refusal tests also check that the files
 * already there keep their content and that nothing appears where it should not. The last test
 * holds the project's write lock itself and steers a second thread through the cancel callback,
 * which serves both to stop that thread and to tell when it has begun to wait.
 */
#include "files/engine/file_tool.h"
#include "files/engine/tests/support/file_tool_test.h"

#include "common/os/files.h"
#include "files/paths/write_lock.h"
#include "files/saved_changes/change_blob.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>

namespace brackmoor::files {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using testing::file_error;

// Adds a write call and two lookups to the shared fixture. The writes go through call_with, so
// they run with free access and without an approval.
class WriteFileTest : public testing::FileToolTest {
 protected:
  std::expected<FileToolOutput, FileError> write(std::string_view path, std::string_view content,
                                                 const CancelCheck& cancel = {}) {
    // The strings go straight into the object, so a content of a million bytes needs no escaping
    // or parsing as JSON.
    bj::object arguments;
    arguments["path"] = path;
    arguments["content"] = content;
    return call_with("write_file", std::move(arguments), cancel);
  }

  /// The stored text a reference names.
  std::string stored(const std::optional<std::string>& reference) const {
    // An absent reference and an unreadable one come back as marked texts instead of ending the
    // test, so a failed comparison shows which of the two happened.
    if (!reference) return "<absent>";
    auto text = read_change_blob(data_folder() / "saved-changes", *reference);
    return text ? *text : "<unreadable: " + text.error().message + ">";
  }

  /// The names in a project folder, to see that no temporary file is left.
  std::vector<std::string> names_in(std::string_view relative) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.at(relative))) names.push_back(entry.path().filename());
    // A directory iterator promises no order, so the names are sorted before they are compared
    // with a list.
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(WriteFileTest, CreatesTheFileAndItsFoldersAndRecordsTheChange) {
  // The content is one character in four UTF-8 bytes, so the 4 expected below shows that bytes are
  // counted, not characters.
  auto output = write("docs/new/guide.md", "\xf0\x9f\x98\x80");
  ASSERT_TRUE(output.has_value()) << output.error().message;
  EXPECT_EQ(output->result, common::testing::parse(R"({"written": "docs/new/guide.md", "bytes": 4})"));
  EXPECT_EQ(dir.read("docs/new/guide.md"), "\xf0\x9f\x98\x80");
  EXPECT_FALSE(output->cancelled_after_commit);

  ASSERT_TRUE(output->change.has_value());
  const FileChange& change = *output->change;
  EXPECT_EQ(change.path, "docs/new/guide.md");
  EXPECT_EQ(change.status, ChangeStatus::Added);
  // A text without a line feed still counts as one added line.
  EXPECT_EQ(change.additions, 1u);
  EXPECT_EQ(change.deletions, 0u);
  // A new file has no old text, and that is recorded as a missing reference rather than as one to
  // an empty text.
  EXPECT_FALSE(change.refs.before.has_value());
  EXPECT_EQ(stored(change.refs.after), "\xf0\x9f\x98\x80");
  EXPECT_NE(stored(change.refs.patch).find("+++ b/docs/new/guide.md"), std::string::npos);
}

TEST_F(WriteFileTest, ReplacesAFileWholeSoAReaderNeverSeesItHalfWritten) {
  dir.file("src/main.txt", "old line\n");
  ::chmod(dir.at("src/main.txt").c_str(), 0750);
  // A reader that opened the file before the write keeps the old file whole:
  // the new content arrives as another file under the name, not in place.
  common::os::UniqueFd reader(::open(dir.at("src/main.txt").c_str(), O_RDONLY | O_CLOEXEC));
  struct stat before {};
  ::stat(dir.at("src/main.txt").c_str(), &before);

  auto output = write("src/main.txt", "new line\n");
  ASSERT_TRUE(output.has_value()) << output.error().message;
  EXPECT_EQ(dir.read("src/main.txt"), "new line\n");
  char seen[32] = {};
  // Old and new text are both 9 bytes long, so the length alone proves little; the comparison on
  // the next line tells whether the old content is still behind the open descriptor.
  ASSERT_EQ(::pread(reader.get(), seen, sizeof seen, 0), 9);
  EXPECT_EQ(std::string(seen, 9), "old line\n");
  struct stat after {};
  ::stat(dir.at("src/main.txt").c_str(), &after);
  // The inode number tells a replaced file from one rewritten in place. The open reader keeps the
  // old inode in use, so the new file cannot be given the same number by chance.
  EXPECT_NE(after.st_ino, before.st_ino);
  // The mask keeps the permission bits and drops the file type. The mode set above must survive
  // although the file under the name is a new one.
  EXPECT_EQ(after.st_mode & 07777, 0750u);
  EXPECT_EQ(names_in("src"), std::vector<std::string>{"main.txt"});

  ASSERT_TRUE(output->change.has_value());
  EXPECT_EQ(output->change->status, ChangeStatus::Modified);
  EXPECT_EQ(stored(output->change->refs.before), "old line\n");
  EXPECT_EQ(stored(output->change->refs.after), "new line\n");
  EXPECT_EQ(output->change->additions, 1u);
  EXPECT_EQ(output->change->deletions, 1u);
}

TEST_F(WriteFileTest, SizeAndContentLimitsOfNewAndExistingFiles) {
  // The limit is inclusive: 1,000,000 bytes are accepted, one more is refused and leaves no file
  // behind.
  EXPECT_TRUE(write("exact.txt", std::string(1'000'000, 'e')).has_value());
  EXPECT_EQ(write("over.txt", std::string(1'000'001, 'o')),
            std::unexpected(file_error(FileErrorKind::SizeLimit, "File contents must be text under 1 MB.")));
  EXPECT_FALSE(fs::exists(dir.at("over.txt")));

  // One text is a single byte over the limit, the other holds 0xff, a byte that never occurs in
  // UTF-8. The fixture places both files directly, since write_file would refuse the first as
  // content.
  const std::string big(1'000'001, 'b');
  const std::string invalid = "bad \xff byte";
  dir.file("big.txt", big);
  dir.file("invalid.txt", invalid);
  // The new content is acceptable in both calls, so each refusal is due to the file already there.
  EXPECT_EQ(write("big.txt", "small"),
            std::unexpected(file_error(FileErrorKind::SizeLimit, "Existing file exceeds the 1 MB edit limit.")));
  EXPECT_EQ(write("invalid.txt", "valid"),
            std::unexpected(file_error(FileErrorKind::NotUtf8,
                                       "Existing file is not valid UTF-8 text; refusing to replace it.")));
  EXPECT_EQ(dir.read("big.txt"), big);
  EXPECT_EQ(dir.read("invalid.txt"), invalid);
}

TEST_F(WriteFileTest, NeverWritesThroughALinkOrIntoWhatIsNotARegularFile) {
  dir.file("real/target.txt", "inside");
  common::os::testing::write_plain(dir.outside() / "victim.txt", "outside");
  dir.link("inside-link.txt", "real/target.txt");
  dir.link("outside-link.txt", dir.outside() / "victim.txt");
  dir.link("linked-folder", "real");
  dir.link("outside-folder", dir.outside());
  dir.file("plain.txt", "plain");
  dir.folder("folder");
  dir.fifo("pipe");
  dir.file("read-only.txt", "ro");
  fs::permissions(dir.at("read-only.txt"), fs::perms::owner_read);
  dir.file("linked.txt", "one file, two names");
  // Both names now lead to one inode. Putting a new file under one name would leave the other with
  // the old text, so the write must be refused.
  fs::create_hard_link(dir.at("linked.txt"), dir.at("other-name.txt"));

  const FileError through_link = file_error(FileErrorKind::LinkRefused, "Writing through symlinks is not allowed.");
  const FileError not_regular = file_error(FileErrorKind::NotRegularFile, "Not a regular file.");
  struct Case {
    std::string path;
    FileError error;
  };
  // Links are refused as the last name and as a folder on the way, even when they lead to a place
  // inside the project. The paths at the end fail by their form alone, whatever is on disk.
  const Case cases[] = {
      {"inside-link.txt", through_link},
      {"outside-link.txt", through_link},
      {"linked-folder/target.txt", through_link},
      {"outside-folder/victim.txt", through_link},
      {"outside-folder/new/deeper.txt", through_link},
      {"plain.txt/child.txt", file_error(FileErrorKind::InvalidArgument, "A path component is not a directory.")},
      {"folder", not_regular},
      {"pipe", not_regular},
      {"read-only.txt", file_error(FileErrorKind::NotPermitted, "File is not writable.")},
      {"linked.txt", file_error(FileErrorKind::ReplacementRefused,
                                "File has multiple hard links; replacing it would separate them. "
                                "The file was not modified.")},
      {"../outside/victim.txt", file_error(FileErrorKind::PathRefused, "Path traversal ('..') is not allowed.")},
      {dir.outside().string() + "/victim.txt", file_error(FileErrorKind::PathRefused, "Use a relative project path.")},
      {"real/target.txt:stream", file_error(FileErrorKind::PathRefused, "Use a relative project path.")},
      {"", file_error(FileErrorKind::InvalidArgument, "Provide a file path.")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write(c.path, "written"), std::unexpected(c.error)) << c.path;
  }
  EXPECT_EQ(dir.read("real/target.txt"), "inside");
  EXPECT_EQ(common::os::testing::read_plain(dir.outside() / "victim.txt"), "outside");
  EXPECT_EQ(dir.read("linked.txt"), "one file, two names");
  // Following the linked folder and making the missing one for "outside-folder/new/deeper.txt"
  // would have left this folder outside the project.
  EXPECT_FALSE(fs::exists(dir.outside() / "new"));
  // The store was never created, so none of the refused writes got as far as recording a text.
  EXPECT_FALSE(fs::exists(data_folder() / "saved-changes"));

  // A path that is not a text is refused before anything else of the path.
  auto untyped = call("write_file", R"({"path": ["a.txt"], "content": "x"})");
  EXPECT_EQ(untyped, std::unexpected(file_error(FileErrorKind::PathRefused, "Use a relative project path.")));
}

TEST_F(WriteFileTest, WaitsForAnotherWriterOfTheProjectAndGivesUpWhenStopped) {
  auto root = fs::canonical(dir.project());
  // An optional, so that the lock can be released in the middle of the test by reset().
  std::optional<ProjectWriteGuard> other_writer;
  other_writer.emplace(lock_project_writes(root, {}).value());

  // The dispatcher asks once before it starts; every later question comes
  // from the wait for the lock.
  const auto signal_when_waiting = [](std::atomic<int>& asked, std::promise<void>& waiting) {
    // The test is for exactly 2 because the wait may ask many more times, and a second set_value
    // on the same promise throws.
    if (++asked == 2) waiting.set_value();
  };

  // A stopped writer ends with the cancellation and writes nothing.
  std::atomic<bool> stop{false};
  // The counter and the promise are declared before the future so that they outlive the thread
  // using them: a future from std::async waits for its task when it is destroyed.
  std::atomic<int> stopped_asked{0};
  std::promise<void> stopped_waiting;
  auto stopped = std::async(std::launch::async, [&] {
    return write("stopped.txt", "x", [&] {
      signal_when_waiting(stopped_asked, stopped_waiting);
      return stop.load();
    });
  });
  ASSERT_EQ(stopped_waiting.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Set only after the writer is known to be waiting, so it is the wait for the lock that sees the
  // cancellation, not the check before the start.
  stop = true;
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(stopped.get(), std::unexpected(file_error(FileErrorKind::Cancelled, "Operation was cancelled.")));
  EXPECT_FALSE(fs::exists(dir.at("stopped.txt")));

  // A waiting writer goes on once the other writer is done.
  std::atomic<int> queued_asked{0};
  std::promise<void> queued_waiting;
  auto waiter = std::async(std::launch::async, [&] {
    return write("queued.txt", "after", [&] {
      signal_when_waiting(queued_asked, queued_waiting);
      return false;
    });
  });
  ASSERT_EQ(queued_waiting.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The lock is still held here, so the file must be missing however the two threads are
  // scheduled.
  EXPECT_FALSE(fs::exists(dir.at("queued.txt")));
  // The cancel callback keeps answering false, so the waiting writer can finish only by getting
  // the lock released here.
  other_writer.reset();
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(waiter.get().has_value());
  EXPECT_EQ(dir.read("queued.txt"), "after");
}

}  // namespace
}  // namespace brackmoor::files
