/*
 * Runs edit_file on real project files and checks three things: the answer, the bytes left on
 * disk, and the blob stored under saved-changes. A digest travels through the calls: it comes from
 * a read_file call, goes into an edit as expected_sha256, and the edit's own answer supplies the
 * one for the next edit. Refusals are compared as whole error values, and the files are then read
 * again to show that nothing was written.
 */
#include "files/engine/file_tool.h"
#include "files/engine/tests/support/file_tool_test.h"

#include "common/crypto/crypto.h"
#include "files/saved_changes/change_blob.h"

#include <boost/json/serialize.hpp>

#include <filesystem>
#include <string>

namespace brackmoor::files {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using testing::file_error;

class EditFileTest : public testing::FileToolTest {
 protected:
  // `expected_sha256` is a JSON value rather than a string so that a test can also send null, ""
  // or a number. With std::nullopt the key is left out of the arguments altogether, which is a
  // different request from sending null.
  std::expected<FileToolOutput, FileError> edit(std::string_view path, std::string_view old_text,
                                                std::string_view new_text,
                                                std::optional<bj::value> expected_sha256 = std::nullopt,
                                                const CancelCheck& cancel = {}) {
    bj::object arguments;
    arguments["path"] = path;
    arguments["old_text"] = old_text;
    arguments["new_text"] = new_text;
    if (expected_sha256) arguments["expected_sha256"] = *expected_sha256;
    return call_with("edit_file", std::move(arguments), cancel);
  }

  /// The digest read_file reports for `path` with include_metadata.
  std::string read_digest(std::string_view path) {
    // The path is pasted into the JSON text without escaping, so it must not hold a quote or a
    // backslash.
    auto read = call("read_file", R"({"include_metadata": true, "path": ")" + std::string(path) + "\"}");
    // A failed read gives its message in angle brackets. That can never equal a hex digest, so the
    // caller's comparison fails and prints the reason.
    return read ? std::string(read->result.at("sha256").as_string()) : "<" + read.error().message + ">";
  }
};

TEST_F(EditFileTest, EachDigestCarriesOverToTheNextEdit) {
  dir.file("notes.md", "# Notes\nfirst\nsecond\n");
  const std::string read_sha = read_digest("notes.md");

  auto first = edit("notes.md", "first", "1st", bj::value(read_sha));
  ASSERT_TRUE(first.has_value()) << first.error().message;
  const std::string after_first = "# Notes\n1st\nsecond\n";
  // The expected digest is computed here from the whole new text, not taken from the tool, so it
  // proves that the answer describes the content after the edit.
  EXPECT_EQ(first->result, common::testing::parse(R"({"edited": "notes.md", "sha256": ")" +
                                                  common::crypto::sha256_hex(after_first) + "\"}"));
  EXPECT_EQ(dir.read("notes.md"), after_first);
  ASSERT_TRUE(first->change.has_value());
  EXPECT_EQ(first->change->status, ChangeStatus::Modified);
  // The blob holds the complete file as it was before the edit, not just the replaced word.
  EXPECT_EQ(read_change_blob(data_folder() / "saved-changes", *first->change->refs.before),
            "# Notes\nfirst\nsecond\n");

  // The edit's digest is the one read_file now reports, and works for the next edit.
  const std::string edit_sha(first->result.at("sha256").as_string());
  EXPECT_EQ(edit_sha, read_digest("notes.md"));
  auto second = edit("notes.md", "second\n", "", bj::value(edit_sha));
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_EQ(dir.read("notes.md"), "# Notes\n1st\n");
  // Removing "second\n" with an empty replacement takes out exactly one line, hence one deletion.
  EXPECT_EQ(second->change->deletions, 1u);
}

TEST_F(EditFileTest, RefusesAFileThatChangedSinceItWasRead) {
  dir.file("f.txt", "before");
  const std::string read_sha = read_digest("f.txt");
  // Another program changes the file after the model read it.
  dir.file("f.txt", "before, changed elsewhere");
  const FileError changed =
      file_error(FileErrorKind::ChangedUnderneath, "File changed since it was read. Read it again before editing.");
  // "before" still occurs exactly once in the changed file, so without the digest this edit would
  // go through.
  EXPECT_EQ(edit("f.txt", "before", "after", bj::value(read_sha)), std::unexpected(changed));

  // Only the lower-case digest matches; null and "" mean no check.
  dir.file("g.txt", "text");
  std::string upper = common::crypto::sha256_hex(std::string_view("text"));
  // std::toupper is undefined for negative values, which a plain char may hold, hence the cast to
  // unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(edit("g.txt", "text", "TEXT", bj::value(upper)), std::unexpected(changed));
  EXPECT_EQ(dir.read("g.txt"), "text");
  // This edit and the next undo each other, "text" to "TEXT" and back, so the case after them
  // finds "text" in the file again.
  EXPECT_TRUE(edit("g.txt", "text", "TEXT", bj::value(nullptr)).has_value());
  EXPECT_TRUE(edit("g.txt", "TEXT", "text", bj::value("")).has_value());
  EXPECT_EQ(edit("g.txt", "text", "x", bj::value(5)),
            std::unexpected(file_error(FileErrorKind::InvalidArgument, "expected_sha256 must be a string.")));

  // The digest is checked before the content is decoded.
  dir.file("bad.txt", "bad \xff");
  EXPECT_EQ(edit("bad.txt", "bad", "good", bj::value(std::string(64, '0'))), std::unexpected(changed));
  // Without a digest the same file gets as far as decoding, where the byte 0xff, which cannot
  // occur in UTF-8, stops the edit.
  EXPECT_EQ(edit("bad.txt", "bad", "good"),
            std::unexpected(file_error(FileErrorKind::NotUtf8, "File is not valid UTF-8 text; refusing to edit it.")));
}

TEST_F(EditFileTest, RefusalsLeaveTheFileAsItWas) {
  const std::string original = "one two two\r\nthree\r\n";
  dir.file("f.txt", original);
  // One byte over the limit. 'b' also occurs many times in it, so getting the size error rather
  // than the match error shows that the size is checked first.
  dir.file("big.txt", std::string(1'000'001, 'b'));
  // Exactly 1,000,000 bytes, which may still be edited. Replacing "X" by "YZ" would make it
  // 1,000,001, so here it is the result that is refused.
  dir.file("near.txt", std::string(999'999, 'n') + "X");
  const FileError not_once = file_error(
      FileErrorKind::MatchFailed, "Expected text must match exactly once. Read more context and retry with a unique match.");
  const FileError missing = file_error(FileErrorKind::NotFound, "File not found.");
  struct Case {
    std::string path, old_text, new_text;
    FileError error;
  };
  // "two" occurs twice and "four" not at all, yet both get the same error. "two\nthree" does not
  // match either, because the file has a carriage return before that line feed.
  const Case cases[] = {
      {"f.txt", "two", "2", not_once},
      {"f.txt", "four", "4", not_once},
      {"f.txt", "two\nthree", "x", not_once},
      {"f.txt", "", "x", file_error(FileErrorKind::InvalidArgument, "Provide nonempty old_text and a text replacement.")},
      {"missing.txt", "a", "b", missing},
      {"missing/f.txt", "a", "b", missing},
      {"big.txt", "b", "c", file_error(FileErrorKind::SizeLimit, "File exceeds 1 MB edit limit.")},
      {"near.txt", "X", "YZ", file_error(FileErrorKind::SizeLimit, "Result exceeds 1 MB edit limit.")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(edit(c.path, c.old_text, c.new_text), std::unexpected(c.error)) << c.path << " / " << c.old_text;
  }
  EXPECT_EQ(dir.read("f.txt"), original);
  // A refused edit does not create the parent folder of its path, and none of the refusals gets as
  // far as creating the blob store.
  EXPECT_FALSE(fs::exists(dir.at("missing")));
  EXPECT_FALSE(fs::exists(data_folder() / "saved-changes"));

  // With the carriage return, the match across lines is unique.
  ASSERT_TRUE(edit("f.txt", "two\r\nthree", "2\r\n3").has_value());
  // The first "two" stays, since only the second is followed by a line end and "three".
  EXPECT_EQ(dir.read("f.txt"), "one two 2\r\n3\r\n");
}

TEST_F(EditFileTest, AStopAfterTheCommitKeepsTheChangeAndSaysSo) {
  dir.file("f.txt", "old");
  // The stop arrives once the new content is in place.
  auto output = edit("f.txt", "old", "new", std::nullopt, [this] { return dir.read("f.txt") == "new"; });
  ASSERT_TRUE(output.has_value()) << output.error().message;
  // The cancel check answers true only once the file on disk reads "new", so a check made earlier
  // lets the edit go on.
  EXPECT_TRUE(output->cancelled_after_commit);
  EXPECT_EQ(dir.read("f.txt"), "new");
  ASSERT_TRUE(output->change.has_value());

  // A stop before the commit changes nothing.
  EXPECT_EQ(edit("f.txt", "new", "newer", std::nullopt, [] { return true; }),
            std::unexpected(file_error(FileErrorKind::Cancelled, "Operation was cancelled.")));
  // This is the content left by the first edit; the stopped one never replaced it.
  EXPECT_EQ(dir.read("f.txt"), "new");
}

}  // namespace
}  // namespace brackmoor::files
