/*
 * Tests how a remote file's content is replaced: by posix-rename, by two renames through a backup
 * name, or by writing in place, whichever the server allows first. The small tests at the start
 * check the parsing of the server's version packet, which tells whether posix-rename is offered,
 * and the backup's name. The next ones open a session and a channel themselves, call the replace
 * functions directly and read the folder, and in one test the server's log, to see which way was
 * taken. The last goes through run_sftp_cloud_operation and checks how a backup left by a stopped
 * replace is put back, removed or left alone.
 */
#include "cloud/sftp/sftp_replace.h"

#include "cloud/sftp/sftp_operations.h"
#include "cloud/sftp/ssh_session.h"
#include "cloud/sftp/tests/sshd_peer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace brackmoor::cloud::sftp {
namespace {

namespace fs = std::filesystem;
using common::os::testing::mode_of;
using common::os::testing::read_plain;
using common::os::testing::write_plain;
using transfer::TransferOutput;
using transfer::TransferRequest;

std::string outcome(const std::expected<TransferOutput, CloudError>& result) {
  return result ? "ok" : fmt_cloud_error(result.error());
}

using testing::names_in;

// Four bytes, the highest first, as SFTP sends its numbers: u32(3) gives 00 00 00 03 and u32(40)
// gives 00 00 00 28.
std::string u32(std::uint32_t value) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
  return out;
}

// An SFTP string is its length followed by its bytes, with no end mark: text("1") gives 00 00 00
// 01 and then the character 1.
std::string text(std::string_view value) { return u32(static_cast<std::uint32_t>(value.size())) + std::string(value); }

TEST(SftpVersionPackets, NameTheirExtensionsAndOfferTheRenameOnlyInItsVersion) {
  using Extensions = std::vector<std::pair<std::string, std::string>>;
  // The start the well-formed packets share: the type byte of a version packet and protocol
  // version 3. Pairs of extension name and data follow it.
  const std::string version = std::string(1, '\x02') + u32(3);
  struct Case {
    const char* what;
    std::string packet;
    // No value stands for a packet that cannot be read, an empty list for a valid packet that
    // names no extension; the two must not be confused.
    std::optional<Extensions> extensions;
    bool offered;
  };
  // The rename counts as offered only under its full name and with the data "1"; "2" or the name
  // without its domain is listed but not offered. In the row cut in a name, the length announces
  // 40 bytes and only 24 follow, so the whole packet is rejected and not read as far as it goes.
  const Case cases[] = {
      {"OpenSSH's", version + text("posix-rename@openssh.com") + text("1") + text("statvfs@openssh.com") + text("2"),
       Extensions{{"posix-rename@openssh.com", "1"}, {"statvfs@openssh.com", "2"}}, true},
      {"none", version, Extensions{}, false},
      {"another version of it", version + text("posix-rename@openssh.com") + text("2"),
       Extensions{{"posix-rename@openssh.com", "2"}}, false},
      {"a name alike", version + text("posix-rename") + text("1"), Extensions{{"posix-rename", "1"}}, false},
      {"cut in a name", version + u32(40) + "posix-rename@openssh.com", std::nullopt, false},
      {"a name without data", version + text("posix-rename@openssh.com"), std::nullopt, false},
      {"no version number", std::string(1, '\x02') + "\x00\x00", std::nullopt, false},
      {"a status instead", std::string(1, '\x65') + u32(3), std::nullopt, false},
      {"nothing", "", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto extensions = sftp_version_extensions(c.packet);
    EXPECT_EQ(extensions, c.extensions);
    EXPECT_EQ(extensions && offers_posix_rename(*extensions), c.offered);
  }
}

// The backup's name is a dot, the file's name and ".upload-backup", in the same folder, so that a
// rename to it stays within the folder. For a file at the top the path must keep its single slash.
TEST(SftpBackupNames, SitBesideTheFile) {
  EXPECT_EQ(sftp_backup_path("/srv/files/a.txt"), "/srv/files/.a.txt.upload-backup");
  EXPECT_EQ(sftp_backup_path("/a.txt"), "/.a.txt.upload-backup");
}

// The renames and removals the SFTP server logged, each as its request and
// the roles of its names: the file a.txt, the temporary copy beside it and
// the backup.
std::vector<std::string> logged_moves(const std::string& log) {
  // Both patterns must match a whole line, and other log lines are passed over. A line that
  // renames /d/.a.txt.upload-1 to /d/a.txt becomes "rename temp file".
  static const std::regex kMove(R"re(^(posix-rename|rename) old "([^"]*)" new "([^"]*)"$)re");
  static const std::regex kRemove(R"re(^remove name "([^"]*)"$)re");
  auto role = [](const std::string& path) {
    const std::string name = fs::path(path).filename().string();
    if (name == "a.txt") return std::string("file");
    // Has to be asked before the prefix below, which the backup's name has too; the other way
    // round each backup would be taken for a temporary copy.
    if (name == ".a.txt.upload-backup") return std::string("backup");
    if (name.starts_with(".a.txt.upload-")) return std::string("temp");
    return name;
  };
  std::vector<std::string> moves;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    // The server ends the lines of its log with "\r\n".
    if (line.ends_with('\r')) line.pop_back();
    std::smatch found;
    if (std::regex_match(line, found, kMove)) {
      moves.push_back(found[1].str() + " " + role(found[2].str()) + " " + role(found[3].str()));
    } else if (std::regex_match(line, found, kRemove)) {
      moves.push_back("remove " + role(found[1].str()));
    }
  }
  return moves;
}

// Sets the modification time of `path` itself to `seconds` since 1970.
void set_time(const fs::path& path, std::int64_t seconds) {
  // Whole seconds, to match the revisions. AT_SYMLINK_NOFOLLOW sets the time of a link itself,
  // which matters where a link is planted under the backup name. A failed assertion leaves just
  // this helper, not the test that called it.
  const timespec times[2] = {{.tv_sec = seconds, .tv_nsec = 0}, {.tv_sec = seconds, .tv_nsec = 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(SftpReplace, TakesTheFirstWayTheServerAllowsAndLeavesOnlyTheNewFile) {
  struct Case {
    const char* what;
    const char* options;
    bool second_channel;
    // Compared only in the rows that open a second channel. The row without one has false here
    // although its server does have the extension.
    bool offered;
    ReplaceWay way;
    std::vector<std::string> moves;
  };
  // OpenSSH's plain rename never replaces a name, and the extensions it
  // refuses it does not offer.
  const std::vector<std::string> through_backup{"rename temp file", "rename file backup", "rename temp file",
                                                "remove backup"};
  // In the backup way the first rename is tried in the hope that the server replaces names;
  // OpenSSH refuses, so the file moves to the backup, the copy takes its place and the backup is
  // removed. Where no rename is allowed, the log shows only the copy being removed, since the file
  // itself was written in place.
  const Case cases[] = {
      {"posix-rename offered", "-l DEBUG3", true, true, ReplaceWay::PosixRename, {"posix-rename temp file"}},
      {"posix-rename not offered", "-l DEBUG3 -P posix-rename", true, false, ReplaceWay::TwoRenames, through_backup},
      {"no second channel to ask on", "-l DEBUG3", false, false, ReplaceWay::TwoRenames, through_backup},
      {"every rename refused", "-l DEBUG3 -P posix-rename,rename", true, false, ReplaceWay::InPlace, {"remove temp"}},
  };
  const std::string content(300'000, 'n');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new server for each row: the options decide which requests it refuses, and its log then
    // holds the moves of this row alone.
    testing::SshdPeer server(std::nullopt, c.options);
    ASSERT_SSHD_STARTED(server);
    testing::UserFolder area(server.uid(), server.gid());
    write_plain(area / "a.txt", "old content");
    area.give();
    ::chmod((area / "a.txt").c_str(), 0640);
    const CloudConfig saved = server.connection(area.path().string());
    const auto addresses = server.addresses();
    // The empty probe means that nothing cancels the session.
    auto connection = open_ssh_session(saved, addresses, {}, true);
    ASSERT_TRUE(connection) << fmt_cloud_error(connection.error());
    {
      // The inner scope ends the channel while its session is still alive, before the disconnect
      // below and before the connection frees the session.
      const SftpChannel channel(::libssh2_sftp_init(connection->session()));
      ASSERT_NE(channel.get(), nullptr);
      const std::string target = (area / "a.txt").string();
      const auto facts = sftp_lstat(channel, target);
      ASSERT_TRUE(facts);
      if (c.second_channel) {
        // Asks the server directly first, so that a wrong way taken further down can be told from
        // a server that did not behave as the row assumes.
        const auto extensions = SftpExtensionChannel::open(connection->session());
        ASSERT_NE(extensions, nullptr);
        EXPECT_EQ(extensions->offers_posix_rename(), c.offered);
      }
      // A null session leaves the replace no means to ask for extensions. It must then go through
      // the backup even on a server that offers posix-rename.
      const auto replaced =
          replace_remote_file(channel, c.second_channel ? connection->session() : nullptr, target, *facts, content, {});
      ASSERT_TRUE(replaced) << fmt_cloud_error(replaced.error());
      EXPECT_EQ(*replaced, c.way);
    }
    connection->disconnect(kSftpDoneDescription);
    EXPECT_EQ(read_plain(area / "a.txt"), content);
    // Neither the temporary copy nor the backup may remain, whichever way was taken.
    EXPECT_EQ(names_in(area.path()), (std::set<std::string>{"a.txt"}));
    // A renamed file keeps the old one's permissions; one written in place is the old file.
    EXPECT_EQ(mode_of(area / "a.txt") & 0777, 0640u);
    EXPECT_EQ(logged_moves(server.sftp_log_text()), c.moves) << server.sftp_log_text();
    if (c.second_channel) {
      // The channel that asks for the extension opens only once the copy is
      // complete and closed, right before the rename.
      const std::string log = server.sftp_log_text();
      // Searches for the start of the path only, because the temporary name has an ending that is
      // not known here.
      const std::size_t copied = log.find("close \"" + (area / ".a.txt.upload-").string());
      ASSERT_NE(copied, std::string::npos) << log;
      // rfind takes the last session the log shows. Earlier ones belong to the test's own channel
      // and to the one it opened above to ask for the extensions.
      EXPECT_GT(log.rfind("session opened for local user"), copied) << log;
    }
  }
}

// Something under the backup name (a folder, a link, a user's file) would
// make the server refuse the first of the two renames, which must not pass
// for a server that renames nothing: the replace is refused and nothing is
// written in place. Where posix-rename is offered the backup name is never
// needed.
TEST(SftpReplace, ABackupNameTakenRefusesTheTwoRenamesAndNeverWritesInPlace) {
  constexpr const char* kBackup = ".a.txt.upload-backup";
  enum class Taken { Folder, Link, File };
  struct Server {
    const char* options;
    std::optional<ReplaceWay> way;  // none: refused
  };
  // The first server refuses posix-rename and so forces the way through the backup name; the
  // second allows it and must succeed with the very same folders.
  const Server servers[] = {{"-P posix-rename", std::nullopt}, {"", ReplaceWay::PosixRename}};
  for (const Server& kind : servers) {
    SCOPED_TRACE(kind.options);
    testing::SshdPeer server(std::nullopt, kind.options);
    ASSERT_SSHD_STARTED(server);
    testing::UserFolder area(server.uid(), server.gid());
    // Numbers the folders, since the three cases share one server and one area.
    int number = 0;
    for (const Taken taken : {Taken::Folder, Taken::Link, Taken::File}) {
      SCOPED_TRACE(number);
      const fs::path at = area / ("case" + std::to_string(number++));
      fs::create_directory(at);
      write_plain(at / "a.txt", "old content");
      // What was planted is also what must be there at the end, whether the replace succeeded or
      // was refused. A temporary copy left behind would show up as an extra name.
      std::set<std::string> names{"a.txt", kBackup};
      switch (taken) {
        case Taken::Folder:
          fs::create_directory(at / kBackup);
          break;
        case Taken::Link:
          write_plain(at / "elsewhere", "other");
          fs::create_symlink("elsewhere", at / kBackup);
          names.insert("elsewhere");
          break;
        case Taken::File:
          write_plain(at / kBackup, "a user's file");
          break;
      }
      area.give();
      auto connection = open_ssh_session(server.connection(area.path().string()), server.addresses(), {}, true);
      ASSERT_TRUE(connection) << fmt_cloud_error(connection.error());
      {
        const SftpChannel channel(::libssh2_sftp_init(connection->session()));
        ASSERT_NE(channel.get(), nullptr);
        const std::string target = (at / "a.txt").string();
        const auto facts = sftp_lstat(channel, target);
        ASSERT_TRUE(facts);
        const auto replaced = replace_remote_file(channel, connection->session(), target, *facts, "new content", {});
        if (kind.way) {
          ASSERT_TRUE(replaced) << fmt_cloud_error(replaced.error());
          EXPECT_EQ(*replaced, *kind.way);
        } else {
          // The refusal has to come back as an error and not as ReplaceWay::InPlace, and the old
          // content checked below shows that the file was not touched.
          ASSERT_FALSE(replaced);
          EXPECT_EQ(replaced.error().kind(), CloudErrorKind::ProtocolFailed);
        }
      }
      connection->disconnect(kSftpDoneDescription);
      EXPECT_EQ(read_plain(at / "a.txt"), kind.way ? "new content" : "old content");
      EXPECT_EQ(names_in(at), names);
      if (taken == Taken::Folder) {
        EXPECT_TRUE(fs::is_directory(at / kBackup));
      }
      if (taken == Taken::Link) {
        EXPECT_TRUE(fs::is_symlink(at / kBackup));
      }
      // Reading through the link gives the content of "elsewhere", so this also shows that nothing
      // was written to the link's target.
      if (taken != Taken::Folder) {
        EXPECT_EQ(read_plain(at / kBackup), taken == Taken::Link ? "other" : "a user's file");
      }
    }
  }
}

// The renames put a copy only over a regular file or onto a free name: a
// folder, a link to a file and a link to a folder are refused before any
// rename, on a server that offers posix-rename (which would replace a
// link) and on one that renames through the backup name (which would hide
// the folder under it), and the copy is removed.
TEST(SftpReplace, RenamesOverNothingButARegularFile) {
  const char* const options[] = {"", "-P posix-rename"};
  for (const char* kind : options) {
    SCOPED_TRACE(kind);
    testing::SshdPeer server(std::nullopt, kind);
    ASSERT_SSHD_STARTED(server);
    testing::UserFolder area(server.uid(), server.gid());
    fs::create_directory(area / "sub");
    write_plain(area / "sub" / "inside.txt", "inside");
    write_plain(area / "a.txt", "a");
    fs::create_symlink("a.txt", area / "ln");
    fs::create_symlink("sub", area / "subln");
    area.give();
    // The copy is not in this set on purpose: comparing against it after a refusal checks in one
    // step that the planted names are still there and that the copy was removed.
    const std::set<std::string> planted{"sub", "a.txt", "ln", "subln"};
    auto connection = open_ssh_session(server.connection(area.path().string()), server.addresses(), {}, true);
    ASSERT_TRUE(connection) << fmt_cloud_error(connection.error());
    {
      const SftpChannel channel(::libssh2_sftp_init(connection->session()));
      ASSERT_NE(channel.get(), nullptr);
      for (const char* name : {"sub", "ln", "subln"}) {
        SCOPED_TRACE(name);
        const fs::path copy = area / ".copy.upload-test";
        // Written anew in each round, because the refusal before it removed the copy, and given to
        // the server's user again because the new file was made by the test's process.
        write_plain(copy, "new");
        area.give();
        const auto placed = rename_over_file(channel, connection->session(), copy.string(), (area / name).string());
        ASSERT_FALSE(placed);
        EXPECT_EQ(placed.error().kind(), CloudErrorKind::NotRegularFile);
        EXPECT_EQ(names_in(area.path()), planted);
      }
      // Onto a free name, the copy is simply renamed.
      const fs::path copy = area / ".copy.upload-test";
      write_plain(copy, "new");
      area.give();
      const auto placed =
          rename_over_file(channel, connection->session(), copy.string(), (area / "fresh.txt").string());
      ASSERT_TRUE(placed) << fmt_cloud_error(placed.error());
      // The result is an expected that holds a bool, so both need a check: that there was no
      // error, and that the answer is true.
      EXPECT_TRUE(*placed);
    }
    connection->disconnect(kSftpDoneDescription);
    EXPECT_TRUE(fs::is_directory(area / "sub"));
    // is_directory follows links and would accept a link to a folder as well; this makes sure that
    // "sub" is still the folder itself.
    EXPECT_FALSE(fs::is_symlink(area / "sub"));
    EXPECT_EQ(names_in(area / "sub"), (std::set<std::string>{"inside.txt"}));
    EXPECT_TRUE(fs::is_symlink(area / "ln"));
    EXPECT_TRUE(fs::is_symlink(area / "subln"));
    EXPECT_EQ(read_plain(area / "a.txt"), "a");
    EXPECT_EQ(read_plain(area / "fresh.txt"), "new");
  }
}

// sshd for the test user over a folder it owns; each case plants what a
// replace stopped between its renames leaves in a folder of its own.
class SftpLeftBackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_SSHD_STARTED(server_);
    area_ = std::make_unique<testing::UserFolder>(server_.uid(), server_.gid());
  }

  // content and expected_revision stay unset here; the test fills them in from its row.
  TransferRequest request(std::string operation, std::string path) const {
    TransferRequest made;
    made.connection = server_.connection(area_->path().string());
    made.operation = transfer::transfer_operation_named(operation);
    made.path = std::move(path);
    made.addresses = server_.addresses();
    return made;
  }

  testing::SshdPeer server_;
  std::unique_ptr<testing::UserFolder> area_;
};

// A rename keeps a file's time: the backup a stopped replace left has the
// revision the link recorded, which a download, a replace and a delete of
// the linked file carry. Only such a backup is settled, and only by them; a
// user's file of that name, or anything but a regular file, is left alone,
// and so is every backup by the other operations.
TEST_F(SftpLeftBackupTest, AReadReplaceOrDeleteSettlesOnlyTheBackupOfTheRevisionItCarries) {
  constexpr const char* kBackup = ".a.txt.upload-backup";
  constexpr std::int64_t kBackupTime = 1'600'000'000;
  constexpr std::int64_t kFileTime = 1'700'000'000;
  // The first two are kBackupTime and kFileTime as text and must change along with them. The third
  // matches neither, so it stands for a link whose revision has nothing to do with the backup.
  const std::string ours = "1600000000";
  const std::string file_revision = "1700000000";
  const std::string other = "1500000000";
  constexpr const char* kUnavailable = "The remote file is unavailable or a symbolic link.";
  constexpr const char* kChanged = "The remote file changed. Download a new working copy before publishing.";
  enum class Left { BackupOnly, BackupAndNewFile, LinkUnderTheBackupName, FolderUnderTheBackupName };
  struct Case {
    const char* what;
    Left left;
    const char* operation;
    // Both no value and an empty string occur in the rows. Neither can identify a backup, so with
    // either one it stays where it is.
    std::optional<std::string> revision;
    const char* result;
    std::optional<std::string> file;  // a.txt's content afterwards; none: missing
    std::set<std::string> names;
    // Takes the write permission from the folder while the operation runs, so that the server
    // cannot rename or remove anything in it.
    bool read_only = false;
  };
  // With only the backup there, the matching revision 1600000000 has it renamed to a.txt; it keeps
  // its time, so the upload or delete that follows passes its own revision check. With new content
  // there too, the backup is removed, and an upload then fails as changed because a.txt has
  // 1700000000, while a download succeeds and returns the new content. If the backup is not
  // settled and a.txt is missing, the answer is that the file is unavailable.
  const Case cases[] = {
      {"an upload puts ours back first", Left::BackupOnly, "upload", ours, "ok", "new", {"a.txt"}},
      {"a delete puts ours back first", Left::BackupOnly, "delete", ours, "ok", std::nullopt, {}},
      {"the new content made it: ours goes", Left::BackupAndNewFile, "upload", ours, kChanged, "made it", {"a.txt"}},
      {"a user's file of that name beside the file stays",
       Left::BackupAndNewFile,
       "upload",
       file_revision,
       "ok",
       "new",
       {"a.txt", kBackup}},
      {"a user's file of that name without the file stays",
       Left::BackupOnly,
       "upload",
       other,
       kUnavailable,
       std::nullopt,
       {kBackup}},
      {"a delete of another revision leaves it",
       Left::BackupOnly,
       "delete",
       other,
       kUnavailable,
       std::nullopt,
       {kBackup}},
      {"no revision given leaves it", Left::BackupOnly, "upload", "", kUnavailable, std::nullopt, {kBackup}},
      {"a download puts ours back first", Left::BackupOnly, "download", ours, "ok", "old", {"a.txt"}},
      {"ours beside the new content goes at a download", Left::BackupAndNewFile, "download", ours, "ok", "made it",
       {"a.txt"}},
      {"ours beside the new content in a folder a download may not change",
       Left::BackupAndNewFile,
       "download",
       ours,
       "ok",
       "made it",
       {"a.txt", kBackup},
       true},
      {"a download of another revision leaves it",
       Left::BackupOnly,
       "download",
       other,
       kUnavailable,
       std::nullopt,
       {kBackup}},
      {"a download without a revision leaves it",
       Left::BackupOnly,
       "download",
       std::nullopt,
       kUnavailable,
       std::nullopt,
       {kBackup}},
      {"a download beside it", Left::BackupAndNewFile, "download", std::nullopt, "ok", "made it", {"a.txt", kBackup}},
      {"a download beside it in a folder it may not change",
       Left::BackupAndNewFile,
       "download",
       std::nullopt,
       "ok",
       "made it",
       {"a.txt", kBackup},
       true},
      // Ours, where the server keeps it: the tidy-up fails nothing, the
      // delete goes on to its own check.
      {"ours beside the new content in a folder it may not change",
       Left::BackupAndNewFile,
       "delete",
       ours,
       kChanged,
       "made it",
       {"a.txt", kBackup},
       true},
      {"a create leaves it", Left::BackupOnly, "create", std::nullopt, "ok", "new", {"a.txt", kBackup}},
      {"a listing leaves it", Left::BackupOnly, "list", std::nullopt, "ok", std::nullopt, {kBackup}},
      {"a link is none of ours",
       Left::LinkUnderTheBackupName,
       "upload",
       ours,
       kUnavailable,
       std::nullopt,
       {kBackup, "elsewhere"}},
      {"a folder is none of ours",
       Left::FolderUnderTheBackupName,
       "delete",
       ours,
       kUnavailable,
       std::nullopt,
       {kBackup}},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row gets its own folder, so what one leaves behind cannot affect the next.
    const std::string folder = "case" + std::to_string(number++);
    const fs::path at = *area_ / folder;
    fs::create_directory(at);
    switch (c.left) {
      case Left::BackupOnly:
        write_plain(at / kBackup, "old");
        break;
      case Left::BackupAndNewFile:
        write_plain(at / kBackup, "old");
        write_plain(at / "a.txt", "made it");
        set_time(at / "a.txt", kFileTime);
        break;
      case Left::LinkUnderTheBackupName:
        write_plain(at / "elsewhere", "other");
        fs::create_symlink("elsewhere", at / kBackup);
        break;
      case Left::FolderUnderTheBackupName:
        fs::create_directory(at / kBackup);
        break;
    }
    // Comes after the content is written, since writing would change the time. The link and the
    // folder get the matching time as well, so that their type is what keeps them from being taken
    // for a backup.
    set_time(at / kBackup, kBackupTime);
    area_->give();
    // Follows give() and lasts just for the one operation; the mode is set back right after it,
    // before any check, so that the folder can be cleared away later.
    if (c.read_only) ::chmod(at.c_str(), 0555);
    // A listing is pointed at the folder, the other operations at the file in it, whether or not
    // that file exists.
    auto made = request(c.operation, c.operation == std::string_view("list") ? folder : folder + "/a.txt");
    if (made.operation == transfer::TransferOperation::Upload ||
        made.operation == transfer::TransferOperation::Create) {
      made.content = "new";
    }
    made.expected_revision = c.revision;
    const auto result = run_sftp_cloud_operation(made);
    ::chmod(at.c_str(), 0755);
    EXPECT_EQ(outcome(result), c.result);
    if (made.operation == transfer::TransferOperation::Download && result) {
      // Every row in which a download succeeds names the file's content, so the optional holds a
      // value here.
      EXPECT_EQ(result->download->bytes, *c.file);
    }
    if (c.file) {
      EXPECT_EQ(read_plain(at / "a.txt"), *c.file);
    } else {
      EXPECT_FALSE(fs::exists(at / "a.txt"));
    }
    EXPECT_EQ(names_in(at), c.names);
    // Only in these two cases is the backup a plain file that was planted with "old". Under the
    // other two the name is a link or a folder, and the comparison of the names has to do.
    if (c.names.contains(kBackup) && (c.left == Left::BackupOnly || c.left == Left::BackupAndNewFile)) {
      EXPECT_EQ(read_plain(at / kBackup), "old");
    }
  }
}

}  // namespace
}  // namespace brackmoor::cloud::sftp
