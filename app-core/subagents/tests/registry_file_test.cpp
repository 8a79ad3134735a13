// The registry file as the service reads it at start: its bounds, its
// document rules, the job objects and their identifiers, and what a read
// does to jobs cut off by the last close.
#include "app-core/store/tests/support/store_test_support.h"
#include "app-core/subagents/job_record.h"
#include "app-core/subagents/subagent_host.h"
#include "common/json/json.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

namespace brackmoor::core {
namespace {

namespace json = common::json;
using testing::DataFolder;
namespace fs = std::filesystem;

// Builds a job with every key present, so a case can drop or change one and leave the rest sound.
// The chat id follows the id ("job-1" gives "child-job-1"). A null finishedAt comes with "running"
// alone; "stopping" gets a finish time like a completed job unless the test sets another.
bj::object job_object(std::string id = "job-1", std::string status = "completed") {
  return bj::object{{"id", id},
                    {"parentChatId", "parent"},
                    {"projectId", "project"},
                    {"chatId", "child-" + id},
                    {"name", "Scout"},
                    {"status", status},
                    {"startedAt", "2026-01-01T00:00:00.000Z"},
                    {"finishedAt", status == "running" ? bj::value(nullptr) : bj::value("2026-01-01T00:01:00.000Z")},
                    {"result", nullptr},
                    {"resultTruncated", false},
                    {"resultCharacters", 0},
                    {"error", nullptr},
                    {"mode", "subagent"},
                    {"role", nullptr},
                    {"providerId", nullptr},
                    {"providerName", nullptr},
                    {"modelId", nullptr},
                    {"modelName", nullptr},
                    {"effort", ""},
                    {"assignment", nullptr},
                    {"details", nullptr}};
}

// The version is a JSON value, so a case can pass a wrong one; with no jobs the text is
// {"version":1,"jobs":[]}, 23 bytes long.
std::string document_of(const bj::array& jobs, bj::value version = 1) {
  return json::to_string(bj::object{{"version", version}, {"jobs", jobs}});
}

class RegistryFileTest : public ::testing::Test {
 protected:
  // Replaces the registry in the fixture's one folder and opens a new service on it, so the cases
  // of a table can run one after another without sharing a job table.
  Result<std::shared_ptr<SubagentHost>> read(const std::string& text) {
    folder.write(kSubagentRegistryFile, text);
    return read_subagent_store(
        SubagentStoreArgs{.data_dir = folder.path(), .limits = SubagentLimits{.max_concurrent = 2, .enabled = true}});
  }
  /// The read's error text, or "read" when it succeeded.
  std::string outcome(const std::string& text) {
    auto host = read(text);
    return host ? std::string("read") : host.error().text();
  }

  DataFolder folder;
};

TEST_F(RegistryFileTest, TheDocumentMustBeVersionOneWithAtMost208JobsAndAtMost32MillionBytes) {
  const std::string invalid = "Cannot read subagent registry: Invalid subagent registry.";
  // Holds job-0 to job-208, one job above kRegistryJobLimit; dropping the last gives the 208 that
  // must still be read. The ids differ, so the count is what separates the two cases.
  bj::array many;
  for (int i = 0; i < 209; ++i) many.push_back(job_object("job-" + std::to_string(i)));
  bj::array exactly(many.begin(), many.end() - 1);
  // Padded with spaces after the document up to the byte count asked for.
  auto padded = [](std::size_t bytes) {
    // The empty document takes 23 bytes, so 32,000,000 asks for 31,999,977 spaces. JSON allows
    // whitespace after the document, which leaves the size as the sole reason for a refusal. The
    // byte count must not be below the document's own size, or the unsigned subtraction wraps.
    std::string text = document_of({});
    text.append(bytes - text.size(), ' ');
    return text;
  };
  // Version 1.0 equals 1 as a number but is refused, so the version has to be written as an
  // integer. Too many bytes has a message of its own, while too many jobs shares the one for a
  // malformed document.
  const struct {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"version 2", document_of({}, 2), invalid},
      {"version 1.0", R"({"version":1.0,"jobs":[]})", invalid},
      {"no version", R"({"jobs":[]})", invalid},
      {"jobs not a list", R"({"version":1,"jobs":{}})", invalid},
      {"not an object", "[]", invalid},
      {"209 jobs", document_of(many), invalid},
      {"208 jobs", document_of(exactly), "read"},
      {"32,000,000 bytes", padded(32000000), "read"},
      {"32,000,001 bytes", padded(32000001),
       "Cannot read subagent registry: Subagent registry exceeds its size limit."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.text), c.expected);
    EXPECT_EQ(folder.read(kSubagentRegistryFile), c.text) << "the read never rewrites the file";
  }
}

TEST_F(RegistryFileTest, AJobObjectIsReadByItsKeysAndRefusedWhole) {
  // Starts from a fresh sound job on each call and changes a single key, so the error text can be
  // traced to that key.
  auto with = [](const char* key, bj::value value) {
    bj::object job = job_object();
    job[key] = std::move(value);
    return document_of({job});
  };
  auto without = [](const char* key) {
    bj::object job = job_object();
    job.erase(key);
    return document_of({job});
  };
  const std::string prefix = "Cannot read subagent registry: ";
  // In the repeated key case the second "id" covers columns 32 to 35 of the single line, so the
  // error points at the closing quote of the repeated key, before its value is read.
  const struct {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"no name", without("name"), prefix + "missing field `name`"},
      {"no resultCharacters", without("resultCharacters"), prefix + "missing field `resultCharacters`"},
      {"a negative count", with("resultCharacters", -1),
       prefix + "invalid type for field `resultCharacters`: expected an unsigned integer"},
      {"a fractional assignment", with("assignment", 1.5),
       prefix + "invalid type for field `assignment`: expected an unsigned integer"},
      {"a numeric status", with("status", 3), prefix + "invalid type for field `status`: expected a string"},
      {"a key given twice",
       R"({"version":1,"jobs":[{"id":"a","id":"b","parentChatId":"p","projectId":"q","chatId":"c","name":"n",)"
       R"("status":"completed","startedAt":"t","resultTruncated":false,"resultCharacters":0}]})",
       prefix + "duplicate field `id` at line 1 column 35"},
      {"no mode, effort or optional keys", without("mode"), "read"},
      {"unknown keys", with("extraKey", "dropped"), "read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.text), c.expected);
  }
}

TEST_F(RegistryFileTest, IdentifiersHaveOneTo200CharactersAndNoControls) {
  const std::string label_text = " must be a nonempty identifier under 200 characters.";
  // The two-byte case is 400 bytes long and still read, so the limit counts characters, not bytes.
  // 0x7f lies above the printable range, apart from the low controls such as tab, and is refused
  // like them. Spaces at either end are no reason to refuse.
  const struct {
    const char* key;
    std::string value;
    std::string expected;
  } cases[] = {
      {"id", std::string(200, 'a'), "read"},
      {"id", std::string(201, 'a'), "Subagent ID" + label_text},
      {"parentChatId", "", "Parent chat ID" + label_text},
      {"projectId", "a\tb", "Project ID" + label_text},
      {"chatId", "a\x7f", "Child chat ID" + label_text},
      {"chatId", "  spaces count  ", "read"},
      // 200 characters of two bytes each.
      {"id", [] {
         std::string text;
         for (int i = 0; i < 200; ++i) text += "\u00e9";
         return text;
       }(),
       "read"},
  };
  for (const auto& c : cases) {
    // Several cases share a key, so the byte length is added to tell them apart; printing the
    // value would put control characters into the output.
    SCOPED_TRACE(c.key + std::string(" ") + std::to_string(c.value.size()));
    bj::object job = job_object();
    job[c.key] = c.value;
    const std::string got = outcome(document_of({job}));
    EXPECT_EQ(got, c.expected == "read" ? "read" : "Cannot read subagent registry: " + c.expected);
  }
}

TEST_F(RegistryFileTest, JobsCutOffReadInterruptedAndStoredTextsAreBoundedAgain) {
  bj::object running = job_object("job-1", "running");
  bj::object stopping = job_object("job-2", "stopping");
  // A finish time well in the past, so that the later check can tell a newly set time from the
  // stored one.
  stopping["finishedAt"] = "2020-01-01T00:00:00.000Z";
  bj::object completed = job_object("job-3", "completed");
  // The 20,000 characters come back as 16,000, yet the flag and the count are kept as stored: they
  // are not worked out anew from the cut.
  completed["result"] = std::string(20000, 'r');
  completed["resultTruncated"] = false;
  completed["resultCharacters"] = 20000;
  // Details that are too large are not shortened but replaced whole by {"clipped":true}.
  completed["details"] = bj::object{{"blob", std::string(40000, 'd')}};
  // Both keys may be missing; they then read as "subagent" and an empty effort.
  completed.erase("mode");
  completed.erase("effort");
  auto host = read(document_of({running, stopping, completed}));
  ASSERT_TRUE(host) << host.error().text();
  const auto jobs = (*host)->list_subagent_jobs("parent");
  ASSERT_EQ(jobs.size(), 3U);
  // The listing does not keep the file's order: the completed job stands last in the file and
  // first here. The two cut-off jobs are checked alike, so their order between themselves is left
  // open.
  for (const auto& job : {jobs[1], jobs[2]}) {
    EXPECT_EQ(job.status, "interrupted");
    EXPECT_EQ(job.error, kInterruptedAtStartText);
    ASSERT_TRUE(job.finished_at);
    // ISO timestamps sort as text in time order, so a plain string comparison is enough. It rules
    // out the 2020 time stored for job-2.
    EXPECT_GT(*job.finished_at, "2026-01-01");
  }
  const SubagentJobSnapshot& done = jobs[0];
  EXPECT_EQ(done.finished_at, "2026-01-01T00:01:00.000Z");
  EXPECT_EQ(done.result->size(), 16000U);
  EXPECT_FALSE(done.result_truncated) << "the stored flag stays as it was";
  EXPECT_EQ(done.result_characters, 20000U);
  EXPECT_EQ(json::to_string(*done.details), R"({"clipped":true})");
  EXPECT_EQ((std::pair{done.mode, done.effort}), (std::pair{std::string("subagent"), std::string()}));
  // Interrupted jobs no longer count as active, although the file still had them as running and
  // stopping.
  EXPECT_EQ((*host)->count_active_subagents(std::nullopt), 0U);
}

TEST_F(RegistryFileTest, WithoutAFileTheTableStartsEmptyAndNothingIsWritten) {
  // Neither "nested" nor "data" exists yet; the read makes both folders but leaves the registry
  // file out.
  auto host = read_subagent_store(SubagentStoreArgs{.data_dir = folder.path() / "nested" / "data",
                                                    .limits = SubagentLimits{.max_concurrent = 2, .enabled = true}});
  ASSERT_TRUE(host);
  EXPECT_TRUE((*host)->list_subagent_jobs("parent").empty());
  EXPECT_TRUE(fs::is_directory(folder.path() / "nested" / "data"));
  EXPECT_FALSE(fs::exists(folder.path() / "nested" / "data" / kSubagentRegistryFile));
  EXPECT_EQ((*host)->encode_subagent_registry(), R"({"version":1,"jobs":[]})");
}

// Opened without following a link and without blocking: whatever stands in
// the registry's place that is no regular file stops the read at once and
// stays where it is.
TEST_F(RegistryFileTest, AnythingButARegularFileIsRefusedWithoutWaiting) {
  const fs::path path = folder / kSubagentRegistryFile;
  // A valid registry under another name: the link to it must be refused for being a link, not for
  // what it points to. The last check makes sure the target was left untouched.
  folder.write("elsewhere.json", document_of({}));
  // A plain blocking open of a FIFO that has no writer would hang, and /dev/zero never comes to an
  // end, so a read that followed either would not return.
  const struct {
    const char* name;
    std::function<void()> make;
    fs::file_type kind;
  } cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, fs::file_type::fifo},
      {"a folder", [&] { fs::create_directory(path); }, fs::file_type::directory},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", path); }, fs::file_type::symlink},
      {"a link to a sound registry", [&] { fs::create_symlink(folder / "elsewhere.json", path); },
       fs::file_type::symlink},
      {"a dangling link", [&] { fs::create_symlink(folder / "missing.json", path); }, fs::file_type::symlink},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes a link itself and not its target, so elsewhere.json survives from case to case.
    fs::remove_all(path);
    c.make();
    auto host = read_subagent_store(
        SubagentStoreArgs{.data_dir = folder.path(), .limits = SubagentLimits{.max_concurrent = 2, .enabled = true}});
    ASSERT_FALSE(host);
    EXPECT_EQ(host.error().kind(), common::CoreErrorKind::Storage);
    EXPECT_EQ(host.error().text(), "Cannot read subagent registry: Subagent registry is not a regular file.");
    // symlink_status looks at the entry without following it; status would report the target's
    // type, or not found for the dangling link.
    EXPECT_EQ(fs::symlink_status(path).type(), c.kind);
  }
  EXPECT_EQ(folder.read("elsewhere.json"), document_of({}));
}

TEST(PruningTest, TheOldestFinishedJobsLeaveBeyond200AndActiveOnesNever) {
  // With 200 finished jobs beside them, one extra pushes out one job and two push out two. In the
  // last case "old" goes first, then the jobs of 2026 tie and the smallest id, job-1000, leaves,
  // while "new" stays. The expected ids are in order of leaving.
  const struct {
    const char* name;
    std::vector<std::pair<std::optional<std::string>, std::string>> extra;  // finishedAt, id of the 201st+ jobs
    std::vector<std::string> gone;
  } cases[] = {
      {"the smallest finishedAt", {{"2000-01-01", "z"}}, {"z"}},
      {"a job without finishedAt first", {{std::nullopt, "z"}, {"2000-01-01", "y"}}, {"z", "y"}},
      {"equal times by id", {{"2000-01-01", "b"}, {"2000-01-01", "a"}}, {"a", "b"}},
      {"a newer job stays", {{"2030-01-01", "new"}, {"2000-01-01", "old"}}, {"old", "job-1000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SubagentJobSnapshot> jobs;
    for (int i = 0; i < 200; ++i) {
      // Counting from 1000 gives every id four digits, so text order matches number order; with
      // plain numbers "job-10" would sort before "job-9".
      jobs.push_back(SubagentJobSnapshot{.id = "job-" + std::to_string(1000 + i), .status = "completed",
                                         .finished_at = "2026-01-01T00:00:00.000Z"});
    }
    // Neither of these has a finish time, which would put a finished job first in line to leave.
    // Their absence from the result shows that the status is looked at before the time.
    jobs.push_back(SubagentJobSnapshot{.id = "active", .status = "running"});
    jobs.push_back(SubagentJobSnapshot{.id = "stopping", .status = "stopping"});
    for (const auto& [at, id] : c.extra) jobs.push_back(SubagentJobSnapshot{.id = id, .status = "failed", .finished_at = at});
    // The pointers are taken once the vector is complete, since a later push_back could move the
    // jobs and leave them dangling.
    std::vector<const SubagentJobSnapshot*> table;
    for (const auto& job : jobs) table.push_back(&job);
    std::vector<std::string> gone = jobs_to_prune(table);
    // 200 finished jobs and the extras: as many leave as there are extras.
    EXPECT_EQ(gone, c.gone);
  }
}

}  // namespace
}  // namespace brackmoor::core
