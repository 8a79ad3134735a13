/*
 * Exercises the FTP client's transfers, listings and single commands from two sides. The fixture
 * tests log in to a live Python server over a temporary folder and check the results on disk. The
 * scripted tests write the server's replies into a socket pair before the client asks, then
 * compare the commands the client sent. Scripted replies must therefore stand in the order the
 * client reads them. Most results are turned into text, so that successes and errors fit the same
 * tables.
 */
#include "cloud/ftp/ftp_transfer.h"

#include "cloud/ftp/ftp_listing.h"
#include "cloud/ftp/tests/peers.h"
#include "common/os/tests/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace brackmoor::cloud::ftp {
namespace {

namespace fs = std::filesystem;

// Reads through stream iterators, so line ends and zero bytes are kept. A file that can't be
// opened reads as an empty string.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Drops the value of a success, so a test that cares about the value checks it separately.
template <class T>
std::string transfer_outcome(const FtpResult<T>& result) {
  return result ? "ok" : result.error().text();
}

// A probe that answers "cancelled" from its `from`-th question on.
CancelProbe cancelled_from(int from) {
  // The count is shared, so that copies of the probe go on counting together; an int captured by
  // value would start afresh in each copy.
  auto asked = std::make_shared<int>(0);
  // Counts before comparing: with `from` 4, the first three questions get false, the fourth and
  // later ones true.
  return [asked, from] { return ++*asked >= from; };
}

// pyftpdlib over a folder, and logged-in sessions on it.
class FtpTransferTest : public ::testing::Test {
 protected:
  FtpTransferTest() {
    server_ = std::make_unique<testing::PythonPeer>(
        "pyftpd_peer.py", std::initializer_list<std::string>{folder_.path().string(), "tester", "pw"});
  }
  // Each call opens a session of its own. Setup failures abort the process because gtest's ASSERT
  // macros need a function that returns void.
  FtpConnection logged_in() {
    auto tcp = connect_tcp(*SocketAddress::parse("127.0.0.1", server_->port()));
    if (!tcp) std::abort();
    auto connection = ftp_connect(std::move(*tcp), FtpConnectionKind::TlsCapable);
    if (!connection || !ftp_login(*connection, "tester", "pw")) std::abort();
    connection->set_use_control_peer_address(true);
    // Dereferencing gives an lvalue, so without the move this would ask for a copy.
    return std::move(*connection);
  }

  // A fatal failure here makes gtest skip the test body, so `logged_in` isn't reached with port 0.
  void SetUp() override { ASSERT_PEER_STARTED(*server_); }

  // Declared before `server_`: the folder exists when the server is given its path, and the server
  // is killed and reaped before the folder object goes.
  common::os::testing::TempDir folder_;
  std::unique_ptr<testing::PythonPeer> server_;
};

TEST_F(FtpTransferTest, ADownloadIntoMemoryStopsAtItsLimit) {
  // The two files are one byte apart, so the limit itself must pass and the next byte must fail.
  std::ofstream(folder_.path() / "full.bin", std::ios::binary) << std::string(kMostDownloadBytes, 'f');
  std::ofstream(folder_.path() / "over.bin", std::ios::binary) << std::string(kMostDownloadBytes + 1, 'o');
  auto connection = logged_in();
  auto size = ftp_file_size(connection, "full.bin");
  ASSERT_TRUE(size) << size.error().text();
  EXPECT_EQ(*size, kMostDownloadBytes);
  auto full = ftp_download_to_memory(connection, "full.bin", *size, nullptr);
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->size(), kMostDownloadBytes);

  // Passes 0 where the first download passed the server's size, so the limit has to hold without a
  // truthful size to go by.
  auto over = ftp_download_to_memory(connection, "over.bin", 0, nullptr);
  EXPECT_EQ(transfer_outcome(over), "FTP transfer exceeds configured byte limit");

  // Cancelled before it began: RETR is sent and opened, then it stops.
  auto fresh = logged_in();
  auto stopped = ftp_download_to_memory(fresh, "full.bin", 0, [] { return true; });
  EXPECT_EQ(transfer_outcome(stopped), "Connection error: FTP transfer cancelled");
  EXPECT_EQ(stopped.error().io_code(), std::make_error_code(std::errc::interrupted));
}

TEST_F(FtpTransferTest, AnUploadNeverSendsMoreThanItsLimit) {
  struct Case {
    const char* name;
    std::string source;
    std::uint64_t limit;
    std::string result;
    std::optional<std::string> stored;  // what the server holds afterwards
  };
  const std::string exact(20'000, 'e');
  // The limit is inclusive: 20,000 bytes pass at a limit of 20,000 and 20,001 do not. At a limit
  // of 0 an empty source still succeeds and leaves an empty file.
  const Case cases[] = {
      {"empty.bin", "", 0, "ok", ""},
      {"exact.bin", exact, exact.size(), "ok", exact},
      {"one.bin", "x", 0, "FTP transfer exceeds configured byte limit", ""},
      {"over.bin", exact + "!", exact.size(), "FTP transfer exceeds configured byte limit", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto connection = logged_in();
    std::size_t position = 0;
    auto sent = ftp_upload_from_memory(connection, c.name, c.source, position, c.limit, nullptr);
    EXPECT_EQ(transfer_outcome(sent), c.result);
    if (sent) {
      EXPECT_EQ(*sent, c.source.size());
    }
    // Unset for over.bin: how much of it arrived before the abort is left open, and the size check
    // below bounds it.
    if (c.stored) {
      EXPECT_EQ(file_text(folder_.path() / c.name), *c.stored);
    }
    // Never more than the limit reached the server.
    if (fs::exists(folder_.path() / c.name)) {
      EXPECT_LE(fs::file_size(folder_.path() / c.name), c.limit);
    }
    // The session is in step again after a finish or an abort.
    EXPECT_EQ(transfer_outcome(ftp_file_size(connection, "missing")).substr(0, 23), "Invalid response: [550]");
  }
}

TEST_F(FtpTransferTest, AnUploadCancelledAfterItsLastChunkIsAbortedNotFinished) {
  auto connection = logged_in();
  std::size_t position = 0;
  // Asked before the first take, before its write, then before the take
  // that finds the source empty and once more: the fourth answer stops it.
  auto sent = ftp_upload_from_memory(connection, "late.bin", "bytes", position, 100, cancelled_from(4));
  EXPECT_EQ(transfer_outcome(sent), "Connection error: FTP upload cancelled");
  // The position counts bytes taken from the source, so it stands at the end although the upload
  // was aborted.
  EXPECT_EQ(position, 5u);

  // Goes on with the same connection, which works only if the abort left no reply unread.
  const fs::path local = folder_.path() / "local-source";
  // The temporary stream closes at the end of this statement, so the text is on file before it is
  // opened for reading.
  std::ofstream(local) << "from a file";
  const common::os::UniqueFd file(::open(local.c_str(), O_RDONLY | O_CLOEXEC));
  auto from_file = ftp_upload_from_file(connection, "copy.txt", file.get(), 100, nullptr);
  ASSERT_TRUE(from_file) << from_file.error().text();
  EXPECT_EQ(*from_file, 11u);
  EXPECT_EQ(file_text(folder_.path() / "copy.txt"), "from a file");
}

TEST_F(FtpTransferTest, ChangingFolderDeletingAndListingReachTheServer) {
  fs::create_directory(folder_.path() / "sub");
  std::ofstream(folder_.path() / "sub" / "a.txt") << "12345";
  std::ofstream(folder_.path() / "sub" / "gone.txt") << "x";
  auto connection = logged_in();
  // The first 23 characters end just after "[550]", which keeps the server's own wording out of
  // the comparison.
  EXPECT_EQ(transfer_outcome(ftp_change_dir(connection, "/nowhere")).substr(0, 23), "Invalid response: [550]");
  // The steps below use bare names and no path, so they depend on this change of folder.
  ASSERT_EQ(transfer_outcome(ftp_change_dir(connection, "/sub")), "ok");
  ASSERT_EQ(transfer_outcome(ftp_delete_file(connection, "gone.txt")), "ok");
  EXPECT_FALSE(fs::exists(folder_.path() / "sub" / "gone.txt"));

  std::vector<FtpListEntry> entries;
  ASSERT_EQ(transfer_outcome(ftp_list_entries(connection, std::nullopt, kListingByteLimit, nullptr, entries)), "ok");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "a.txt");
  EXPECT_EQ(entries[0].size, 5u);
  // The file clock may have another epoch than the system clock, so the time is converted first,
  // then cut to whole seconds to match the entry.
  EXPECT_EQ(
      entries[0].modified,
      static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(
              std::chrono::file_clock::to_sys(fs::last_write_time(folder_.path() / "sub" / "a.txt")).time_since_epoch())
              .count()));
  auto found = ftp_find_entry(connection, std::nullopt, kListingByteLimit, nullptr, "a.txt");
  // Two layers: the outer one says that the listing worked, the inner one that the name was in it.
  ASSERT_TRUE(found);
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->kind, FtpEntryKind::File);
}

// A control connection scripted from the start and a data connection whose
// server end says the listing and closes.
struct ScriptedTransfer {
  explicit ScriptedTransfer(const std::string& control_replies, const std::string& data_bytes) {
    // The passive reply names port 4 * 256 + 1 = 1025, but nothing listens there: the connector
    // set below ignores the address.
    control.say("220 Ready\r\n227 Entering Passive Mode (127,0,0,1,4,1)\r\n" + control_replies);
    auto made = ftp_connect(control.client(), FtpConnectionKind::TlsCapable);
    if (!made) std::abort();
    connection = std::make_unique<FtpConnection>(std::move(*made));
    // Shared by the writer thread and the connector, so it lives until both have let go of it.
    auto data = std::make_shared<testing::ScriptedPeer>();
    // The data's server end writes from a thread: a listing can outgrow the socket.
    writer = std::thread([data, data_bytes] {
      data->say(data_bytes);
      // Closing the end is what tells the client that the listing is complete; bytes already
      // written can still be read.
      data->hang_up();
    });
    // `client()` moves the descriptor out, so one ScriptedTransfer serves a single data
    // connection.
    connection->set_data_connector(
        [data](const SocketAddress&) -> std::expected<TcpConnection, std::error_code> { return data->client(); });
  }
  ~ScriptedTransfer() {
    connection.reset();
    // Destroying a thread that is still joinable would terminate the process. After a listing cut
    // short the writer can still finish, because `say` gives up once the client's data end is
    // closed.
    writer.join();
  }
  testing::ScriptedPeer control;
  std::unique_ptr<FtpConnection> connection;
  std::thread writer;
};

TEST(FtpListingLimits, BoundTheBytesTheLinesAndTheEntries) {
  const std::string line = "type=file;size=1; f\r\n";
  std::string ten_thousand_and_one;
  // Counts from 0 to 10,000 inclusive, hence 10,001 lines.
  for (int n = 0; n <= 10'000; ++n) ten_thousand_and_one += "type=file; f" + std::to_string(n) + "\n";
  struct Case {
    const char* what;
    std::string data;
    std::uint64_t limit;
    std::string result;
    bool aborted;
  };
  // `line` is 21 bytes, so two of them pass at 42 and fail at 41. The line bound includes the line
  // feed. Dropping the first of the 10,001 entries leaves 10,000, and the two dot lines added to
  // them don't count.
  const Case cases[] = {
      {"exactly the limit", line + line, 2 * line.size(), "ok", false},
      {"one byte over it", line + line, 2 * line.size() - 1, "FTP listing exceeds configured byte limit", true},
      {"a line of the bound", std::string(kMostListingLineBytes - 1, 'a') + "\n", kListingByteLimit, "ok", false},
      {"a line over it", std::string(kMostListingLineBytes, 'a') + "\n", kListingByteLimit,
       "FTP listing exceeds configured byte limit", true},
      {"10,001 entries", ten_thousand_and_one, kListingByteLimit, "FTP listing exceeds configured byte limit", true},
      {"10,000 entries and the two dots",
       ten_thousand_and_one.substr(ten_thousand_and_one.find('\n') + 1) + "type=dir; .\ntype=dir; ..\n",
       kListingByteLimit, "ok", false},
      {"a line not in UTF-8", "type=file; \xff\n", kListingByteLimit, "Response contains an invalid syntax", true},
      {"a refused line", "type=file;size=x; a\n", kListingByteLimit, "Response contains an invalid syntax", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An aborted listing reads both 226 replies; one that finishes leaves the second unread.
    ScriptedTransfer transfer("150 Here\r\n226 Done\r\n226 Done\r\n", c.data);
    std::vector<FtpListEntry> entries;
    auto listed = ftp_list_entries(*transfer.connection, std::nullopt, c.limit, nullptr, entries);
    EXPECT_EQ(transfer_outcome(listed), c.result);
    EXPECT_EQ(transfer.control.heard(), c.aborted ? "PASV\r\nMLSD\r\nABOR\r\n" : "PASV\r\nMLSD\r\n");
  }
}

TEST(FtpListingLines, EndInAnyMixOfCrAndLfAndTheFolderItselfIsSkipped) {
  // Of these lines the cdir, the pdir and the blank ones give no entry, which leaves four. The
  // last has no line end and must still count.
  const std::string data =
      "type=cdir;modify=20240101000000; /sub\r\n"
      "type=pdir; /\r\n"
      "\r\n"
      "type=file;size=1; report.txt\r\n"
      "type=file;size=2; Report.txt\n"
      "type=file;size=3; two\r\r\n\n"
      "type=file;size=4; report.txt";
  {
    ScriptedTransfer transfer("150 Here\r\n226 Done\r\n", data);
    std::vector<FtpListEntry> entries;
    ASSERT_EQ(
        transfer_outcome(ftp_list_entries(*transfer.connection, std::nullopt, kListingByteLimit, nullptr, entries)),
        "ok");
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[2].name, "two");
    EXPECT_EQ(entries[3].size, 4u);
  }
  {
    ScriptedTransfer transfer("150 Here\r\n226 Done\r\n", data);
    // The name occurs with sizes 1 and 4, so the search can't stop at its first match.
    auto found = ftp_find_entry(*transfer.connection, std::nullopt, kListingByteLimit, nullptr, "report.txt");
    ASSERT_TRUE(found);
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->size, 4u) << "the last line of that name";
  }
  {
    // Cancelled: it stops at the first line that is not blank, after ABOR.
    ScriptedTransfer transfer("150 Here\r\n426 Aborted\r\n226 Done\r\n", data);
    // The 426 and the 226 answer the abort, and the caller still gets the cancellation as its
    // error.
    auto found = ftp_find_entry(
        *transfer.connection, std::nullopt, kListingByteLimit, [] { return true; }, "x");
    EXPECT_EQ(transfer_outcome(found), "Connection error: FTP transfer cancelled");
    EXPECT_EQ(transfer.control.heard(), "PASV\r\nMLSD\r\nABOR\r\n");
  }
  {
    // A server without MLSD refuses it: no ABOR.
    ScriptedTransfer transfer("500 Unknown command\r\n", "");
    auto found = ftp_find_entry(*transfer.connection, std::nullopt, kListingByteLimit, nullptr, "x");
    EXPECT_EQ(transfer_outcome(found), "Invalid response: [500] 500 Unknown command");
    EXPECT_EQ(transfer.control.heard(), "PASV\r\nMLSD\r\n");
  }
}

TEST(FtpOneReplyCommands, AbortAndSizeReadTheirReplies) {
  struct AbortCase {
    std::string replies;
    std::string result;
  };
  const AbortCase aborts[] = {
      {"426 Aborted\r\n226 Done\r\n", "ok"},
      {"226 Done\r\n226 Done again\r\n", "ok"},
      {"225 Open\r\n", "Invalid response: [225] 225 Open"},
      // One 226 only: the second reply is still awaited, and the end of the
      // stream is no reply.
      {"226 Done\r\n", "Response contains an invalid syntax"},
  };
  for (const AbortCase& c : aborts) {
    SCOPED_TRACE(c.replies);
    testing::ScriptedPeer control;
    control.say("220 Ready\r\n" + c.replies);
    // Ends the stream after the scripted replies; otherwise the case with one 226 would wait for a
    // second that never comes. The client's command can still be read.
    control.shut_down_sending();
    auto connection = ftp_connect(control.client(), FtpConnectionKind::Plain);
    ASSERT_TRUE(connection);
    testing::ScriptedPeer data;
    // The data connection is handed over, and its end must be closed whether the abort succeeds or
    // fails.
    auto aborted = ftp_abort_transfer(*connection, FtpDataConnection(std::make_unique<TcpConnection>(data.client())));
    EXPECT_EQ(transfer_outcome(aborted), c.result);
    EXPECT_EQ(control.heard(), "ABOR\r\n");
    EXPECT_TRUE(data.client_closed());
  }

  struct SizeCase {
    std::string reply;
    std::string result;
  };
  // The size is the last word of the reply, with trailing spaces ignored. 18446744073709551616 is
  // 2^64, one more than an unsigned 64-bit integer holds.
  const SizeCase sizes[] = {
      {"213 1234\r\n", "1234"},
      {"213 1234   \r\n", "1234"},
      {"213 The size is 77\r\n", "77"},
      {"213 12ab\r\n", "Response contains an invalid syntax"},
      {"213 18446744073709551616\r\n", "Response contains an invalid syntax"},
      {"502 No SIZE here\r\n", "Invalid response: [502] 502 No SIZE here"},
  };
  for (const SizeCase& c : sizes) {
    SCOPED_TRACE(c.reply);
    testing::ScriptedPeer control;
    // The sending side stays open here, so the command has to be content with one reply.
    control.say("220 Ready\r\n" + c.reply);
    auto connection = ftp_connect(control.client(), FtpConnectionKind::Plain);
    ASSERT_TRUE(connection);
    // The space in the path must reach the server as it is, without quotes or escapes.
    auto size = ftp_file_size(*connection, "/a b");
    EXPECT_EQ(size ? std::to_string(*size) : size.error().text(), c.result);
    EXPECT_EQ(control.heard(), "SIZE /a b\r\n");
  }
}

}  // namespace
}  // namespace brackmoor::cloud::ftp
