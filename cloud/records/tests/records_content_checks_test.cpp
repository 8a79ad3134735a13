/*
 * Checks the content rules that cloud records apply to text, file names, digests and timestamps.
 * The name tests walk a table of cases: upload names are accepted or refused, while local names
 * are repaired so that a usable one comes back. Text refusals go through reference_refusal, which
 * reduces a result to its error kind. Several inputs hold a NUL byte and rely on the s suffix to
 * keep what follows it.
 */
#include "cloud/records/content_checks.h"
#include "cloud/records/tests/support/records_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

namespace brackmoor::cloud {
namespace {

using namespace std::string_literals;
using namespace std::chrono_literals;

// Gives nullopt for accepted text, so comparing the result with an expected kind also fails when
// the text was wrongly let through. The bytes are taken by value and moved on, which lets a caller
// hand over its own buffer.
std::optional<CloudErrorKind> reference_refusal(std::string bytes) {
  auto text = reference_text(std::move(bytes));
  if (text) return std::nullopt;
  return text.error().kind();
}

// The limit counts bytes and is inclusive: "abc" passes at 3 and "abcd" does not. A tab is not a
// line break and is allowed.
TEST(BoundedLineText, HasAtMostTheBytesAndNoLineBreakOrNul) {
  EXPECT_TRUE(is_bounded_line_text("", 0));
  EXPECT_TRUE(is_bounded_line_text("abc", 3));
  EXPECT_TRUE(is_bounded_line_text("tab\there", 100));
  EXPECT_FALSE(is_bounded_line_text("abcd", 3));
  EXPECT_FALSE(is_bounded_line_text("a\nb", 100));
  EXPECT_FALSE(is_bounded_line_text("a\rb", 100));
  // Without the s suffix the literal would end at the NUL, and the test would check the harmless
  // text "a".
  EXPECT_FALSE(is_bounded_line_text("a\0b"s, 100));
}

TEST(ReferenceText, TakesUtf8UpTo2000000BytesWithoutNul) {
  const std::string utf8 = "caf\xc3\xa9 \xe2\x82\xac\n";
  EXPECT_EQ(reference_text(utf8).value(), utf8);
  EXPECT_EQ(reference_text("").value(), "");
  std::string at_limit(kReferenceTextLimit, 'a');
  EXPECT_EQ(reference_text(at_limit).value().size(), kReferenceTextLimit);
  EXPECT_EQ(reference_refusal(std::string(kReferenceTextLimit + 1, 'a')), CloudErrorKind::ReferenceUnsupported);
  // UTF-16 text holds NUL bytes: the size-and-type sentence, not the UTF-8 one.
  EXPECT_EQ(reference_refusal("\xff\xfeh\0i\0"s), CloudErrorKind::ReferenceUnsupported);
  // NUL is valid UTF-8, so the kind here comes from the separate ban on NUL.
  EXPECT_EQ(reference_refusal("a\0b"s), CloudErrorKind::ReferenceUnsupported);
  // The byte c3 opens a two-byte sequence, but 28 is not a continuation byte.
  EXPECT_EQ(reference_refusal("\xc3\x28"), CloudErrorKind::NotUtf8);
  // These three bytes have the right bit pattern but encode the surrogate U+D800, which UTF-8
  // forbids.
  EXPECT_EQ(reference_refusal("\xed\xa0\x80"), CloudErrorKind::NotUtf8);
  // Over the limit wins over not being UTF-8.
  EXPECT_EQ(reference_refusal(std::string(kReferenceTextLimit + 1, '\xff')), CloudErrorKind::ReferenceUnsupported);
}

TEST(ReferenceText, WipesTheBytesItRefuses) {
  testing::WipeRecorder recorder;
  std::string refused = std::string(64, 'x') + "\xff";
  // The address is noted before the string is moved away. At 65 bytes the text is too long for the
  // in-object buffer of the usual standard libraries, so the moves pass on this same heap block.
  const void* buffer = refused.data();
  EXPECT_EQ(reference_refusal(std::move(refused)), CloudErrorKind::NotUtf8);
  // 64 letters plus the bad byte make 65, so the whole text must be wiped, not just the part
  // before the error.
  EXPECT_TRUE(recorder.wiped(buffer, 65));
}

// Only the exact names "." and ".." are refused for their dots; "..." and ".hidden" pass. Control
// characters are judged as code points, not bytes: c2 85 and c2 9f are U+0085 and U+009F and are
// refused, while c2 a0 is U+00A0, the first one past that range, and is accepted.
TEST(UploadFileName, RefusesEmptyLongDotNamesSeparatorsAndControlCharacters) {
  struct Case {
    std::string name;
    bool accepted;
  };
  const Case cases[] = {
      {"report.pdf", true},
      {"my report (final).pdf", true},
      {"\xd0\xbe\xd1\x82\xd1\x87\xd1\x91\xd1\x82.txt", true},
      {"\xe6\x97\xa5\xe6\x9c\xac.md", true},
      {std::string(kUploadNameLimit, 'a'), true},
      {"...", true},
      {".hidden", true},
      {"", false},
      {std::string(kUploadNameLimit + 1, 'a'), false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"a\\b", false},
      {"tab\there", false},
      {"nul\0"s, false},
      {"del\x7f", false},
      {"next\xc2\x85line", false},
      {"c1\xc2\x9f", false},
      {"nbsp\xc2\xa0ok", true},
  };
  for (const Case& c : cases) {
    const auto checked = check_upload_file_name(c.name);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.name;
    if (!checked) {
      EXPECT_EQ(checked.error().kind(), CloudErrorKind::InvalidUploadName);
    }
  }
}

// Both slash and backslash separate parts here, so "mixed/a\b" gives "b". Each forbidden character
// becomes one underscore, even when it takes two bytes, as U+0085 does. If the last part is empty,
// "." or "..", the result is the fixed name "cloud-file"; an earlier part is not used instead, so
// "a/.." does not become "a".
TEST(LocalFileName, KeepsTheLastPartAndReplacesWhatALocalNameCannotHold) {
  struct Case {
    std::string_view name;
    std::string_view local;
  };
  const Case cases[] = {
      {"report.pdf", "report.pdf"},
      {"what?: now.txt", "what__ now.txt"},
      {"<a>|\"b\"*.md", "_a___b__.md"},
      {"folder/sub/file.txt", "file.txt"},
      {"folder\\file.txt", "file.txt"},
      {"mixed/a\\b", "b"},
      {"folder/", "cloud-file"},
      {"..", "cloud-file"},
      {".", "cloud-file"},
      {"a/..", "cloud-file"},
      {"", "cloud-file"},
      {"tab\tname\x7f", "tab_name_"},
      {"next\xc2\x85line", "next_line"},
      {"caf\xc3\xa9 \xe2\x80\x94 ok", "caf\xc3\xa9 \xe2\x80\x94 ok"},
      {"...", "..."},
  };
  for (const Case& c : cases) EXPECT_EQ(local_file_name(c.name), c.local) << c.name;
}

// Trailing slashes and a trailing "." are skipped, so "/home/u/dir/." gives "dir", but a final
// ".." gives no name. Unlike in local_file_name, a backslash is an ordinary character here, which
// fits POSIX paths. A name that is not UTF-8 yields nullopt and is not repaired.
TEST(FileNameText, IsTheLastNameOfAPathWhenThereIsOne) {
  struct Case {
    std::string_view path;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"/home/u/report.pdf", "report.pdf"},
      {"report.pdf", "report.pdf"},
      {"/home/u/dir/", "dir"},
      {"/home/u/dir/.", "dir"},
      {"/home/u//a.txt", "a.txt"},
      {"a\\b.txt", "a\\b.txt"},
      {"/home/\xc3\xa9t\xc3\xa9.txt", "\xc3\xa9t\xc3\xa9.txt"},
      {"", std::nullopt},
      {"/", std::nullopt},
      {"//", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"/home/u/..", std::nullopt},
      {"/home/u/../", std::nullopt},
      {"/home/bad\xff.txt", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(file_name_text(std::filesystem::path(c.path)), c.name) << c.path;
}

TEST(Sha256Hex, IsTheDigestInLowerCaseHex) {
  EXPECT_EQ(sha256_hex(std::string_view("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(std::string_view("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Parts of a millisecond are cut off, not rounded: 999 ms plus 999 us stays .999 and does not
// carry into the next second. Milliseconds are padded to three digits, so 5 ms is written 005.
// Times before the epoch are written as zero.
TEST(TimestampText, IsWholeSecondsThenThreeDigitsOfMillisecondsAndZ) {
  using std::chrono::system_clock;
  struct Case {
    system_clock::time_point time;
    std::string_view text;
  };
  const Case cases[] = {
      {system_clock::time_point(1700000000s + 5ms), "1700000000.005Z"},
      {system_clock::time_point(1700000000s + 999ms + 999us), "1700000000.999Z"},
      {system_clock::time_point(1s + 250ms), "1.250Z"},
      {system_clock::time_point(0s), "0.000Z"},
      {system_clock::time_point(-5s - 300ms), "0.000Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(timestamp_text_at(c.time), c.text);
  const std::string now = timestamp_text();
  // The shortest form, "0.000Z", has six characters. Stopping here on shorter text keeps the index
  // size - 5 below from wrapping around.
  ASSERT_GE(now.size(), 6u);
  EXPECT_EQ(now[now.size() - 5], '.');
  EXPECT_EQ(now.back(), 'Z');
}

}  // namespace
}  // namespace brackmoor::cloud
