/*
 * Checks how an edit's arguments are read and how its text is replaced, calling the functions
 * directly instead of running a tool. The tables keep each expectation as a std::expected, so one
 * row can ask for a result or for an exact error. Sizes are tried on both sides of 1,000,000
 * bytes, for the result of a replacement and for the content of a write.
 */
#include "files/engine/edit_text.h"
#include "files/engine/tests/support/file_tool_test.h"

#include <string>

namespace brackmoor::files {
namespace {

using testing::file_error;

TEST(EditTextTest, ReplacesOnlyAMatchThatOccursExactlyOnce) {
  const FileError not_once = file_error(
      FileErrorKind::MatchFailed, "Expected text must match exactly once. Read more context and retry with a unique match.");
  struct Case {
    std::string text, old_text, new_text;
    std::expected<std::string, FileError> expected;
  };
  // Overlapping matches count separately: "aa" is found in "aaa" at 0 and at 1, so the text is
  // refused. A search that resumed after the end of the first match would miss the second. In the
  // last two rows each accented letter takes two bytes: three in a row match at bytes 0 and 2, but
  // with a space before the third only the match at 0 is left.
  const Case cases[] = {
      {"alpha beta gamma", "beta", "BETA", "alpha BETA gamma"},
      {"alpha beta gamma", "beta ", "", "alpha gamma"},
      {"one\r\ntwo\r\n", "one\r\ntwo", "1\r\n2", "1\r\n2\r\n"},
      {"one\r\ntwo\r\n", "one\ntwo", "x", std::unexpected(not_once)},
      {"x beta y beta", "beta", "b", std::unexpected(not_once)},
      {"aaa", "aa", "b", std::unexpected(not_once)},
      {"aa", "aa", "b", "b"},
      {"Beta", "beta", "b", std::unexpected(not_once)},
      {"", "x", "y", std::unexpected(not_once)},
      // A match that starts with a multi-byte character, then overlaps itself one character later.
      {"\xc3\xa9\xc3\xa9\xc3\xa9", "\xc3\xa9\xc3\xa9", "e", std::unexpected(not_once)},
      {"\xc3\xa9\xc3\xa9 \xc3\xa9", "\xc3\xa9\xc3\xa9", "e", "e \xc3\xa9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(replace_exactly_once(c.text, c.old_text, c.new_text), c.expected) << c.text << " / " << c.old_text;
  }
}

TEST(EditTextTest, TheResultMayBeOneMegabyteAndNotOneByteMore) {
  // 999,990 bytes plus the 8 of "[marker]". Ten bytes in place of the marker give exactly
  // 1,000,000, and eleven give 1,000,001.
  const std::string text = std::string(999'990, 'x') + "[marker]";
  EXPECT_EQ(replace_exactly_once(text, "[marker]", "0123456789")->size(), 1'000'000u);
  EXPECT_EQ(replace_exactly_once(text, "[marker]", "0123456789A"),
            std::unexpected(file_error(FileErrorKind::SizeLimit, "Result exceeds 1 MB edit limit.")));
}

// Derives from FileToolTest for its args() helper, which turns JSON text into tool arguments.
class EditArgumentsTest : public testing::FileToolTest {};

TEST_F(EditArgumentsTest, OldTextNewTextAndTheExpectedDigest) {
  const FileError bad_texts =
      file_error(FileErrorKind::InvalidArgument, "Provide nonempty old_text and a text replacement.");
  const FileError bad_digest = file_error(FileErrorKind::InvalidArgument, "expected_sha256 must be a string.");
  struct Case {
    std::string json;
    // The outer level tells a refusal from an accepted request; inside it, std::nullopt means
    // accepted with no digest to check.
    std::expected<std::optional<std::string_view>, FileError> digest;
  };
  // An empty new_text is a valid deletion, but a missing or null one is refused. "ABC" passes
  // because neither length nor hex digits are checked at this stage. false is refused and not
  // taken as "no check", unlike null and "".
  const Case cases[] = {
      {R"({"old_text": "a", "new_text": ""})", std::nullopt},
      {R"({"old_text": "a", "new_text": "b", "expected_sha256": null})", std::nullopt},
      {R"({"old_text": "a", "new_text": "b", "expected_sha256": ""})", std::nullopt},
      {R"({"old_text": "a", "new_text": "b", "expected_sha256": "ABC"})", std::optional<std::string_view>("ABC")},
      {R"({"old_text": "a", "new_text": "b", "expected_sha256": 12})", std::unexpected(bad_digest)},
      {R"({"old_text": "a", "new_text": "b", "expected_sha256": false})", std::unexpected(bad_digest)},
      {R"({"old_text": "", "new_text": "b"})", std::unexpected(bad_texts)},
      {R"({"old_text": "a"})", std::unexpected(bad_texts)},
      {R"({"old_text": "a", "new_text": null})", std::unexpected(bad_texts)},
      {R"({"old_text": 1, "new_text": "b"})", std::unexpected(bad_texts)},
      // The text checks come first.
      {R"({"old_text": "", "new_text": "b", "expected_sha256": 12})", std::unexpected(bad_texts)},
  };
  for (const auto& c : cases) {
    // Kept in a variable so that a request that refers into the JSON is still valid in the
    // comparisons below.
    const auto arguments = args(c.json);
    auto request = edit_request_argument(arguments);
    // Both sides must agree before the branches below, since each reads the value or the error of
    // both.
    ASSERT_EQ(request.has_value(), c.digest.has_value()) << c.json;
    if (!request) {
      EXPECT_EQ(request.error(), c.digest.error()) << c.json;
    } else {
      EXPECT_EQ(request->expected_sha256, *c.digest) << c.json;
    }
  }
}

TEST_F(EditArgumentsTest, WriteContentIsTextOfAtMostOneMegabyte) {
  // A missing content, one of the wrong type and one that is too long all get this same refusal.
  const FileError refused = file_error(FileErrorKind::SizeLimit, "File contents must be text under 1 MB.");
  boost::json::object arguments;
  arguments["content"] = std::string(1'000'000, 'c');
  EXPECT_EQ(write_content_argument(arguments)->size(), 1'000'000u);
  arguments["content"] = std::string(1'000'001, 'c');
  EXPECT_EQ(write_content_argument(arguments), std::unexpected(refused));
  for (std::string_view json : {R"({})", R"({"content": null})", R"({"content": 5})", R"({"content": ["x"]})"}) {
    EXPECT_EQ(write_content_argument(args(json)), std::unexpected(refused)) << json;
  }
}

}  // namespace
}  // namespace brackmoor::files
