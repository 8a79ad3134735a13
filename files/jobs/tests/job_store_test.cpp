// The command-job store at start-up: the private folder, interrupted
// records, temporary files and pruning; and records that survive a writer
// killed in the middle of a save.
#include "files/jobs/command_job.h"
#include "files/jobs/job_manager.h"

#include "common/async/runtime.h"
#include "common/os/tests/temp_dir.h"

#include <signal.h>
#include <sys/wait.h>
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

/// The id of the n-th test record.
std::string job_id(int n) {
  char id[37];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
  return id;
}

/// A stored record whose "startedAt" orders it by n.
JobRecord stored_record(int n, JobStatus status) {
  JobRecord record;
  record.id = job_id(n);
  record.chat_id = "c1";
  record.project_id = "p1";
  record.command = "true";
  record.status = status;
  const auto two_digits = [](int value) { return std::string(value < 10 ? "0" : "") + std::to_string(value); };
  record.started_at = "2026-12-18T10:" + two_digits(n / 60) + ":" + two_digits(n % 60) + ".000Z";
  if (status != JobStatus::Running) record.finished_at = record.started_at;
  return record;
}

class JobStore : public ::testing::Test {
 protected:
  fs::path jobs() const { return data.path() / "command-jobs"; }
  bool exists(const std::string& name) const { return fs::exists(fs::symlink_status(jobs() / name)); }

  /// Records 1..count finished, each with its log.
  void store_finished(int count) {
    fs::create_directories(jobs());
    for (int n = 1; n <= count; ++n) {
      ASSERT_TRUE(write_job_record(jobs(), stored_record(n, JobStatus::Completed)));
      write_plain(jobs() / (job_id(n) + ".log"), "log");
    }
  }

  std::expected<std::shared_ptr<CommandJobManager>, FileError> open() {
    return CommandJobManager::open(CommandJobSettings{.data_folder = data.path()});
  }

  TempDir data;
};

TEST_F(JobStore, MakesItsFolderPrivate) {
  ASSERT_TRUE(open());
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(jobs())));
  EXPECT_EQ(mode_of(jobs()), 0700u);
  fs::permissions(jobs(), fs::perms(0755));
  ASSERT_TRUE(open());
  EXPECT_EQ(mode_of(jobs()), 0700u);
}

TEST_F(JobStore, RefusesAFolderThatIsNotItsOwn) {
  const FileError refused{kStorageNotPrivateText, FileErrorKind::StoredDataDamaged};
  fs::create_directory(data / "elsewhere");
  fs::create_directory_symlink(data / "elsewhere", jobs());
  EXPECT_EQ(open(), std::unexpected(refused));
  fs::remove(jobs());

  fs::create_symlink(data / "missing", jobs());
  EXPECT_EQ(open(), std::unexpected(refused));
  EXPECT_FALSE(fs::exists(data / "missing"));
  fs::remove(jobs());

  write_plain(jobs(), "a file");
  EXPECT_EQ(open(), std::unexpected(refused));
}

TEST_F(JobStore, MarksRunningRecordsInterruptedRemovesTemporaryFilesAndPrunes) {
  store_finished(200);
  JobRecord running = stored_record(300, JobStatus::Running);
  ASSERT_TRUE(write_job_record(jobs(), running));
  for (const char* name : {"x.tmp", ".tmp", "a.TMP", "tmp"}) write_plain(jobs() / name, "");
  write_plain(jobs() / (job_id(300) + ".json.1234.tmp"), "half");
  // Named like a record but with capitals: neither marked nor pruned.
  const std::string upper = "ABCDEF00-0000-4000-8000-000000000001.json";
  write_plain(jobs() / upper, job_record_text(stored_record(0, JobStatus::Running)));

  ASSERT_TRUE(open());

  auto marked = read_job_record(jobs(), job_id(300));
  ASSERT_TRUE(marked);
  EXPECT_EQ(marked->status, JobStatus::Interrupted);
  EXPECT_EQ(marked->error, kAppRestartedText);
  EXPECT_EQ(marked->started_at, running.started_at);
  EXPECT_EQ(marked->finished_at, std::nullopt);
  for (const char* gone : {"x.tmp", ".tmp"}) EXPECT_FALSE(exists(gone)) << gone;
  EXPECT_FALSE(exists(job_id(300) + ".json.1234.tmp"));
  for (const char* kept : {"a.TMP", "tmp"}) EXPECT_TRUE(exists(kept)) << kept;
  EXPECT_TRUE(exists(upper));
  // 201 records: the oldest goes with its log, the next stays.
  EXPECT_FALSE(exists(job_id(1) + ".json"));
  EXPECT_FALSE(exists(job_id(1) + ".log"));
  EXPECT_TRUE(exists(job_id(2) + ".json"));
  EXPECT_TRUE(exists(job_id(2) + ".log"));
}

TEST_F(JobStore, KeepsTwoHundredRecords) {
  store_finished(200);
  ASSERT_TRUE(open());
  EXPECT_TRUE(exists(job_id(1) + ".json"));
  EXPECT_TRUE(exists(job_id(1) + ".log"));
}

/// A change made from outside while the manager is open, and what the next
/// pruning must then delete and keep.
struct OutsideChange {
  const char* name;
  void (*change)(const fs::path& jobs, const fs::path& data);
  std::vector<int> gone;
  std::vector<int> kept;
};

void PrintTo(const OutsideChange& row, std::ostream* out) { *out << row.name; }

void store_record_and_log(const fs::path& jobs, const JobRecord& record) {
  ASSERT_TRUE(write_job_record(jobs, record));
  write_plain(jobs / (record.id + ".log"), "log");
}

JobRecord oldest_record(int n) {
  JobRecord record = stored_record(n, JobStatus::Completed);
  record.started_at = "2026-12-18T09:00:00.000Z";
  return record;
}

class JobStoreOutsideChanges : public JobStore, public ::testing::WithParamInterface<OutsideChange> {};

TEST_P(JobStoreOutsideChanges, ArePrunedAsTheFolderNowStands) {
  store_finished(200);
  auto manager = open();
  ASSERT_TRUE(manager);
  GetParam().change(jobs(), data.path());
  CommandJobRunner(*manager).prune();
  for (const int n : GetParam().gone) {
    EXPECT_FALSE(exists(job_id(n) + ".json")) << n;
    EXPECT_FALSE(exists(job_id(n) + ".log")) << n;
  }
  for (const int n : GetParam().kept) EXPECT_TRUE(exists(job_id(n) + ".json")) << n;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, JobStoreOutsideChanges,
    ::testing::Values(OutsideChange{"an_older_record_added",
                                    [](const fs::path& jobs, const fs::path&) {
                                      store_record_and_log(jobs, stored_record(0, JobStatus::Completed));
                                    },
                                    {0},
                                    {1, 2, 200}},
                      OutsideChange{"records_removed_and_newer_ones_added",
                                    [](const fs::path& jobs, const fs::path&) {
                                      for (int n = 1; n <= 5; ++n) fs::remove(jobs / (job_id(n) + ".json"));
                                      for (int n = 250; n <= 252; ++n)
                                        store_record_and_log(jobs, stored_record(n, JobStatus::Completed));
                                    },
                                    {},
                                    {6, 7, 8, 250, 252}},
                      OutsideChange{"a_record_replaced_by_an_older_one",
                                    [](const fs::path& jobs, const fs::path&) {
                                      ASSERT_TRUE(write_job_record(jobs, oldest_record(150)));
                                      store_record_and_log(jobs, stored_record(250, JobStatus::Completed));
                                    },
                                    {150},
                                    {1, 2, 250}},
                      OutsideChange{"a_record_rewritten_in_place_as_an_older_one",
                                    [](const fs::path& jobs, const fs::path&) {
                                      write_plain(jobs / (job_id(150) + ".json"), job_record_text(oldest_record(150)));
                                      store_record_and_log(jobs, stored_record(250, JobStatus::Completed));
                                    },
                                    {150},
                                    {1, 2, 250}},
                      OutsideChange{"the_folder_moved_away_and_made_again",
                                    [](const fs::path& jobs, const fs::path& data) {
                                      fs::rename(jobs, data / "moved");
                                      fs::create_directory(jobs);
                                      for (int n = 1; n <= 201; ++n)
                                        store_record_and_log(jobs, stored_record(n, JobStatus::Completed));
                                    },
                                    {1},
                                    {2, 201}}),
    [](const ::testing::TestParamInfo<OutsideChange>& info) { return std::string(info.param.name); });

TEST_F(JobStore, PruningSparesRunningRecordsAndLiveJobs) {
  fs::create_directories(jobs());
  fs::create_directories(data / "project");
  auto manager = std::make_shared<CommandJobManager>(
      CommandJobSettings{.data_folder = data.path(), .records_kept = 2, .track_changes = false});
  // A live job, started now, is older than the three finished records below.
  auto live = manager->start(CommandStart{.chat_id = "c1",
                                          .project_id = "p1",
                                          .project_folder = (data / "project").string(),
                                          .command = "sleep 30",
                                          .access = ToolAccess::Free});
  ASSERT_TRUE(live);
  const std::string live_id = CommandJobManager::id_of(**live);
  for (int n = 1; n <= 3; ++n) {
    JobRecord record = stored_record(n, JobStatus::Completed);
    record.started_at.replace(0, 4, "2099");
    ASSERT_TRUE(write_job_record(jobs(), record));
  }
  ASSERT_TRUE(write_job_record(jobs(), stored_record(0, JobStatus::Running)));
  while (!exists(live_id + ".json")) ::usleep(1000);

  CommandJobRunner(manager).prune();
  EXPECT_TRUE(exists(job_id(0) + ".json"));
  EXPECT_TRUE(exists(live_id + ".json"));
  EXPECT_FALSE(exists(job_id(1) + ".json"));
  EXPECT_TRUE(exists(job_id(2) + ".json"));
  EXPECT_TRUE(exists(job_id(3) + ".json"));
  common::async::Runtime runtime;
  EXPECT_TRUE(runtime.block_on(manager->close(std::chrono::seconds(5))));
}

TEST_F(JobStore, AWriterKilledMidSaveLeavesTheOldRecordWhole) {
  fs::create_directories(jobs());
  JobRecord record = stored_record(1, JobStatus::Running);
  ASSERT_TRUE(write_job_record(jobs(), record));
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    JobRecord large = record;
    large.output.assign(2 * 1024 * 1024, 'x');
    for (;;) (void)write_job_record(jobs(), large);
  }
  ::usleep(100'000);
  ::kill(writer, SIGKILL);
  ::waitpid(writer, nullptr, 0);
  auto read = read_job_record(jobs(), record.id);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->output.empty() || read->output.size() == 2 * 1024 * 1024);
}

}  // namespace
}  // namespace brackmoor::files
