// The five tools through the dispatcher against real objects of the file
// system: FIFOs and sockets, a folder turned into a link between two calls,
// hard links made with `ln`, and names that are not UTF-8.
#include "common/crypto/crypto.h"
#include "files/diff/tests/support/external_program.h"
#include "files/engine/tests/support/file_tool_test.h"

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>

namespace brackmoor::files {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using testing::file_error;

const FileError kNotRegularFile = file_error(FileErrorKind::NotRegularFile, "Not a regular file.");
// Given when a read or a listing would leave the project through a link. A write or an edit under
// such a folder gets kThroughLink instead.
const FileError kEscapes = file_error(FileErrorKind::PathRefused, "Symlink escapes the project directory.");
const FileError kThroughLink = file_error(FileErrorKind::LinkRefused, "Writing through symlinks is not allowed.");
// The answer of read_file and list_files for a missing path. edit_file words it differently, so
// its case below spells the error out.
const FileError kNotFound = file_error(FileErrorKind::NotFound, "No such file or directory.");
const FileError kHardLinked =
    file_error(FileErrorKind::ReplacementRefused,
               "File has multiple hard links; replacing it would separate them. The file was not modified.");

/// A tool call and what it should answer: a result written as JSON, or a refusal.
struct ToolCase {
  std::string tool;
  std::string arguments;
  // A result is parsed and compared as JSON, so spacing and the order of keys do not matter, but
  // the order of array elements does. Text returned by read_file is a JSON string, so its
  // expectation carries its own quotes and escapes.
  std::expected<std::string, FileError> expected;
};

class FileKindsTest : public testing::FileToolTest {
 protected:
  /// Runs each case with a bound, so a call that blocks fails instead of hanging.
  void expect_answers(const std::vector<ToolCase>& cases) {
    // The cases run in order on the same project, so each one sees what the earlier ones left
    // behind.
    for (const ToolCase& c : cases) {
      SCOPED_TRACE(c.tool + " " + c.arguments);
      // std::launch::async forces a thread of its own. A deferred call would only start in get(),
      // and wait_for would never report it ready.
      auto pending = std::async(std::launch::async, [&] { return call(c.tool, c.arguments); });
      ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the call blocked";
      auto output = pending.get();
      if (!c.expected) {
        EXPECT_EQ(output, std::unexpected(c.expected.error()));
        continue;
      }
      ASSERT_TRUE(output.has_value()) << output.error().message;
      EXPECT_EQ(output->result, common::testing::parse(*c.expected)) << bj::serialize(output->result);
    }
  }

  /// Makes `relative` a Unix socket that nobody listens on.
  void socket_at(std::string_view relative) {
    const std::string path = dir.at(relative).string();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less, because the terminating zero has to fit into the fixed-size sun_path as well.
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // bind() creates the socket's name in the file system, and the name stays there after the
    // descriptor is closed.
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::close(fd);
    ASSERT_EQ(bound, 0) << std::strerror(errno);
  }
};

TEST_F(FileKindsTest, FifosAndSocketsAreNeverOpenedAndEveryToolAnswersAtOnce) {
  dir.file("plain.txt", "needle\n");
  for (const std::string kind : {"fifo", "socket"}) {
    SCOPED_TRACE(kind);
    // Both rounds use the name special/x, so the FIFO of the first has to go before the socket can
    // be bound there.
    fs::remove_all(dir.at("special"));
    dir.folder("special");
    if (kind == "fifo") {
      dir.fifo("special/x");
    } else {
      socket_at("special/x");
    }
    // Removes the link itself, not what it points to. In the first round there is none yet, which
    // fs::remove does not treat as an error.
    fs::remove(dir.at("via-link"));
    dir.link("via-link", "special/x");
    // Opening a FIFO to read normally waits for a writer, and there is none here, so a tool has to
    // look at the type before it opens the path. A link within the project is followed and judged
    // by its target. Listings show the special file as "file", and the search counts it without
    // reading it: plain.txt, special/x and via-link make 3 scanned.
    expect_answers({
        {"read_file", R"({"path": "special/x"})", std::unexpected(kNotRegularFile)},
        {"read_file", R"({"path": "special/x", "start_line": 1, "include_metadata": true})",
         std::unexpected(kNotRegularFile)},
        {"read_file", R"({"path": "via-link"})", std::unexpected(kNotRegularFile)},
        {"write_file", R"({"path": "special/x", "content": "needle"})", std::unexpected(kNotRegularFile)},
        {"edit_file", R"({"path": "special/x", "old_text": "a", "new_text": "b"})", std::unexpected(kNotRegularFile)},
        {"list_files", R"({"path": "special"})", R"([{"name": "x", "type": "file"}])"},
        {"list_files", R"({"path": "special/x"})",
         std::unexpected(file_error(FileErrorKind::InvalidArgument, "Not a directory."))},
        {"search_files", R"({"query": "needle"})",
         R"({"matches": [{"path": "plain.txt", "line": 1, "text": "needle"}], "scanned": 3, "limited": false})"},
    });
    // Had one of the refused writes gone through by replacement, a regular file would stand here
    // now.
    EXPECT_TRUE(fs::is_fifo(dir.at("special/x")) || fs::is_socket(dir.at("special/x")));
  }
}

TEST_F(FileKindsTest, AFolderTurnedIntoALinkBetweenTwoCallsLeadsNowhereOutside) {
  dir.file("sub/data.txt", "inside\n");
  // The same file name as inside but with other text, so a read that followed the link would give
  // itself away.
  common::os::testing::write_plain(dir.outside() / "data.txt", "outside\n");
  // This first read succeeds through the real folder, so the refusals below show that the path is
  // judged afresh on each call.
  expect_answers({{"read_file", R"({"path": "sub/data.txt"})", R"("inside\n")"}});

  // Between two calls, as a command job might, "sub" becomes a link out of the project.
  fs::rename(dir.at("sub"), dir.at("moved"));
  dir.link("sub", dir.outside());
  // Reads are refused because the link leaves the project, writes because the path goes through a
  // link. "side" occurs in both "inside" and "outside", so a search that entered the link would
  // report a second match. The 2 scanned are moved/data.txt and the link itself, which is counted
  // but not followed.
  expect_answers({
      {"read_file", R"({"path": "sub/data.txt"})", std::unexpected(kEscapes)},
      {"list_files", R"({"path": "sub"})", std::unexpected(kEscapes)},
      {"write_file", R"({"path": "sub/data.txt", "content": "overwritten\n"})", std::unexpected(kThroughLink)},
      {"write_file", R"({"path": "sub/new.txt", "content": "planted\n"})", std::unexpected(kThroughLink)},
      {"edit_file", R"({"path": "sub/data.txt", "old_text": "outside", "new_text": "edited"})",
       std::unexpected(kThroughLink)},
      {"search_files", R"({"query": "side"})",
       R"({"matches": [{"path": "moved/data.txt", "line": 1, "text": "inside"}], "scanned": 2, "limited": false})"},
  });
  // Checked directly on disk, since a tool could refuse in its answer and still have written
  // something.
  EXPECT_EQ(common::os::testing::read_plain(dir.outside() / "data.txt"), "outside\n");
  EXPECT_FALSE(fs::exists(dir.outside() / "new.txt"));

  // And back: a real folder again under the name is used as such.
  fs::remove(dir.at("sub"));
  // The link had to be removed first, because a folder cannot be renamed onto a name that is not a
  // folder.
  fs::rename(dir.at("moved"), dir.at("sub"));
  expect_answers({{"edit_file", R"({"path": "sub/data.txt", "old_text": "inside", "new_text": "edited"})",
                   R"({"edited": "sub/data.txt", "sha256": ")" + common::crypto::sha256_hex("edited\n") + R"("})"}});
  EXPECT_EQ(dir.read("sub/data.txt"), "edited\n");
}

TEST_F(FileKindsTest, AFileWithASecondHardLinkIsReadButNeverReplaced) {
  dir.file("a.txt", "shared inode\n");
  common::os::testing::write_plain(dir.outside() / "secret.txt", "outside inode\n");
  // Without -s, ln makes a hard link: a second name for the same inode, with nothing in the path
  // to show it.
  const auto ln = [](const fs::path& from, const fs::path& to) { testing::program_output({"ln", from, to}); };
  ln(dir.at("a.txt"), dir.at("b.txt"));
  // The inode's other name lies outside the project, but in.txt is no symbolic link, so it can be
  // read like any project file.
  ln(dir.outside() / "secret.txt", dir.at("in.txt"));

  // Writes and edits are refused through either name, and whether the other name is inside the
  // project or not. Putting a new file in place of one name would leave the other on the old inode
  // with the old text.
  expect_answers({
      {"read_file", R"({"path": "b.txt"})", R"("shared inode\n")"},
      {"read_file", R"({"path": "in.txt"})", R"("outside inode\n")"},
      {"write_file", R"({"path": "a.txt", "content": "new\n"})", std::unexpected(kHardLinked)},
      {"edit_file", R"({"path": "b.txt", "old_text": "shared", "new_text": "split"})", std::unexpected(kHardLinked)},
      {"write_file", R"({"path": "in.txt", "content": "new\n"})", std::unexpected(kHardLinked)},
      {"edit_file", R"({"path": "in.txt", "old_text": "outside", "new_text": "split"})", std::unexpected(kHardLinked)},
  });
  EXPECT_EQ(dir.read("a.txt"), "shared inode\n");
  EXPECT_EQ(dir.read("b.txt"), "shared inode\n");
  EXPECT_EQ(common::os::testing::read_plain(dir.outside() / "secret.txt"), "outside inode\n");
  // The refusal comes before anything is saved, so not even the folder for blobs exists.
  EXPECT_FALSE(fs::exists(data_folder() / "saved-changes"));

  // With its second name gone the file is an ordinary one again.
  testing::program_output({"rm", dir.at("b.txt")});
  // One name is left, so the write is accepted; "new\n" is 4 bytes.
  expect_answers({{"write_file", R"({"path": "a.txt", "content": "new\n"})", R"({"written": "a.txt", "bytes": 4})"}});
  EXPECT_EQ(dir.read("a.txt"), "new\n");
}

TEST_F(FileKindsTest, NamesThatAreNotUtf8AreShownReplacedAndNeverReachedThroughTheShownName) {
  // Neither 0xff nor 0xfe can occur in UTF-8. A hex escape in a C++ literal runs on to the first
  // character that is not a hex digit, so the "." and the "/" after these bytes also end the
  // escapes.
  dir.file("odd\xff.txt", "needle in odd bytes\n");
  dir.file("dir\xfe/inner.txt", "needle in odd folder\n");
  dir.file("plain.txt", "needle\n");

  expect_answers({
      {"list_files", R"({})",
       R"([{"name": "dir\ufffd", "type": "directory"}, {"name": "odd\ufffd.txt", "type": "file"},
           {"name": "plain.txt", "type": "file"}])"},
      {"search_files", R"({"query": "needle"})",
       R"({"matches": [{"path": "plain.txt", "line": 1, "text": "needle"}], "scanned": 1, "limited": false})"},
      {"read_file", R"({"path": "odd\ufffd.txt"})", std::unexpected(kNotFound)},
      {"list_files", R"({"path": "dir\ufffd"})", std::unexpected(kNotFound)},
      {"edit_file", R"({"path": "odd\ufffd.txt", "old_text": "needle", "new_text": "x"})",
       std::unexpected(file_error(FileErrorKind::NotFound, "File not found."))},
      // A write under the shown name makes a new file beside the odd one.
      {"write_file", R"({"path": "odd\ufffd.txt", "content": "new\n"})", R"({"written": "odd\ufffd.txt", "bytes": 4})"},
  });
  EXPECT_EQ(dir.read("odd\xff.txt"), "needle in odd bytes\n");
  // The bytes ef bf bd are the replacement character in UTF-8, so the write took the shown name
  // literally and left the odd file alone.
  EXPECT_EQ(dir.read("odd\xef\xbf\xbd.txt"), "new\n");
  EXPECT_EQ(dir.read("dir\xfe/inner.txt"), "needle in odd folder\n");
}

}  // namespace
}  // namespace brackmoor::files
