// Command job records: the strict reader by table, the stored form's member
// order and omissions, the id check, and the record files of a folder.
#include "files/jobs/job_record.h"

#include "common/os/tests/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace brackmoor::files {
namespace {

namespace fs = std::filesystem;
using common::os::testing::mode_of;
using common::os::testing::read_plain;
using common::os::testing::TempDir;
using common::os::testing::write_plain;

constexpr const char* kId = "0b6e5c3e-1a2b-4c3d-8e4f-5a6b7c8d9e0f";

/// The smallest readable record, with `extra` members added at its end.
std::string record_text(const std::string& extra = "") {
  return std::string(R"({"id":")") + kId +
         R"(","chatId":"c1","projectId":"p1","command":"ls","status":"running","output":"","startedAt":"2026-12-18T10:00:00.000Z")" +
         extra + "}";
}

TEST(JobRecordText, FullRecordInStoredOrderAndRunningOneWithoutItsOptionalMembers) {
  JobRecord record;
  record.id = kId;
  record.chat_id = "c1";
  record.project_id = "p1";
  record.command = "printf 'a\\nb'";
  record.started_at = "2026-12-18T10:00:00.000Z";
  EXPECT_EQ(job_record_text(record),
            std::string(R"({"id":")") + kId +
                R"(","chatId":"c1","projectId":"p1","command":"printf 'a\\nb'","status":"running","code":null,"output":"",)"
                R"("startedAt":"2026-12-18T10:00:00.000Z","timedOut":false,"cancelled":false,"outputTruncated":false,)"
                R"("outputLimit":64000,"outputBytes":0,"logBytes":0,"logTruncated":false})");

  record.status = JobStatus::TimedOut;
  record.signal = "SIGKILL";
  record.output = "é";
  record.finished_at = "2026-12-18T10:00:01.000Z";
  record.timed_out = true;
  record.error = "boom";
  record.diff_scan_limited = false;
  record.changed_files = std::vector<std::string>{"a.txt", "b/c.txt"};
  record.timeout_ms = 1000;
  const std::string text = job_record_text(record);
  EXPECT_EQ(text, std::string(R"({"id":")") + kId +
                      R"(","chatId":"c1","projectId":"p1","command":"printf 'a\\nb'","status":"timed-out","code":null,)"
                      R"("signal":"SIGKILL","output":"é","startedAt":"2026-12-18T10:00:00.000Z",)"
                      R"("finishedAt":"2026-12-18T10:00:01.000Z","timedOut":true,"cancelled":false,"error":"boom",)"
                      R"("diffScanLimited":false,"changedFiles":["a.txt","b/c.txt"],"outputTruncated":false,)"
                      R"("outputLimit":64000,"outputBytes":0,"logBytes":0,"logTruncated":false,"timeoutMs":1000})");
  EXPECT_EQ(parse_job_record(text), record);
}

struct ReaderCase {
  const char* name;
  std::string text;
  bool readable;
  friend void PrintTo(const ReaderCase& row, std::ostream* out) { *out << row.name; }
};

class JobRecordReader : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(JobRecordReader, AcceptsOrRefuses) { EXPECT_EQ(parse_job_record(GetParam().text).has_value(), GetParam().readable); }

INSTANTIATE_TEST_SUITE_P(
    Rows, JobRecordReader,
    ::testing::Values(
        ReaderCase{"minimal", record_text(), true},
        ReaderCase{"unknown_key_read_past", record_text(R"(,"later":{"deep":[1,{"x":null}]})"), true},
        ReaderCase{"nulls_for_optional_members",
                   record_text(R"(,"code":null,"signal":null,"finishedAt":null,"error":null,"diffScanLimited":null,)"
                               R"("changedFiles":null,"timeoutMs":null)"),
                   true},
        ReaderCase{"trailing_white_space", record_text() + " \n\r\t", true},
        ReaderCase{"code_at_both_ends", record_text(R"(,"code":-2147483648)"), true},
        ReaderCase{"largest_counter", record_text(R"(,"outputBytes":18446744073709551615)"), true},
        ReaderCase{"second_object", record_text() + "{}", false},
        ReaderCase{"array", "[1,2]", false},
        ReaderCase{"status_twice", record_text(R"(,"status":"failed")"), false},
        ReaderCase{"unknown_key_twice", record_text(R"(,"x":1,"x":2)"), false},
        ReaderCase{"status_capitalised", R"({"id":"x","chatId":"c","projectId":"p","command":"c","status":"Running","output":"","startedAt":"t"})", false},
        ReaderCase{"status_unknown", R"({"id":"x","chatId":"c","projectId":"p","command":"c","status":"done","output":"","startedAt":"t"})", false},
        ReaderCase{"no_started_at", R"({"id":"x","chatId":"c","projectId":"p","command":"c","status":"running","output":""})", false},
        ReaderCase{"no_output", R"({"id":"x","chatId":"c","projectId":"p","command":"c","status":"running","startedAt":"t"})", false},
        ReaderCase{"code_too_large", record_text(R"(,"code":3000000000)"), false},
        ReaderCase{"code_fraction", record_text(R"(,"code":1.0)"), false},
        ReaderCase{"negative_counter", record_text(R"(,"outputBytes":-1)"), false},
        ReaderCase{"counter_with_fraction", record_text(R"(,"logBytes":1.0)"), false},
        ReaderCase{"counter_with_exponent", record_text(R"(,"outputLimit":1e3)"), false},
        ReaderCase{"flag_null", record_text(R"(,"timedOut":null)"), false},
        ReaderCase{"text_as_number", R"({"id":1,"chatId":"c","projectId":"p","command":"c","status":"running","output":"","startedAt":"t"})", false},
        ReaderCase{"changed_file_not_text", record_text(R"(,"changedFiles":["a",2])"), false},
        ReaderCase{"not_json", "{", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JobRecordReader, MissingMembersTakeTheirDefaults) {
  auto record = parse_job_record(record_text());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->output_limit, 64'000u);
  EXPECT_EQ(record->output_bytes, 0u);
  EXPECT_FALSE(record->timed_out || record->cancelled || record->output_truncated || record->log_truncated);
  EXPECT_FALSE(record->code || record->signal || record->finished_at || record->error || record->changed_files ||
               record->diff_scan_limited || record->timeout_ms);
  // A key the writer does not know is gone when the record is written again.
  auto extra = parse_job_record(record_text(R"(,"later":true)"));
  ASSERT_TRUE(extra);
  EXPECT_EQ(job_record_text(*extra).find("later"), std::string::npos);
}

TEST(JobIds, CheckOnlyLengthAndCharacters) {
  EXPECT_TRUE(is_valid_job_id(kId));
  EXPECT_TRUE(is_valid_job_id(std::string(36, '-')));
  EXPECT_FALSE(is_valid_job_id("0B6E5C3E-1A2B-4C3D-8E4F-5A6B7C8D9E0F"));
  EXPECT_FALSE(is_valid_job_id(std::string(kId).substr(1)));
  EXPECT_FALSE(is_valid_job_id(std::string(kId) + "a"));
  EXPECT_FALSE(is_valid_job_id("0b6e5c3e-1a2b-4c3d-8e4f-5a6b7c8d9e0g"));
  EXPECT_FALSE(is_valid_job_id(""));
}

class JobRecordFiles : public ::testing::Test {
 protected:
  fs::path file() const { return scratch.path() / (std::string(kId) + ".json"); }
  TempDir scratch;
};

TEST_F(JobRecordFiles, WrittenPrivatelyAndReadBack) {
  JobRecord record = *parse_job_record(record_text());
  ASSERT_TRUE(write_job_record(scratch.path(), record));
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(read_plain(file()), job_record_text(record));
  EXPECT_EQ(read_job_record(scratch.path(), kId), record);
  // Only the record is left: the temporary file was renamed over it.
  EXPECT_EQ(std::distance(fs::directory_iterator(scratch.path()), fs::directory_iterator()), 1);
}

TEST_F(JobRecordFiles, RefusesWhatIsNoRecordFile) {
  const FileError invalid{kInvalidCommandRecordText, FileErrorKind::StoredDataDamaged};
  EXPECT_EQ(read_job_record(scratch.path(), kId), std::unexpected(FileError{kNotFoundText, FileErrorKind::NotFound}));

  write_plain(scratch / "target.json", record_text());
  fs::create_symlink(scratch / "target.json", file());
  EXPECT_EQ(read_job_record(scratch.path(), kId), std::unexpected(invalid));
  fs::remove(file());

  fs::create_directory(file());
  EXPECT_EQ(read_job_record(scratch.path(), kId), std::unexpected(invalid));
  fs::remove(file());

  // Exactly 4 MiB is read; one byte more is refused before it is read.
  std::string text = record_text();
  text.append(kJobRecordSizeLimit - text.size(), ' ');
  write_plain(file(), text);
  EXPECT_TRUE(read_job_record(scratch.path(), kId));
  write_plain(file(), text + " ");
  EXPECT_EQ(read_job_record(scratch.path(), kId), std::unexpected(invalid));

  write_plain(file(), record_text(R"(,"status":"running")"));
  EXPECT_EQ(read_job_record(scratch.path(), kId), std::unexpected(invalid));
}

TEST_F(JobRecordFiles, ListingTakesOnlyReadableRecordsUnderValidIds) {
  write_plain(file(), record_text());
  write_plain(scratch / "0B6E5C3E-1A2B-4C3D-8E4F-5A6B7C8D9E0F.json", record_text());
  write_plain(scratch / (std::string(kId) + ".json.1234.tmp"), record_text());
  write_plain(scratch / "11111111-1111-4111-8111-111111111111.json", "{}");
  write_plain(scratch / "22222222-2222-4222-8222-222222222222.log", "");
  auto stored = load_job_records(scratch.path());
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].id, kId);
  EXPECT_TRUE(load_job_records(scratch / "missing").empty());
}

}  // namespace
}  // namespace brackmoor::files
