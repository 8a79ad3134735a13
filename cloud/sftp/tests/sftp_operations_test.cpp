/*
 * Runs whole SFTP operations against an sshd started by the test and compares both the answer and
 * what is left on disk. Most tests take a request from the fixture, change a field or two, pass it
 * to run_sftp_cloud_operation and fold the result into one string, so that success and error text
 * are compared alike. Files are planted directly through the file system, then handed to the
 * server's user before the operation runs, and results are read back the same way, without SFTP.
 * The chroot test starts a server of its own, and the revision test needs none.
 */
#include "cloud/sftp/sftp_operations.h"

#include "cloud/sftp/ssh_session.h"
#include "cloud/sftp/tests/sshd_peer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

namespace brackmoor::cloud::sftp {
namespace {

namespace fs = std::filesystem;
using transfer::kMostFileBytes;
using transfer::TransferOutput;
using transfer::TransferRequest;

// A host key that needs trust gets a prefix of its own and the error's bare text, which is the
// observed fingerprint; every other error is compared by the message fmt_cloud_error makes of it.
std::string operation_outcome(const std::expected<TransferOutput, CloudError>& result) {
  if (result) return "ok";
  const CloudError& error = result.error();
  return error.kind() == CloudErrorKind::HostKeyNeedsTrust ? "needs trust " + error.text() : fmt_cloud_error(error);
}

// lstat reads a link's own time, not its target's. The text has the form sftp_revision gives,
// whole seconds in decimal, so it can be compared with an entry's revision or sent back as
// expected_revision.
std::string mtime_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return std::to_string(st.st_mtime);
}

using testing::names_in;

constexpr const char* kNotAvailable = "The remote file is unavailable or a symbolic link.";
constexpr const char* kProtocolFailed = "Cloud connection or protocol operation failed.";
constexpr const char* kNameExists = "A file with that name already exists.";
// Also the answer to a listing with too many entries, not just to a file that is too large.
constexpr const char* kTooLarge = "Files must be at most 25 MB.";
constexpr const char* kChanged = "The remote file changed. Download a new working copy before publishing.";
constexpr const char* kEscaped = "Remote folder escapes the configured root.";

// sshd for the test user over a folder it owns, with a.txt, sub/inner.txt,
// a link to a.txt and a link to sub; the connection is rooted at the folder.
class SftpOperationsTest : public ::testing::Test {
 protected:
  // The order matters: the entries are planted by the test's own process while the server works as
  // server_.uid(), so give() comes last. A test that plants more has to call it again. Both links
  // have relative targets and so stay inside the folder.
  void SetUp() override {
    ASSERT_SSHD_STARTED(server_);
    area_ = std::make_unique<testing::UserFolder>(server_.uid(), server_.gid());
    common::os::testing::write_plain(*area_ / "a.txt", "hello");
    fs::create_directory(*area_ / "sub");
    common::os::testing::write_plain(*area_ / "sub" / "inner.txt", "in");
    fs::create_symlink("a.txt", *area_ / "ln");
    fs::create_symlink("sub", *area_ / "sublink");
    area_->give();
  }

  std::string root() const { return area_->path().string(); }
  std::string at(std::string_view name) const { return (area_->path() / name).string(); }
  // Leaves content and expected_revision unset, which is not the same as empty: an upload or a
  // create without content is refused, while empty content makes an empty file.
  TransferRequest request(std::string operation, std::string path) const {
    TransferRequest made;
    made.connection = server_.connection(root());
    made.operation = transfer::transfer_operation_named(operation);
    made.path = std::move(path);
    made.addresses = server_.addresses();
    return made;
  }
  std::string run(const TransferRequest& made) const { return operation_outcome(run_sftp_cloud_operation(made)); }

  testing::SshdPeer server_;
  std::unique_ptr<testing::UserFolder> area_;
};

TEST_F(SftpOperationsTest, AListingGivesFilesAndFoldersButNoLinks) {
  auto listed = run_sftp_cloud_operation(request("list", root()));
  ASSERT_TRUE(listed) << operation_outcome(listed);
  std::map<std::string, CloudEntry> by_name;
  // Keyed by name, because the order in which the server lists a folder is not fixed.
  for (const CloudEntry& entry : listed->entries) by_name[entry.name] = entry;
  // Four names were planted; the two links are missing from the answer, not reported as files or
  // folders.
  ASSERT_EQ(by_name.size(), 2u);
  // Compares the whole entry, so a field that starts to be filled in, such as etag or mime, fails
  // here too. The size 5 is the length of "hello", and the id is the full path on the server.
  EXPECT_EQ(by_name["a.txt"], (CloudEntry{.id = at("a.txt"),
                                          .name = "a.txt",
                                          .folder = false,
                                          .size = 5,
                                          .revision = mtime_of(*area_ / "a.txt"),
                                          .etag = "",
                                          .mime = "",
                                          .modified = "",
                                          .parent = root()}));
  EXPECT_EQ(by_name["sub"].id, at("sub"));
  EXPECT_TRUE(by_name["sub"].folder);

  // A relative path is taken under the root.
  auto inner = run_sftp_cloud_operation(request("list", "sub"));
  ASSERT_TRUE(inner) << operation_outcome(inner);
  ASSERT_EQ(inner->entries.size(), 1u);
  EXPECT_EQ(inner->entries[0].id, at("sub/inner.txt"));
  EXPECT_EQ(inner->entries[0].size, 2u);
}

// The two kinds of bad name need separate folders: one refused name fails its whole listing, which
// would hide whether the name that is not text had merely been left out.
TEST_F(SftpOperationsTest, NamesTheRulesRefuseFailTheListingAndNamesThatAreNotTextAreLeftOut) {
  fs::create_directory(*area_ / "mixed");
  common::os::testing::write_plain(*area_ / "mixed" / "ok.txt", "");
  // The bytes 0xff and 0xfe cannot occur in UTF-8, so the name is not text; the line feed in the
  // other folder's name is valid text, but the path rules refuse it.
  common::os::testing::write_plain(*area_ / "mixed" / "\xff\xfe.bin", "");
  fs::create_directory(*area_ / "odd");
  common::os::testing::write_plain(*area_ / "odd" / "line\nfeed", "");
  area_->give();
  auto mixed = run_sftp_cloud_operation(request("list", "mixed"));
  ASSERT_TRUE(mixed) << operation_outcome(mixed);
  ASSERT_EQ(mixed->entries.size(), 1u);
  EXPECT_EQ(mixed->entries[0].name, "ok.txt");
  EXPECT_EQ(run(request("list", "odd")), "Invalid remote path.");
}

TEST_F(SftpOperationsTest, EachOperationChecksWhatItIsPointedAt) {
  struct Case {
    const char* operation;
    const char* path;
    const char* result;
  };
  // The rows also fix the order of the checks. An upload to a missing file and a create over a
  // taken name carry no content either, yet they report the name; the missing content shows only
  // where the name itself is acceptable, as for the upload to a.txt.
  const Case cases[] = {
      {"download", "a.txt", "ok"},
      {"download", "sub", "Select a regular file."},
      {"download", "missing.txt", kNotAvailable},
      {"download", "ln", kNotAvailable},
      {"list", "sublink", kNotAvailable},
      {"list", "missing", kNotAvailable},
      {"upload", "missing.txt", kNotAvailable},
      {"upload", "sub", "Select a regular file."},
      {"upload", "a.txt", kProtocolFailed},  // no content
      {"delete", "sub", "Folder deletion is not supported. Select files."},
      {"delete", "ln", kNotAvailable},
      {"create", "a.txt", kNameExists},
      {"create", "sub", kNameExists},
      {"create", "ln", kNameExists},
      {"create", "new.txt", kProtocolFailed},  // no content
      {"rename", "a.txt", kProtocolFailed},
  };
  // The rows can share one folder because the only one that succeeds is a download, which changes
  // nothing; the check of the names after the loop holds the others to that.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + " " + c.path);
    EXPECT_EQ(run(request(c.operation, c.path)), c.result);
  }
  EXPECT_EQ(names_in(area_->path()), (std::set<std::string>{"a.txt", "ln", "sub", "sublink"}));

  auto downloaded = run_sftp_cloud_operation(request("download", "a.txt"));
  ASSERT_TRUE(downloaded);
  ASSERT_TRUE(downloaded->download);
  EXPECT_EQ(downloaded->download->bytes, "hello");
  EXPECT_EQ(downloaded->download->revision, mtime_of(*area_ / "a.txt"));
  EXPECT_TRUE(downloaded->entries.empty());
}

TEST_F(SftpOperationsTest, PathsTheRulesRefuseFailBeforeAnyConnection) {
  struct Case {
    const char* path;
    const char* result;
  };
  // The first two climb out of the root, the second with backslashes in place of slashes. The
  // third has no such step and is refused because it does not lie under the root.
  const Case cases[] = {
      {"../etc/passwd", "Invalid remote path."},
      {"sub\\..\\..\\x", "Invalid remote path."},
      {"/etc/passwd", "Path is outside the configured cloud folder."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto made = request("download", c.path);
    made.addresses.clear();  // a connection would fail as SftpConnectFailed
    EXPECT_EQ(run(made), c.result);
  }
}

// The path "top/etc" has no ".." and lies under the root as text, so the rules for paths let it
// pass. Only the server's view, in which "top" leads to "/", shows that the folder meant is /etc.
TEST_F(SftpOperationsTest, ALinkOnTheServerThatLeadsOutOfTheRootIsARootEscape) {
  fs::create_symlink("/", *area_ / "top");
  area_->give();
  auto created = request("create", "top/tmp/escaped.txt");
  // Given content, so that the escape is the only ground left for refusing this create.
  created.content = "x";
  struct Case {
    const char* name;
    TransferRequest made;
    const char* result;
  };
  const Case cases[] = {
      {"list", request("list", "top/etc"), kEscaped},
      {"download", request("download", "top/etc/hostname"), kEscaped},
      {"delete", request("delete", "top/etc/hostname"), kEscaped},
      {"create", created, kEscaped},
      // The link itself is no folder to list.
      {"list the link", request("list", "top"), kNotAvailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.made.path);
    EXPECT_EQ(run(c.made), c.result);
  }
  // The place the create would have reached by following the link; the error alone would not show
  // that nothing was written there.
  EXPECT_FALSE(fs::exists("/tmp/escaped.txt"));
}

// Tests both sides of the limit: exactly kMostFileBytes passes and one byte more is refused. The
// limit holds for what the server has as well as for what the caller sends, and a refused create
// or upload must leave the folder as it was.
TEST_F(SftpOperationsTest, FilesOverTwentyFiveMegabytesAreRefused) {
  common::os::testing::write_plain(*area_ / "full.bin", std::string(kMostFileBytes, 'f'));
  common::os::testing::write_plain(*area_ / "over.bin", std::string(kMostFileBytes + 1, 'o'));
  area_->give();
  auto full = run_sftp_cloud_operation(request("download", "full.bin"));
  ASSERT_TRUE(full) << operation_outcome(full);
  EXPECT_EQ(full->download->bytes, std::string(kMostFileBytes, 'f'));
  EXPECT_EQ(run(request("download", "over.bin")), kTooLarge);

  auto big = request("create", "big.bin");
  big.content = std::string(kMostFileBytes + 1, 'b');
  EXPECT_EQ(run(big), kTooLarge);
  EXPECT_FALSE(fs::exists(*area_ / "big.bin"));
  auto bigger = request("upload", "a.txt");
  bigger.content = std::string(kMostFileBytes + 1, 'b');
  EXPECT_EQ(run(bigger), kTooLarge);
  EXPECT_EQ(common::os::testing::read_plain(*area_ / "a.txt"), "hello");
}

TEST_F(SftpOperationsTest, CreateMakesAPrivateNewFileAndNeverReplacesOne) {
  auto created = request("create", "sub/new.txt");
  created.content = "fresh";
  ASSERT_EQ(run(created), "ok");
  EXPECT_EQ(common::os::testing::read_plain(*area_ / "sub" / "new.txt"), "fresh");
  // The mask keeps just the permission bits: read and write for the owner, nothing for group and
  // others.
  EXPECT_EQ(common::os::testing::mode_of(*area_ / "sub" / "new.txt") & 0777, 0600u);
  // The same request a second time: the name now exists, and a create has to refuse it even though
  // the content is identical.
  EXPECT_EQ(run(created), kNameExists);

  auto empty = request("create", "empty.txt");
  // Empty but present content is valid and makes a file of 0 bytes.
  empty.content = "";
  ASSERT_EQ(run(empty), "ok");
  EXPECT_EQ(fs::file_size(*area_ / "empty.txt"), 0u);
}

TEST_F(SftpOperationsTest, UploadAndDeleteKeepToTheRevisionTheyWereGiven) {
  const std::string revision = mtime_of(*area_ / "a.txt");
  auto stale = request("upload", "a.txt");
  stale.content = "changed";
  // One second earlier than the real time. The check is for equality, so a revision that is off in
  // either direction counts as a change.
  stale.expected_revision = std::to_string(std::stoll(revision) - 1);
  EXPECT_EQ(run(stale), kChanged);
  EXPECT_EQ(common::os::testing::read_plain(*area_ / "a.txt"), "hello");

  auto replaced = request("upload", "a.txt");
  replaced.content = "replaced";
  replaced.expected_revision = revision;
  ASSERT_EQ(run(replaced), "ok");
  EXPECT_EQ(common::os::testing::read_plain(*area_ / "a.txt"), "replaced");
  // No revision to keep to: no check.
  auto unchecked = request("upload", "a.txt");
  unchecked.content = std::string(100'000, 'u');
  unchecked.expected_revision = "";
  ASSERT_EQ(run(unchecked), "ok");
  EXPECT_EQ(common::os::testing::read_plain(*area_ / "a.txt"), std::string(100'000, 'u'));
  // The temporary name it went through is gone.
  EXPECT_EQ(names_in(area_->path()), (std::set<std::string>{"a.txt", "ln", "sub", "sublink"}));

  auto wrong_delete = request("delete", "a.txt");
  wrong_delete.expected_revision = "1";
  EXPECT_EQ(run(wrong_delete), kChanged);
  EXPECT_TRUE(fs::exists(*area_ / "a.txt"));
  auto deleted = request("delete", "a.txt");
  // Read again here, because the uploads above have written a.txt anew and the revision taken at
  // the start may no longer be its own.
  deleted.expected_revision = mtime_of(*area_ / "a.txt");
  ASSERT_EQ(run(deleted), "ok");
  EXPECT_FALSE(fs::exists(*area_ / "a.txt"));
  // The link now points at nothing. is_symlink looks at the link itself and still finds it, where
  // exists would follow it and report false.
  EXPECT_TRUE(fs::is_symlink(*area_ / "ln"));
}

TEST_F(SftpOperationsTest, AnUploadStoppedHalfWayLeavesTheFileAsItWas) {
  // The cancellation fires after the worker has asked 100 times: well into
  // the 512 pieces of the content, all of which go to a temporary name.
  const auto worker = std::this_thread::get_id();
  // Shared between the test and the copies of the probe, and atomic because the watcher thread
  // reads it while the worker counts.
  auto asked = std::make_shared<std::atomic<int>>(0);
  auto upload = request("upload", "a.txt");
  upload.content = std::string(4 * 1024 * 1024, 'n');
  // Both the worker and the watcher thread call this probe. Counting the worker's calls alone ties
  // the stop to the progress of the upload and not to the watcher's 10 ms rhythm: the worker's
  // 101st question is the first to be answered with true, and from then on the watcher gets true
  // as well.
  upload.cancelled = [worker, asked] {
    if (std::this_thread::get_id() == worker) ++*asked;
    return asked->load() > 100;
  };
  EXPECT_EQ(run(upload), "Operation cancelled.");
  EXPECT_EQ(common::os::testing::read_plain(*area_ / "a.txt"), "hello");
  std::vector<fs::path> staged;
  for (const auto& entry : fs::directory_iterator(area_->path())) {
    if (entry.path().filename().string().starts_with(".a.txt.upload-")) staged.push_back(entry.path());
  }
  // The partial copy is expected to stay behind: the cancelled session's socket has been shut
  // down, so the server can no longer be asked to remove it.
  ASSERT_EQ(staged.size(), 1u) << "the content went to one temporary name";
  // A copy shorter than the content proves that the stop came during the writing and not after it.
  EXPECT_LT(fs::file_size(staged[0]), upload.content->size());
  // The operation must have joined its watcher by the time it returns, on the cancelled path too.
  EXPECT_EQ(testing::threads_named(kSshWatchThreadName), 0u);
}

TEST_F(SftpOperationsTest, AnUploadWhereNoTemporaryFileCanBeMadeIsWrittenInPlace) {
  // The folder is root's and closed to the user; the file in it is the user's.
  fs::create_directory(*area_ / "closed");
  common::os::testing::write_plain(*area_ / "closed" / "w.txt", "old");
  area_->give();
  // Has to follow give(), which would hand the folder back to the user. With mode 0755 and root as
  // owner, the user can still reach and write w.txt but cannot add, rename or remove names beside
  // it, which rules out a temporary copy.
  ASSERT_EQ(::chown((*area_ / "closed").c_str(), 0, 0), 0);
  fs::permissions(*area_ / "closed", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
  auto upload = request("upload", "closed/w.txt");
  upload.content = "new content";
  EXPECT_EQ(run(upload), "ok");
  EXPECT_EQ(common::os::testing::read_plain(*area_ / "closed" / "w.txt"), "new content");
  EXPECT_EQ(names_in(*area_ / "closed"), (std::set<std::string>{"w.txt"}));
}

TEST_F(SftpOperationsTest, AListingHoldsAtMostTenThousandEntries) {
  fs::create_directory(*area_ / "many");
  for (int n = 0; n < 10'000; ++n) {
    // The unnamed stream creates the empty file and closes it at the end of the statement, so no
    // more than one is open at a time.
    std::ofstream(*area_ / "many" / ("f" + std::to_string(n)));
  }
  area_->give();
  auto full = run_sftp_cloud_operation(request("list", "many"));
  ASSERT_TRUE(full) << operation_outcome(full);
  EXPECT_EQ(full->entries.size(), 10'000u);
  // Entry 10,001 makes the whole listing fail; it is not cut to the first 10,000.
  std::ofstream(*area_ / "many" / "one-more");
  area_->give();
  EXPECT_EQ(run(request("list", "many")), kTooLarge);
}

TEST_F(SftpOperationsTest, AHostKeyThatChangedIsReportedWithTheNewFingerprint) {
  const std::string first = server_.fingerprint();
  auto untrusted = request("list", root());
  // With no fingerprint pinned, the operation stops at the host key and hands back the one it saw.
  untrusted.connection.fingerprint.clear();
  EXPECT_EQ(run(untrusted), "needs trust " + first);
  ASSERT_EQ(run(request("list", root())), "ok");

  ASSERT_TRUE(server_.rekey()) << server_.failure();
  ASSERT_NE(server_.fingerprint(), first);
  auto pinned = request("list", root());
  // Pins the key from before the change. The new fingerprint in the answer, in place of a plain
  // HostKeyUntrusted, is what lets the user be asked about the changed key.
  pinned.connection.fingerprint = first;
  EXPECT_EQ(run(pinned), "needs trust " + server_.fingerprint());
}

// Revisions are compared as text, not as numbers: "01700000000" is the same second as "1700000000"
// and still counts as a change. A file without a time has the revision "0", so it agrees with "0"
// and conflicts with "1".
TEST(SftpRevisions, AreTheModificationSecondsAndAnEmptyOneNeverConflicts) {
  EXPECT_EQ(sftp_revision(1'700'000'000), "1700000000");
  EXPECT_EQ(sftp_revision(std::nullopt), "0");
  EXPECT_FALSE(remote_revision_changed(1'700'000'000, ""));
  EXPECT_FALSE(remote_revision_changed(1'700'000'000, "1700000000"));
  EXPECT_TRUE(remote_revision_changed(1'700'000'000, "1700000001"));
  EXPECT_TRUE(remote_revision_changed(1'700'000'000, "01700000000"));
  EXPECT_FALSE(remote_revision_changed(std::nullopt, "0"));
  EXPECT_TRUE(remote_revision_changed(std::nullopt, "1"));
}

TEST(SftpChroot, AConnectionRootedAtTheServersTopFolderWorksThere) {
  // ChrootDirectory wants the folder and all above it root's and writable
  // by nobody else: below /run, not /tmp.
  std::string pattern = "/run/brackmoor-sftp-chroot-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  // Taken after mkdtemp, which writes the final name over the X's in pattern. The folder it makes
  // has mode 0700, hence the chmod that follows.
  const fs::path jail = pattern;
  ::chmod(jail.c_str(), 0755);
  // Declared before the server, so it is destroyed after it and the folder goes once sshd no
  // longer uses it. The error_code overload keeps the destructor from throwing.
  struct Removed {
    fs::path path;
    ~Removed() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } removed{jail};
  // The top folder must stay root's, so the user needs a folder of its own below it to write in.
  fs::create_directory(jail / "files");

  testing::SshdPeer server(jail.string());
  ASSERT_SSHD_STARTED(server);
  ASSERT_EQ(::chown((jail / "files").c_str(), server.uid(), server.gid()), 0);
  TransferRequest created;
  // Inside the chroot the server's "/" is the jail folder, so this root is the shortest one
  // possible and has no folder above it.
  created.connection = server.connection("/");
  created.operation = transfer::TransferOperation::Create;
  created.path = "files/note.txt";
  created.content = "inside";
  created.addresses = server.addresses();
  ASSERT_EQ(operation_outcome(run_sftp_cloud_operation(created)), "ok");
  EXPECT_EQ(common::os::testing::read_plain(jail / "files" / "note.txt"), "inside");

  TransferRequest listed = created;
  listed.operation = transfer::TransferOperation::List;
  listed.path = "/";
  auto top = run_sftp_cloud_operation(listed);
  ASSERT_TRUE(top) << operation_outcome(top);
  ASSERT_EQ(top->entries.size(), 1u);
  // Joining the root "/" and a name must give one slash, not "//files".
  EXPECT_EQ(top->entries[0].id, "/files");
  EXPECT_TRUE(top->entries[0].folder);
}

}  // namespace
}  // namespace brackmoor::cloud::sftp
