/*
 * Checks the canonical form of tool values, the digests over it and the evidence list. Most
 * expectations are compact JSON texts, because the text is what gets hashed and it shows member
 * order. Digests are compared with the system's sha256sum program, so the hash is checked against
 * an independent implementation; those tests need a shell and that program on the machine.
 */
#include "app-core/loop_guard/fingerprints.h"

#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "common/os/tests/temp_dir.h"
#include "common/testing/json_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/wait.h>

namespace brackmoor::core {
namespace {

using common::testing::parse;
namespace json = common::json;

// The keys are listed again here on purpose: a key dropped from the table fails the first loop.
// The second loop tries near misses, such as another case, a trailing space, a shortened name and
// the empty key, which have to count as stable.
TEST(StableResultKey, OnlyTheThirteenVolatileKeysExactlyAsWrittenAreLeftOut) {
  for (const char* key : {"at", "resultId", "duration", "requestId", "elapsedMs", "timestamp", "updatedAt",
                          "startedAt", "snapshotId", "durationMs", "finishedAt", "savedResult", "elapsedSeconds"}) {
    EXPECT_FALSE(is_stable_result_key(key)) << key;
  }
  for (const char* key : {"At", "AT", "resultid", "DurationMs", "elapsed", "at ", "", "durationMS", "id", "status"}) {
    EXPECT_TRUE(is_stable_result_key(key)) << '"' << key << '"';
  }
}

TEST(StableResultKey, EntriesPointIntoTheObjectInTheirOrder) {
  const bj::value value = parse(R"({"z":1,"at":2,"a":3,"durationMs":4,"At":5})");
  const bj::object& object = value.get_object();
  const auto entries = stable_result_entries(object);
  ASSERT_EQ(entries.size(), 3u);
  // Compares addresses, not contents, so an entry that pointed to a copy of the member would fail.
  // "z" before "a" shows that nothing is sorted at this stage.
  EXPECT_EQ(entries[0], &*object.find("z"));
  EXPECT_EQ(entries[1], &*object.find("a"));
  EXPECT_EQ(entries[2], &*object.find("At"));
  EXPECT_TRUE(stable_result_entries(parse(R"({"at":1,"finishedAt":2})").get_object()).empty());
}

TEST(NormalizeLoopValue, CanonicalFormsTable) {
  // `what` names the row in a failure; `input` is parsed and normalised, and its compact text has
  // to equal `canonical`.
  struct Case {
    const char* what;
    const char* input;
    const char* canonical;
  };
  // The scalar row includes the largest unsigned 64-bit number and 70.0, which must not turn into
  // 70. The accepted ids include one with nothing but hyphens after the first eight digits, as
  // only the hyphen at index 8 is required. Each near miss breaks one rule: 35 characters, 37
  // characters, the first hyphen at index 9, a "g" among the first eight, a "z" at the end, and a
  // space in place of a hyphen.
  const Case cases[] = {
      {"scalars stay", R"([null,true,false,0,-3,18446744073709551615,70.0,0.25,"plain"])",
       R"([null,true,false,0,-3,18446744073709551615,70.0,0.25,"plain"])"},
      {"keys sorted by bytes, a prefix first, upper case before lower, non-ASCII last",
       R"({"b":1,"aa":2,"a":3,"B":4,"é":5,"z":6})", R"({"B":4,"a":3,"aa":2,"b":1,"z":6,"é":5})"},
      {"volatile keys left out at every depth, arrays keep their order",
       R"({"items":[{"at":"now","v":2},{"v":1,"requestId":"r"}],"durationMs":5,"result":{"savedResult":{"x":1}}})",
       R"({"items":[{"v":2},{"v":1}],"result":{}})"},
      {"an object of volatile keys only is empty", R"({"at":1,"durationMs":2,"resultId":"x"})", "{}"},
      {"a volatile key's case variant stays", R"({"DurationMs":5,"durationms":6})", R"({"DurationMs":5,"durationms":6})"},
      {"UUID shapes become one placeholder",
       R"(["123e4567-e89b-12d3-a456-426614174000","123E4567-E89B-12D3-A456-426614174000",)"
       R"("abcdef01----------------------------","00000000-0000000000000000000000-0000"])",
       R"(["<generated-id>","<generated-id>","<generated-id>","<generated-id>"])"},
      {"near UUID shapes stay",
       R"(["123e4567-e89b-12d3-a456-42661417400","123e4567-e89b-12d3-a456-4266141740000",)"
       R"("123e4567e-89b-12d3-a456-426614174000","123g4567-e89b-12d3-a456-426614174000",)"
       R"("123e4567-e89b-12d3-a456-42661417400z","123e4567-e89b-12d3-a456 426614174000"])",
       R"(["123e4567-e89b-12d3-a456-42661417400","123e4567-e89b-12d3-a456-4266141740000",)"
       R"("123e4567e-89b-12d3-a456-426614174000","123g4567-e89b-12d3-a456-426614174000",)"
       R"("123e4567-e89b-12d3-a456-42661417400z","123e4567-e89b-12d3-a456 426614174000"])"},
      {"a UUID key is no value and stays", R"({"123e4567-e89b-12d3-a456-426614174000":1})",
       R"({"123e4567-e89b-12d3-a456-426614174000":1})"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    // Compared as text because Boost.JSON calls two objects equal whatever the order of their
    // members, which would hide a missing sort.
    EXPECT_EQ(json::to_string(normalize_loop_value(parse(test.input))), test.canonical);
  }
}

TEST(NormalizeLoopValue, ValuesDifferingOnlyInVolatileMembersAndIdsShareADigest) {
  // Both values reduce to {"job":{"id":"<generated-id>","status":"done"},"path":"a.txt"}, although
  // their members come in a different order and only the second has "at".
  const bj::value first = parse(R"({"path":"a.txt","resultId":"r-1","durationMs":12,)"
                                R"("job":{"id":"0f8fad5b-d9cb-469f-a165-70867728950e","status":"done"}})");
  const bj::value second = parse(R"({"job":{"status":"done","id":"7c9e6679-7425-40de-944b-e07fc1f90ae7"},)"
                                 R"("durationMs":40,"path":"a.txt","resultId":"r-2","at":"later"})");
  const bj::value changed = parse(R"({"path":"b.txt","job":{"status":"done"}})");
  EXPECT_EQ(loop_value_digest(normalize_loop_value(first)), loop_value_digest(normalize_loop_value(second)));
  EXPECT_NE(loop_value_digest(normalize_loop_value(first)), loop_value_digest(normalize_loop_value(changed)));
}

/// What the sha256sum program prints for the bytes.
std::string sha256sum_of(std::string_view bytes) {
  common::os::testing::TempDir dir;
  const auto file = dir / "input";
  common::os::testing::write_plain(file, bytes);
  // The file is fed through standard input, and the quotes keep a path with spaces in one piece
  // for the shell.
  const std::string command = "sha256sum < '" + file.string() + "'";
  // The deleter closes the pipe if reading throws.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) throw std::runtime_error("popen failed");
  std::string out;
  char buffer[256];
  while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe.get())) out.append(buffer, got);
  // `release` takes the pipe away from the deleter, so it is closed once, and here the exit status
  // can be seen.
  const int status = ::pclose(pipe.release());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("sha256sum failed");
  // sha256sum prints the digest first and then a file name; 64 hex digits are the 256 bits.
  return out.substr(0, 64);
}

TEST(Sha256Hex, AgreesWithTheSha256sumProgram) {
  // Covers empty input, a NUL byte, bytes that are not valid UTF-8, and a text longer than one
  // 64-byte SHA-256 block. The NUL is appended to a std::string because a plain literal would end
  // there. The literal is split before "e" since a hex escape would otherwise take that letter as
  // a further digit.
  const std::string inputs[] = {
      "",
      "abc",
      std::string("zero") + '\0' + "byte and \xff\xfe high bytes\n",
      "gr\xc3\xbc\xc3\x9f" "e \xf0\x9f\x98\x80 and a line\r\n",
      std::string(1000, 'x'),
  };
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input.substr(0, 12));
    const std::string digest = common::crypto::sha256_hex(input);
    EXPECT_EQ(digest.size(), 64u);
    EXPECT_EQ(digest, sha256sum_of(input));
  }
}

TEST(LoopValueDigest, IsTheSha256OfTheCompactCanonicalText) {
  const bj::value value = normalize_loop_value(
      parse(R"({"text":"caf\u00e9\n","n":[1,2.5,-7],"durationMs":3,"id":"123e4567-e89b-12d3-a456-426614174000"})"));
  const std::string text = R"({"id":"<generated-id>","n":[1,2.5,-7],"text":"café\n"})";
  ASSERT_EQ(json::to_string(value), text);
  EXPECT_EQ(loop_value_digest(value), sha256sum_of(text));
}

TEST(LoopEvidence, OneEntryPerRecordWithNameArgumentsAndResultInThatOrder) {
  std::vector<ToolCallRecord> records;
  for (int i = 0; i < 4; ++i) {
    // The digests and `failed` are filled in to show that they do not reach the evidence.
    records.push_back(ToolCallRecord{.name = "tool" + std::to_string(i),
                                     .cycle_digest = "c",
                                     .result_digest = "r",
                                     .preview = "result " + std::to_string(i),
                                     .arguments = bj::object{{"i", i}},
                                     .failed = i % 2 == 0});
  }
  EXPECT_EQ(json::to_string(loop_evidence(records)),
            R"([{"name":"tool0","arguments":{"i":0},"result":"result 0"},)"
            R"({"name":"tool1","arguments":{"i":1},"result":"result 1"},)"
            R"({"name":"tool2","arguments":{"i":2},"result":"result 2"},)"
            R"({"name":"tool3","arguments":{"i":3},"result":"result 3"}])");
  // A span over the tail of the history yields just those records, which is how a verdict passes
  // its window.
  EXPECT_EQ(json::to_string(loop_evidence(std::span(records).last(1))),
            R"([{"name":"tool3","arguments":{"i":3},"result":"result 3"}])");
  EXPECT_TRUE(loop_evidence({}).empty());
}

}  // namespace
}  // namespace brackmoor::core
