#include "cloud/sftp/sftp_replace.h"

#include "cloud/sftp/sftp_operations.h"
#include "cloud/sftp/ssh_session.h"
#include "cloud/sftp/tests/sshd_peer.h"

#include <gtest/gtest.h>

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

std::string u32(std::uint32_t value) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
  return out;
}

std::string text(std::string_view value) { return u32(static_cast<std::uint32_t>(value.size())) + std::string(value); }

TEST(SftpVersionPackets, NameTheirExtensionsAndOfferTheRenameOnlyInItsVersion) {
  using Extensions = std::vector<std::pair<std::string, std::string>>;
  const std::string version = std::string(1, '\x02') + u32(3);
  struct Case {
    const char* what;
    std::string packet;
    std::optional<Extensions> extensions;
    bool offered;
  };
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

TEST(SftpBackupNames, SitBesideTheFile) {
  EXPECT_EQ(sftp_backup_path("/srv/files/a.txt"), "/srv/files/.a.txt.upload-backup");
  EXPECT_EQ(sftp_backup_path("/a.txt"), "/.a.txt.upload-backup");
}

// The renames and removals the SFTP server logged, each as its request and
// the roles of its names: the file a.txt, the temporary copy beside it and
// the backup.
std::vector<std::string> logged_moves(const std::string& log) {
  static const std::regex kMove(R"re(^(posix-rename|rename) old "([^"]*)" new "([^"]*)"$)re");
  static const std::regex kRemove(R"re(^remove name "([^"]*)"$)re");
  auto role = [](const std::string& path) {
    const std::string name = fs::path(path).filename().string();
    if (name == "a.txt") return std::string("file");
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

TEST(SftpReplace, TakesTheFirstWayTheServerAllowsAndLeavesOnlyTheNewFile) {
  struct Case {
    const char* what;
    const char* options;
    bool second_channel;
    bool offered;
    ReplaceWay way;
    std::vector<std::string> moves;
  };
  // OpenSSH's plain rename never replaces a name, and the extensions it
  // refuses it does not offer.
  const std::vector<std::string> through_backup{"rename temp file", "rename file backup", "rename temp file",
                                                "remove backup"};
  const Case cases[] = {
      {"posix-rename offered", "-l DEBUG3", true, true, ReplaceWay::PosixRename, {"posix-rename temp file"}},
      {"posix-rename not offered", "-l DEBUG3 -P posix-rename", true, false, ReplaceWay::TwoRenames, through_backup},
      {"no second channel to ask on", "-l DEBUG3", false, false, ReplaceWay::TwoRenames, through_backup},
      {"every rename refused", "-l DEBUG3 -P posix-rename,rename", true, false, ReplaceWay::InPlace,
       {"remove temp"}},
  };
  const std::string content(300'000, 'n');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::SshdPeer server(std::nullopt, c.options);
    ASSERT_SSHD_STARTED(server);
    testing::UserFolder area(server.uid(), server.gid());
    write_plain(area / "a.txt", "old content");
    area.give();
    ::chmod((area / "a.txt").c_str(), 0640);
    const CloudConfig saved = server.connection(area.path().string());
    const auto addresses = server.addresses();
    auto connection = open_ssh_session(saved, addresses, {}, true);
    ASSERT_TRUE(connection) << fmt_cloud_error(connection.error());
    {
      const SftpChannel channel(::libssh2_sftp_init(connection->session()));
      ASSERT_NE(channel.get(), nullptr);
      const std::string target = (area / "a.txt").string();
      const auto facts = sftp_lstat(channel, target);
      ASSERT_TRUE(facts);
      auto extensions = c.second_channel ? SftpExtensionChannel::open(connection->session()) : nullptr;
      if (c.second_channel) {
        ASSERT_NE(extensions, nullptr);
        EXPECT_EQ(extensions->offers_posix_rename(), c.offered);
      }
      const auto replaced = replace_remote_file(channel, extensions.get(), target, *facts, content, {});
      ASSERT_TRUE(replaced) << fmt_cloud_error(replaced.error());
      EXPECT_EQ(*replaced, c.way);
    }
    connection->disconnect(kSftpDoneDescription);
    EXPECT_EQ(read_plain(area / "a.txt"), content);
    EXPECT_EQ(names_in(area.path()), (std::set<std::string>{"a.txt"}));
    // A renamed file keeps the old one's permissions; one written in place is the old file.
    EXPECT_EQ(mode_of(area / "a.txt") & 0777, 0640u);
    EXPECT_EQ(logged_moves(server.sftp_log_text()), c.moves) << server.sftp_log_text();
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

  TransferRequest request(std::string operation, std::string path) const {
    TransferRequest made;
    made.connection = server_.connection(area_->path().string());
    made.operation = std::move(operation);
    made.path = std::move(path);
    made.addresses = server_.addresses();
    return made;
  }

  testing::SshdPeer server_;
  std::unique_ptr<testing::UserFolder> area_;
};

TEST_F(SftpLeftBackupTest, TheNextOperationOnTheFilePutsItBackOrRemovesItFirst) {
  constexpr const char* kBackup = ".a.txt.upload-backup";
  enum class Left { BackupOnly, BackupAndNewFile, LinkUnderTheBackupName, FolderUnderTheBackupName };
  struct Case {
    const char* what;
    Left left;
    const char* operation;
    const char* result;
    std::optional<std::string> file;  // a.txt's content afterwards; none: missing
    std::set<std::string> names;
  };
  const Case cases[] = {
      {"a download", Left::BackupOnly, "download", "ok", "old", {"a.txt"}},
      {"an upload", Left::BackupOnly, "upload", "ok", "new", {"a.txt"}},
      {"a delete", Left::BackupOnly, "delete", "ok", std::nullopt, {}},
      {"a create", Left::BackupOnly, "create", "A file with that name already exists.", "old", {"a.txt"}},
      {"a listing touches nothing", Left::BackupOnly, "list", "ok", std::nullopt, {kBackup}},
      {"the new content made it", Left::BackupAndNewFile, "download", "ok", "new", {"a.txt"}},
      {"a link is none of ours", Left::LinkUnderTheBackupName, "download",
       "The remote file is unavailable or a symbolic link.", std::nullopt, {kBackup, "elsewhere"}},
      {"a folder is none of ours", Left::FolderUnderTheBackupName, "download",
       "The remote file is unavailable or a symbolic link.", std::nullopt, {kBackup}},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = "case" + std::to_string(number++);
    const fs::path at = *area_ / folder;
    fs::create_directory(at);
    switch (c.left) {
      case Left::BackupOnly:
        write_plain(at / kBackup, "old");
        break;
      case Left::BackupAndNewFile:
        write_plain(at / kBackup, "old");
        write_plain(at / "a.txt", "new");
        break;
      case Left::LinkUnderTheBackupName:
        write_plain(at / "elsewhere", "other");
        fs::create_symlink("elsewhere", at / kBackup);
        break;
      case Left::FolderUnderTheBackupName:
        fs::create_directory(at / kBackup);
        break;
    }
    area_->give();
    auto made = request(c.operation, c.operation == std::string_view("list") ? folder : folder + "/a.txt");
    if (made.operation == "upload" || made.operation == "create") made.content = "new";
    const auto result = run_sftp_cloud_operation(made);
    EXPECT_EQ(outcome(result), c.result);
    if (made.operation == "download" && result) {
      EXPECT_EQ(result->download->bytes, *c.file);
    }
    if (c.file) {
      EXPECT_EQ(read_plain(at / "a.txt"), *c.file);
    } else {
      EXPECT_FALSE(fs::exists(at / "a.txt"));
    }
    EXPECT_EQ(names_in(at), c.names);
  }
}

}  // namespace
}  // namespace brackmoor::cloud::sftp
