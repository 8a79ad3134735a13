/*
 * Tests how the small JSON pointer files are read, parsed and written. The read tests cover size,
 * kind of file and changes made between two steps of one read. The parse tests pass text straight
 * to the parsers, without a file. The write tests check exact bytes, mode 0600, replacement of an
 * older file and cleanup after a failed write. Refusals are mostly compared by their user text, so
 * rewording a message breaks these tests.
 */
#include "updates/pointer_files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <vector>

#include "release_tool.h"
#include "test_support.h"

namespace brackmoor::updates {
namespace {

namespace fs = std::filesystem;
using testing::kDigest;
using testing::TempDir;

// One text covers both an oversized file and a path that is not a regular file, so the tests tell
// these apart by their setup, not by the message.
const std::string kInvalidPointer = "invalid update metadata: invalid pointer file";

// Fields not set here keep their defaults. The signature is just the word sig, so these tests show
// that a manifest is stored and read back whole, not that a signature is checked.
SignedManifest tiny_manifest() {
  SignedManifest signed_manifest;
  Manifest& m = signed_manifest.payload;
  m.schema = 2;
  m.kind = "brackmoor-native-update";
  m.version = "1.2.3";
  m.runtime_family = kDigest;
  m.platform = "linux";
  m.architecture = "x64";
  signed_manifest.signature = "sig";
  return signed_manifest;
}

std::string message_of(const UpdateError& error) { return update_error_message(error); }

// A directory iterator gives no fixed order, so the names are sorted before a test compares them
// with a list. Only one level is listed, and links count under their own names.
std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PointerFileRead, SizeKindAndPresence) {
  TempDir dir;
  // This text is 19 bytes long. Padding it with 2,097,133 spaces gives exactly 2,097,152 bytes,
  // and because trailing spaces are legal JSON whitespace the content stays valid at either size.
  const std::string pending = "{\"version\":\"1.2.3\"}";
  // Exactly 2 MiB is read (then judged by content); one byte more is refused unopened.
  testing::write_file(dir / "at-limit.json", pending + std::string(2'097'152 - pending.size(), ' '));
  testing::write_file(dir / "past-limit.json", pending + std::string(2'097'153 - pending.size(), ' '));
  auto at_limit = read_pending_pointer(dir / "at-limit.json");
  ASSERT_TRUE(at_limit) << message_of(at_limit.error());
  EXPECT_EQ(**at_limit, PendingPointer{"1.2.3"});
  auto past_limit = read_pending_pointer(dir / "past-limit.json");
  ASSERT_FALSE(past_limit);
  EXPECT_EQ(message_of(past_limit.error()), kInvalidPointer);

  auto absent = read_pointer_if_present(dir / "active.json");
  ASSERT_TRUE(absent);
  // Absence is a success with nothing inside: the outer result holds, the inner value is empty.
  // read_trial_pointer below turns the same absence into an ENOENT error, so callers must pick the
  // function by whether the file has to be there.
  EXPECT_FALSE(*absent);
  auto must_exist = read_trial_pointer(dir / "trial.json");
  ASSERT_FALSE(must_exist);
  EXPECT_EQ(must_exist.error(), UpdateError::io_errno(ENOENT));

  // The first link leads to a file that reads well under its own name, so its refusal can only
  // come from being a link. The dangling one must not pass for an absent file, which would count
  // as success.
  fs::create_directory(dir / "folder.json");
  fs::create_symlink(dir / "at-limit.json", dir / "link.json");
  fs::create_symlink(dir / "nowhere", dir / "dangling.json");
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);  // never opened, so never blocks
  for (const char* name : {"folder.json", "link.json", "dangling.json", "fifo.json"}) {
    SCOPED_TRACE(name);
    auto read = read_pointer_if_present(dir / name);
    ASSERT_FALSE(read);
    EXPECT_EQ(message_of(read.error()), kInvalidPointer);
  }

  // A regular file stands where a folder is needed. This has to be an error naming that ancestor,
  // not the empty success given for a file that is merely absent.
  testing::write_file(dir / "file", "");
  auto under_file = read_pointer_if_present(dir / "file/active.json");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(message_of(under_file.error()),
            "invalid update metadata: metadata ancestor is not a real directory: " +
                (dir / "file").string());
}

// A file changed between the looks is refused, never read as a mixture.
TEST(PointerFileRead, AFileChangedMidReadIsRefused) {
  TempDir dir;
  const fs::path path = dir / "pending.json";
  const std::string text = "{\"version\":\"1.2.3\"}";
  struct Case {
    const char* name;
    detail::PointerReadStep step;
    // A plain function pointer, so the lambdas below can capture nothing and get the path as their
    // argument.
    void (*change)(const fs::path&);
    std::string message;
  };
  const std::vector<Case> cases{
      {"grown before opening", detail::PointerReadStep::AfterFirstLook,
       [](const fs::path& p) { testing::write_file(p, "{\"version\":\"1.2.3\"}  "); },
       "invalid update metadata: pointer changed while opening"},
      {"swapped for a link", detail::PointerReadStep::AfterFirstLook,
       [](const fs::path& p) {
         // The link leads to the very same file with the same bytes, so a check that followed
         // links would see no difference.
         fs::rename(p, p.string() + ".old");
         fs::create_symlink(p.string() + ".old", p);
       },
       "invalid update metadata: pointer changed while opening"},
      {"swapped for a FIFO", detail::PointerReadStep::AfterFirstLook,
       [](const fs::path& p) {
         // Opening a FIFO for reading in blocking mode waits for a writer, and none comes here, so
         // such an open would hang the test instead of failing it.
         fs::remove(p);
         ::mkfifo(p.c_str(), 0600);
       },
       "invalid update metadata: pointer changed while opening"},
      {"swapped for a folder", detail::PointerReadStep::AfterFirstLook,
       [](const fs::path& p) {
         fs::remove(p);
         fs::create_directory(p);
       },
       "invalid update metadata: pointer changed while opening"},
      {"grown while read", detail::PointerReadStep::AfterOpenCheck,
       [](const fs::path& p) { testing::write_file(p, "{\"version\":\"1.2.3\"}\n\n"); },
       "invalid update metadata: pointer changed while reading"},
      {"shrunk while read", detail::PointerReadStep::AfterOpenCheck,
       [](const fs::path& p) { fs::resize_file(p, 3); },
       "invalid update metadata: pointer changed while reading"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case may have left a link, a FIFO or a folder at this path, and the link case
    // also leaves the .old file. remove_all handles each of these and does not follow links.
    fs::remove_all(path);
    fs::remove_all(path.string() + ".old");
    testing::write_file(path, text);
    // The reader calls back from inside its own run, so the change lands exactly between two steps
    // without threads or timing.
    auto read = detail::read_pointer_file_observed(path, [&](detail::PointerReadStep step) {
      if (step == c.step) c.change(path);
    });
    ASSERT_FALSE(read);
    EXPECT_EQ(message_of(read.error()), c.message);
  }
}

TEST(PointerFileParse, AcceptedAndRefusedShapes) {
  // Parsing judges shape, not meaning: the kind k and the signature s pass here although they are
  // only placeholders.
  const std::string manifest =
      "{\"payload\":{\"schema\":2,\"kind\":\"k\",\"version\":\"1.2.3\",\"runtimeFamily\":\"f\","
      "\"hostProtocol\":1,\"dataSchema\":1,\"platform\":\"linux\",\"architecture\":\"x64\","
      "\"payload\":[[],[],[]],\"files\":{}},\"signature\":\"s\"}";
  // Holds the fields common to the trial rows, without a leading comma or a closing brace, so each
  // row must add both.
  const std::string trial_tail = "\"backup\":\"1.2.3-b\",\"boot_id\":\"id\",\"manifest\":" + manifest;
  struct Case {
    std::string text;
    bool trial;   // a TrialPointer, else a Pointer
    std::string refusal;  // empty: accepted
  };
  // Object keys may come in any order, while the array form needs exactly version, directory and
  // manifest in that order. A repeated key is refused even with equal values. started_unix takes 0
  // up to 18446744073709551615, the largest unsigned 64-bit number, but not 1e3, although that
  // equals 1000.
  const std::vector<Case> cases{
      {"{\"manifest\":" + manifest + ",\"directory\":\"1.2.3-x\",\"version\":\"1.2.3\"} \t\r\n",
       false, ""},
      {"[\"1.2.3\",\"1.2.3-x\"," + manifest + "]", false, ""},
      {"[\"1.2.3\",\"1.2.3-x\"]", false, "invalid length 2"},
      {"[\"1.2.3\",\"1.2.3-x\"," + manifest + ",1]", false, "invalid length 4"},
      {"{\"version\":\"1.2.3\",\"directory\":\"d\",\"manifest\":" + manifest + ",\"extra\":1}",
       false, "unknown field `extra`"},
      {"{\"version\":\"1.2.3\",\"version\":\"1.2.3\"}", false, "duplicate field `version`"},
      {"{\"version\":null,\"directory\":\"d\",\"manifest\":" + manifest + "}", false,
       "invalid type: null, expected a string"},
      {"{\"version\":\"1.2.3\",\"directory\":\"d\",\"manifest\":" + manifest + "} {}", false,
       "trailing characters"},
      {"", false, "EOF while parsing a value"},
      {"\xEF\xBB\xBF{}", false, "at line 1 column 1"},
      {"{\"version\":\"1.2.3\",\"directory\":\"d\",\"started_unix\":18446744073709551615," + trial_tail +
           "}",
       true, ""},
      {"{\"version\":\"1.2.3\",\"directory\":\"d\",\"previous\":null,\"started_unix\":0," +
           trial_tail + "}",
       true, ""},
      {"{\"version\":\"1.2.3\",\"directory\":\"d\",\"started_unix\":-1," + trial_tail + "}", true,
       "integer `-1`"},
      {"{\"version\":\"1.2.3\",\"directory\":\"d\",\"started_unix\":1.5," + trial_tail + "}", true,
       "floating point `1.5`"},
      {"{\"version\":\"1.2.3\",\"directory\":\"d\",\"started_unix\":1e3," + trial_tail + "}", true,
       "floating point `1e3`"},
      {"{\"version\":\"1.2.3\",\"directory\":\"d\",\"started_unix\":1,\"previous\":[\"1.0.0\",\"1.0.0-y\"," +
           manifest + "]," + trial_tail + "}",
       true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 120));
    // Starts out as success, so only a failed parse has to write to it. This brings the two
    // pointer types down to one outcome for the checks below.
    std::expected<void, UpdateError> outcome;
    if (c.trial) {
      auto trial = parse_trial_pointer(c.text);
      if (!trial) outcome = std::unexpected(trial.error());
    } else {
      auto pointer = parse_pointer(c.text);
      if (!pointer) outcome = std::unexpected(pointer.error());
    }
    if (c.refusal.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // success, where it would be undefined.
      EXPECT_TRUE(outcome) << message_of(outcome.error());
      continue;
    }
    ASSERT_FALSE(outcome);
    const std::string text = message_of(outcome.error());
    EXPECT_TRUE(text.starts_with("invalid update metadata: ")) << text;
    // A row holds just a fragment of the message; the fixed prefix and the position are checked
    // separately for each refusal.
    EXPECT_NE(text.find(c.refusal), std::string::npos) << text;
    EXPECT_NE(text.find(" at line "), std::string::npos) << text;
  }
  auto trial = parse_trial_pointer("{\"version\":\"1.2.3\",\"directory\":\"d\",\"started_unix\":7," +
                                   trial_tail + "}");
  ASSERT_TRUE(trial);
  EXPECT_FALSE(trial->previous);
  EXPECT_EQ(trial->started_unix, 7U);
}

TEST(PointerFileWrite, WritesThePrettyFormPrivatelyAndReadsItBack) {
  TempDir dir;
  TrialPointer trial;
  trial.version = "1.2.3";
  trial.directory = "1.2.3-d";
  trial.backup = "1.2.3-b";
  trial.boot_id = "tab\there \x01 \x1f quote\" back\\ /";
  // A number routed through a double would come back rounded to 18446744073709551616, so this
  // value shows that all digits survive.
  trial.started_unix = 18'446'744'073'709'551'615ULL;
  trial.manifest = tiny_manifest();
  const fs::path path = dir / "trial.json";
  ASSERT_TRUE(write_trial_pointer(path, trial));

  const std::string text = testing::read_file(path);
  EXPECT_TRUE(text.starts_with("{\n  \"version\": \"1.2.3\",\n  \"directory\": \"1.2.3-d\",\n"
                               "  \"previous\": null,\n  \"backup\": \"1.2.3-b\",\n"
                               "  \"boot_id\": \"tab\\there \\u0001 \\u001f quote\\\" back\\\\ /\",\n"
                               "  \"started_unix\": 18446744073709551615,\n  \"manifest\": {\n"
                               "    \"payload\": {\n      \"schema\": 2,\n"))
      << text;
  EXPECT_TRUE(text.ends_with("\n    },\n    \"signature\": \"sig\"\n  }\n}\n")) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask keeps the permission, set-id and sticky bits and drops the file type, which st_mode
  // also carries.
  EXPECT_EQ(st.st_mode & 07777, 0600U);
  auto back = read_trial_pointer(path);
  ASSERT_TRUE(back) << message_of(back.error());
  EXPECT_EQ(*back, trial);

  // Replacing: the whole file changes, and no temporary file stays behind.
  trial.previous = Pointer{"1.0.0", "1.0.0-p", tiny_manifest()};
  ASSERT_TRUE(write_trial_pointer(path, trial));
  auto replaced = read_trial_pointer(path);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(*replaced, trial);
  // The whole list is compared, so a leftover under any name fails the test.
  EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"trial.json"});

  ASSERT_TRUE(write_metadata_file(dir / "pending.json", pending_pointer_value({"2.0.0"})));
  EXPECT_EQ(testing::read_file(dir / "pending.json"), "{\n  \"version\": \"2.0.0\"\n}\n");
}

TEST(PointerFileWrite, RefusesUnsafeTargetsAndCleansUpAFailedWrite) {
  TempDir dir;
  fs::create_directory(dir / "active.json");
  // The link's target does not exist, so a write that followed the link would create
  // elsewhere.json, which is looked for below.
  fs::create_symlink(dir / "elsewhere.json", dir / "pending.json");
  for (const char* name : {"active.json", "pending.json"}) {
    auto written = write_pointer_file(dir / name, pending_pointer_value({"1.0.0"}));
    ASSERT_FALSE(written);
    EXPECT_EQ(message_of(written.error()), "invalid update metadata: unsafe metadata destination");
  }
  EXPECT_FALSE(fs::exists(dir / "elsewhere.json"));
  EXPECT_TRUE(fs::is_empty(dir / "active.json"));

  // A write cut short by the file-size limit leaves the old file and no
  // temporary file beside it.
  const fs::path target = dir / "trial.json";
  testing::write_file(target, "old");
  // A file-size limit holds for the whole process, so it is set in a child and the test runner
  // keeps its own.
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Sixteen bytes are used up by the opening brace, the newline and the text up to the quote
    // that opens the version value. Past the limit SIGXFSZ would by default kill the child; with
    // the signal ignored, write fails with EFBIG and the writer gets to clean up.
    const rlimit limit{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    TrialPointer trial;
    trial.manifest = tiny_manifest();
    // The child reports through its exit code, 0 only for an Io error. It leaves by _exit, so
    // destructors and exit handlers copied from the parent do not run twice.
    auto written = write_trial_pointer(target, trial);
    ::_exit(!written && written.error().kind() == UpdateErrorKind::Io ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit code means something only if the child ended by itself, so WIFEXITED is asked first;
  // a child killed by a signal fails here.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(testing::read_file(target), "old");
  EXPECT_EQ(folder_names(dir.path()),
            (std::vector<std::string>{"active.json", "pending.json", "trial.json"}));
}

}  // namespace
}  // namespace brackmoor::updates
