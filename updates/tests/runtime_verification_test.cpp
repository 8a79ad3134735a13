#include "updates/runtime_verification.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "test_support.h"
#include "updates/digests.h"

namespace brackmoor::updates {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;
using testing::write_file;

// A payload folder and the file list that describes it exactly.
class PayloadFolder : public ::testing::Test {
 protected:
  void add(const std::string& relative, const std::string& content, bool executable = false) {
    write_file(payload() / relative, content);
    files_[relative] = FileRecord{sha256_hex(content), content.size(), executable};
  }
  fs::path payload() const { return dir_ / "payload"; }
  std::expected<void, UpdateError> verify() const {
    return verify_directory_against_records(payload(), files_);
  }

  TempDir dir_;
  FileRecordMap files_;
};

TEST_F(PayloadFolder, ExactMatchPasses) {
  add("frontend/index.html", "<html>");
  add("frontend/js/app.js", "app");
  add("agent/engine", "binary", true);
  add("trust/update-public.pem", "pem");
  const auto result = verify();
  EXPECT_TRUE(result.has_value()) << update_error_message(result.error());
}

TEST_F(PayloadFolder, EmptyFolderWithEmptyListPasses) {
  fs::create_directories(payload());
  EXPECT_TRUE(verify().has_value());
}

TEST_F(PayloadFolder, OneFileMoreOrLessDoesNotMatch) {
  add("frontend/index.html", "<html>");
  add("data/a.json", "{}");
  const UpdateError mismatch =
      UpdateError::invalid_metadata("directory does not exactly match signed inventory");
  write_file(payload() / "data" / "extra.json", "{}");
  EXPECT_EQ(verify().error(), mismatch);
  fs::remove(payload() / "data" / "extra.json");
  fs::remove(payload() / "data" / "a.json");
  EXPECT_EQ(verify().error(), mismatch);
  // Same count, different name.
  write_file(payload() / "data" / "b.json", "{}");
  EXPECT_EQ(verify().error(), mismatch);
}

TEST_F(PayloadFolder, ContentAndSizeFaultsNameTheFile) {
  add("frontend/index.html", "<html>");
  add("data/a.json", "abcd");
  write_file(payload() / "data" / "a.json", "abce");
  EXPECT_EQ(verify().error(), UpdateError::invalid_metadata("file hash mismatch: data/a.json"));
  write_file(payload() / "data" / "a.json", "abcde");
  EXPECT_EQ(verify().error(),
            UpdateError::invalid_metadata("file size/type/mode mismatch: data/a.json"));
}

TEST_F(PayloadFolder, LinksInsideThePayloadAreRefused) {
  add("frontend/index.html", "<html>");
  fs::create_directories(payload() / "data" / "real");
  fs::create_directory_symlink(payload() / "data" / "real", payload() / "data" / "inner-link");
  const UpdateError refused = UpdateError::invalid_metadata("symlinks are not accepted in payload");
  EXPECT_EQ(verify().error(), refused);
  fs::remove(payload() / "data" / "inner-link");
  fs::create_symlink(payload() / "frontend" / "index.html", payload() / "frontend" / "copy.html");
  EXPECT_EQ(verify().error(), refused);
}

TEST_F(PayloadFolder, RootThatIsALinkIsRefused) {
  add("frontend/index.html", "<html>");
  fs::create_directory_symlink(payload(), dir_ / "linked");
  EXPECT_EQ(verify_directory_against_records(dir_ / "linked", files_).error(),
            UpdateError::invalid_metadata("metadata ancestor is not a real directory: " +
                                          (dir_ / "linked").string()));
  write_file(dir_ / "file", "x");
  EXPECT_EQ(verify_directory_against_records(dir_ / "file", files_).error(),
            UpdateError::invalid_metadata("metadata ancestor is not a real directory: " +
                                          (dir_ / "file").string()));
  EXPECT_EQ(verify_directory_against_records(dir_ / "missing", files_).error(),
            UpdateError::io_errno(ENOENT));
}

TEST_F(PayloadFolder, UnsafeAndNonUtf8NamesOnDisk) {
  add("frontend/index.html", "<html>");
  write_file(payload() / "other" / "x", "x");
  EXPECT_EQ(verify().error(), UpdateError::invalid_metadata("unsafe path: other/x"));
  fs::remove_all(payload() / "other");
  write_file(payload() / "data" / "CON.txt", "x");
  EXPECT_EQ(verify().error(), UpdateError::invalid_metadata("unsafe path: data/CON.txt"));
  fs::remove_all(payload() / "data");
  write_file(payload() / "data" / std::string("bad\xFFname"), "x");
  EXPECT_EQ(verify().error(), UpdateError::invalid_metadata("non-UTF8 payload path"));
}

TEST_F(PayloadFolder, WalkListsAtMost4096Files) {
  for (int i = 0; i < 4'096; ++i) add("data/f" + std::to_string(i), "");
  std::vector<PayloadFile> listed;
  ASSERT_TRUE(check_safe_relative_path(payload(), payload(), listed).has_value());
  EXPECT_EQ(listed.size(), 4'096u);
  const auto result = verify();
  EXPECT_TRUE(result.has_value()) << update_error_message(result.error());

  write_file(payload() / "data" / "one-more", "");
  listed.clear();
  EXPECT_EQ(check_safe_relative_path(payload(), payload(), listed).error(),
            UpdateError::invalid_metadata("too many payload files"));
}

TEST_F(PayloadFolder, WalkRelativePathsAreJoinedWithSlashes) {
  add("frontend/a/b/c.js", "c");
  std::vector<PayloadFile> listed;
  ASSERT_TRUE(check_safe_relative_path(payload(), payload() / "frontend", listed).has_value());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].relative, "frontend/a/b/c.js");
  EXPECT_EQ(listed[0].path, payload() / "frontend" / "a" / "b" / "c.js");
}

TEST_F(PayloadFolder, AgentFileMustMatchAndBeExecutable) {
  add("agent/engine", "engine-binary", true);
  const fs::path agent = payload() / "agent" / "engine";
  const FileRecord record = files_.at("agent/engine");
  const UpdateError refused =
      UpdateError::invalid_metadata("agent is not a verified regular executable");

  testing::set_owner_executable(agent, true);
  EXPECT_TRUE(verify_agent_file(agent, record).has_value());

  FileRecord not_marked = record;
  not_marked.executable = false;
  EXPECT_EQ(verify_agent_file(agent, not_marked).error(), refused);
  FileRecord wrong_size = record;
  wrong_size.bytes += 1;
  EXPECT_EQ(verify_agent_file(agent, wrong_size).error(), refused);
  FileRecord wrong_digest = record;
  wrong_digest.sha256 = sha256_hex("other");
  EXPECT_EQ(verify_agent_file(agent, wrong_digest).error(), refused);

  fs::create_symlink(agent, payload() / "agent" / "link");
  EXPECT_EQ(verify_agent_file(payload() / "agent" / "link", record).error(), refused);
  EXPECT_EQ(verify_agent_file(payload() / "agent", record).error(), refused);
  EXPECT_EQ(verify_agent_file(payload() / "agent" / "missing", record).error(),
            UpdateError::io_errno(ENOENT));

  testing::set_owner_executable(agent, false);
  EXPECT_EQ(verify_agent_file(agent, record).error(), refused);
}

}  // namespace
}  // namespace brackmoor::updates
