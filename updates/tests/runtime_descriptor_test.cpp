/*
 * Checks how a runtime descriptor is read from JSON text, read from a file, and accepted or
 * refused. One set of values is kept twice, as JSON text and as a filled RuntimeDescriptor, so a
 * parse can be compared whole with what it should give. The parsing and acceptance tests start
 * from that good descriptor and alter it one case at a time, then compare complete errors.
 * Changing a message, a reported position or the order of the checks therefore fails a test here.
 */
#include "updates/runtime_descriptor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "test_support.h"
#include "updates/platform.h"

namespace brackmoor::updates {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;
using testing::write_file;

// Sixty-four lower-case characters satisfy the digest check on the family; the same length in
// upper case is refused in the acceptance cases below.
const std::string kFamily(64, 'c');
using testing::kDigest;

// The two file records use different forms on purpose: the first is an object with named members,
// the second an array holding only digest and size. The array leaves out the executable flag,
// which has to come out as false.
std::string files_json() {
  return R"({"agent/engine": {"sha256": ")" + kDigest +
         R"(", "bytes": 10, "executable": true}, "frontend/index.html": [")" + kDigest +
         R"(", 20]})";
}

// An object-form descriptor with the given members replaced or added.
std::string descriptor_json(const std::string& agent = R"("agent/engine")",
                            const std::string& extra = "") {
  // An empty `agent` drops the baselineAgent member altogether, while "null" writes it with a null
  // value. `extra` is pasted straight after the file list, so it has to bring its own leading
  // comma.
  return R"({"baseline_version": "1.2.3", "runtimeFamily": ")" + kFamily +
         R"(", "hostProtocol": 4, "dataSchema": 7, "platform": "linux", "architecture": "x64", )" +
         (agent.empty() ? "" : R"("baselineAgent": )" + agent + ", ") + R"("baseline_files": )" +
         files_json() + extra + "}";
}

// The same values as descriptor_json() with its default arguments; change both together. It is
// also the accepted starting point for the acceptance tests.
RuntimeDescriptor expected_descriptor() {
  RuntimeDescriptor d;
  d.baseline_version = "1.2.3";
  d.runtime_family = kFamily;
  d.host_protocol = 4;
  d.data_schema = 7;
  d.platform = "linux";
  d.architecture = "x64";
  d.baseline_agent = "agent/engine";
  d.baseline_files = {{"agent/engine", {kDigest, 10, true}},
                      {"frontend/index.html", {kDigest, 20, false}}};
  return d;
}

TEST(DescriptorParsing, ObjectAndPositionalFormsReadTheSame) {
  // Blanks, line breaks and tabs around the value must not matter, unlike a second value, which is
  // refused as trailing characters.
  const auto object = parse_runtime_descriptor_json(" \r\n\t" + descriptor_json() + "\n");
  ASSERT_TRUE(object.has_value()) << update_error_message(object.error());
  EXPECT_EQ(*object, expected_descriptor());

  const std::string array = R"(["1.2.3", ")" + kFamily +
                            R"(", 4, 7, "linux", "x64", "agent/engine", )" + files_json() + "]";
  const auto positional = parse_runtime_descriptor_json(array);
  ASSERT_TRUE(positional.has_value()) << update_error_message(positional.error());
  EXPECT_EQ(*positional, expected_descriptor());

  // The array form can't leave the agent out without shifting the files, so null holds its place
  // as the seventh value.
  const std::string array_null =
      R"(["1.2.3", ")" + kFamily + R"(", 4, 7, "linux", "x64", null, )" + files_json() + "]";
  EXPECT_FALSE(parse_runtime_descriptor_json(array_null).value().baseline_agent.has_value());
}

TEST(DescriptorParsing, AbsentAndNullAgentBothMeanNone) {
  for (const std::string& agent : {std::string(), std::string("null")}) {
    const auto parsed = parse_runtime_descriptor_json(descriptor_json(agent));
    ASSERT_TRUE(parsed.has_value()) << update_error_message(parsed.error());
    EXPECT_FALSE(parsed->baseline_agent.has_value());
    // A descriptor with no agent is acceptable too: the checks on the agent's path and flag apply
    // only when one is named.
    EXPECT_TRUE(check_runtime_descriptor(*parsed).has_value());
  }
}

TEST(DescriptorParsing, RefusalsNameTheFaultAndWhereItIs) {
  struct Case {
    std::string name;
    std::string text;
    std::string fault;   // the reader's description
    std::string marker;  // the fault is reported where this first occurs; empty: at the last byte
  };
  const std::string base = descriptor_json();
  // Lets a case append members after the last one and then close the object itself.
  const std::string head = base.substr(0, base.size() - 1);  // without the closing brace
  // Changes only the first occurrence. `from` must be in the base text, since replace() throws
  // std::out_of_range when find() returns npos.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = base;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::string no_files = R"({"baseline_version": "1.2.3", "runtimeFamily": "f", )"
                               R"("hostProtocol": 1, "dataSchema": 1, "platform": "linux", )"
                               R"("architecture": "x64"})";
  // A marker has to pick out the right occurrence. For the repeated platform it includes the
  // closing brace, because the first platform member is followed by a comma and would otherwise
  // match. The two wrong lengths differ in place: too few values are reported at the closing
  // bracket, too many at the opening one.
  const std::vector<Case> cases = {
      {"extra member", head + R"(, "notes": "x"})",
       "unknown field `notes`, expected one of `baseline_version`, `runtimeFamily`, "
       "`hostProtocol`, `dataSchema`, `platform`, `architecture`, `baselineAgent`, "
       "`baseline_files`",
       "\"notes\""},
      {"platform twice", head + R"(, "platform": "linux"})", "duplicate field `platform`",
       "\"platform\": \"linux\"}"},
      {"no baseline_files", no_files, "missing field `baseline_files`", ""},
      {"fractional protocol", replaced("\"hostProtocol\": 4", "\"hostProtocol\": 1.5"),
       "invalid type: floating point `1.5`, expected u32", "1.5"},
      {"negative protocol", replaced("\"hostProtocol\": 4", "\"hostProtocol\": -1"),
       "invalid value: integer `-1`, expected u32", "-1"},
      {"quoted schema", replaced("\"dataSchema\": 7", "\"dataSchema\": \"7\""),
       "invalid type: string \"7\", expected u32", "\"7\""},
      {"second value", base + " {}", "trailing characters", " {}"},
      {"agent as number", replaced("\"baselineAgent\": \"agent/engine\"", "\"baselineAgent\": 5"),
       "invalid type: integer `5`, expected a string or null", "5,"},
      {"seven values", R"(["1.2.3", "f", 4, 7, "linux", "x64", null])",
       "invalid length 7, expected struct RuntimeDescriptor with 8 elements", ""},
      {"nine values", R"(["1.2.3", "f", 4, 7, "linux", "x64", null, {}, 1])",
       "invalid length 9, expected struct RuntimeDescriptor with 8 elements", "["},
      {"not a record", "\"text\"",
       "invalid type: string \"text\", expected struct RuntimeDescriptor", "\""},
      {"lone surrogate", replaced("\"linux\"", R"("\ud800")"),
       "lone leading surrogate in hex escape", "\\ud800"},
  };
  for (const Case& c : cases) {
    // Every case is one line, so the column is the byte offset plus one.
    std::size_t at = c.marker.empty() ? c.text.size() - 1 : c.text.find(c.marker);
    if (c.name == "second value") ++at;  // after the blank, at the second value
    ASSERT_NE(at, std::string::npos) << c.name;
    // Columns count from one. The text with seven values is 42 bytes long, so its last byte is at
    // offset 41 and the fault is expected at column 42.
    const std::string position = " at line 1 column " + std::to_string(at + 1);
    const auto parsed = parse_runtime_descriptor_json(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.name;
    EXPECT_EQ(parsed.error(),
              UpdateError::invalid_metadata("invalid trusted descriptor: " + c.fault + position))
        << c.name;
  }
}

TEST(DescriptorParsing, PositionsCountLines) {
  // On the third line, two blanks, the quoted name of 14 characters, a colon and a blank fill 18
  // columns, so `true` starts at column 19. The bad value is reported although other members are
  // missing as well.
  const std::string text = "{\n  \"baseline_version\": \"1.2.3\",\n  \"hostProtocol\": true\n}";
  EXPECT_EQ(parse_runtime_descriptor_json(text).error(),
            UpdateError::invalid_metadata("invalid trusted descriptor: invalid type: boolean "
                                          "`true`, expected u32 at line 3 column 19"));
}

TEST(DescriptorFile, SizeLimitIsFourMebibytes) {
  TempDir dir;
  const std::string text = descriptor_json();
  // Trailing blanks are legal JSON whitespace, so the padding brings the file to exactly the limit
  // without changing what it means. The text must be no longer than the limit, or the unsigned
  // subtraction would wrap.
  const std::string at_limit = text + std::string(kMaxDescriptorBytes - text.size(), ' ');
  write_file(dir / "exact.json", at_limit);
  const auto exact = read_runtime_descriptor(dir / "exact.json");
  ASSERT_TRUE(exact.has_value()) << update_error_message(exact.error());
  EXPECT_EQ(*exact, expected_descriptor());

  // One more blank is still valid JSON, so only the size can cause this refusal.
  write_file(dir / "over.json", at_limit + " ");
  EXPECT_EQ(read_runtime_descriptor(dir / "over.json").error(),
            UpdateError::invalid_metadata("file is not regular or exceeds byte limit"));
}

TEST(DescriptorFile, OnlyARegularFileIsRead) {
  TempDir dir;
  write_file(dir / "real.json", descriptor_json());
  // The link leads to a good descriptor, which the last line of this test reads directly, so the
  // refusal is due to the link and not to the content.
  fs::create_symlink(dir / "real.json", dir / "link.json");
  fs::create_directory(dir / "folder.json");
  // Nobody writes to this pipe. An ordinary blocking open for reading would wait for a writer and
  // hang the test, so the refusal must come without such a wait.
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  for (const char* name : {"link.json", "folder.json", "fifo.json"}) {
    EXPECT_EQ(read_runtime_descriptor(dir / name).error(),
              UpdateError::invalid_metadata("file is not regular or exceeds byte limit"))
        << name;
  }
  // A missing file is an I/O error carrying the system's text and number, not the metadata error
  // given for the wrong kind of file.
  const auto missing = read_runtime_descriptor(dir / "missing.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(update_error_message(missing.error()),
            "I/O error: No such file or directory (os error 2)");
  EXPECT_TRUE(read_runtime_descriptor(dir / "real.json").has_value());
}

TEST(DescriptorAcceptance, FirstFailingCheckWins) {
  struct Case {
    std::string name;
    // A plain function pointer, so the lambdas in the table can't capture anything.
    void (*change)(RuntimeDescriptor&);
    UpdateError error;
  };
  const UpdateError bad_digest = UpdateError::invalid_metadata("invalid SHA-256 value");
  const UpdateError bad_version =
      UpdateError::invalid_metadata("version must be strict numeric semver");
  // Cases with two faults fix the order of the checks: family, version, platform, file paths, then
  // agent. The platform comparison is case-sensitive, as "Linux" is refused.
  const std::vector<Case> cases = {
      {"upper-case family", [](RuntimeDescriptor& d) { d.runtime_family = std::string(64, 'C'); },
       bad_digest},
      {"family and version",
       [](RuntimeDescriptor& d) {
         d.runtime_family = "x";
         d.baseline_version = "1.2";
       },
       bad_digest},
      {"short version", [](RuntimeDescriptor& d) { d.baseline_version = "1.2"; }, bad_version},
      {"version before platform",
       [](RuntimeDescriptor& d) {
         // A pre-release suffix is refused just as a version with only two numbers is.
         d.baseline_version = "1.2.3-beta";
         d.platform = "windows";
       },
       bad_version},
      {"windows", [](RuntimeDescriptor& d) { d.platform = "windows"; },
       UpdateError::incompatible()},
      {"Linux", [](RuntimeDescriptor& d) { d.platform = "Linux"; }, UpdateError::incompatible()},
      {"arm64", [](RuntimeDescriptor& d) { d.architecture = "arm64"; },
       UpdateError::incompatible()},
      {"platform before files",
       [](RuntimeDescriptor& d) {
         d.platform = "windows";
         d.baseline_files.emplace("other/x", FileRecord{kDigest, 1, false});
       },
       UpdateError::incompatible()},
      {"unsafe file",
       [](RuntimeDescriptor& d) {
         // The path is refused for its top folder; agent/, frontend/, host/ and trust/ are the
         // ones accepted in these tests.
         d.baseline_files.emplace("other/x", FileRecord{kDigest, 1, false});
       },
       UpdateError::invalid_metadata("unsafe/colliding inventory path: other/x")},
      {"files before agent",
       [](RuntimeDescriptor& d) {
         d.baseline_files.emplace("other/x", FileRecord{kDigest, 1, false});
         // This agent would be refused by itself for lying outside agent/, so the path error shows
         // that the files are checked first.
         d.baseline_agent = "engine";
       },
       UpdateError::invalid_metadata("unsafe/colliding inventory path: other/x")},
      {"agent outside agent/", [](RuntimeDescriptor& d) { d.baseline_agent = "host/engine"; },
       UpdateError::invalid_metadata("baseline agent must be under agent/")},
      {"agent not listed", [](RuntimeDescriptor& d) { d.baseline_agent = "agent/other"; },
       UpdateError::invalid_metadata("baseline agent is absent from inventory")},
      {"agent not executable",
       [](RuntimeDescriptor& d) { d.baseline_files["agent/engine"].executable = false; },
       UpdateError::invalid_metadata("baseline agent is not marked executable")},
  };
  // The unchanged descriptor passes, so each refusal below comes from the change its case makes.
  EXPECT_TRUE(check_runtime_descriptor(expected_descriptor()).has_value());
  for (const Case& c : cases) {
    // A fresh copy for every case keeps one change from leaking into the next.
    RuntimeDescriptor descriptor = expected_descriptor();
    c.change(descriptor);
    const auto result = check_runtime_descriptor(descriptor);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
}

TEST(DescriptorAcceptance, HostAndTrustFilesAndExtensionlessAgentsPass) {
  RuntimeDescriptor descriptor = expected_descriptor();
  // Neither added file is marked executable, and both pass: the flag is demanded of the baseline
  // agent, not of other files.
  descriptor.baseline_files.emplace("host/launcher", FileRecord{kDigest, 1, false});
  descriptor.baseline_files.emplace("trust/update-public.pem", FileRecord{kDigest, 1, false});
  EXPECT_TRUE(check_runtime_descriptor(descriptor).has_value());
  // The accepted descriptor carries these same two values; a build with others would need
  // different expectations throughout these tests.
  EXPECT_EQ(kPlatform, "linux");
  EXPECT_EQ(kArchitecture, "x64");
}

}  // namespace
}  // namespace brackmoor::updates
