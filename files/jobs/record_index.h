// The record files of the command-jobs folder as pruning needs them: which
// records the folder holds, each one's "startedAt" and whether it says
// "running". Pruning runs at the end of every job, and listing a folder of
// 400 files and reading 200 records each time would cost more than the job.
// So the folder is listed once and then followed through inotify, and a
// record is read again only once its file was written. When the folder
// cannot be followed (no watch, lost events, the folder itself moved or
// deleted) every look lists and reads the folder again.
#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace brackmoor::files {

/// One readable record of the folder.
struct IndexedJobRecord {
  std::string id;
  std::string started_at;
  bool running = false;
};

class JobRecordIndex {
 public:
  explicit JobRecordIndex(std::filesystem::path folder);
  JobRecordIndex(const JobRecordIndex&) = delete;
  JobRecordIndex& operator=(const JobRecordIndex&) = delete;
  ~JobRecordIndex();

  /// Starts following the folder and lists it, once; the first look does it
  /// otherwise. Blocking.
  void follow();

  /// Takes the "startedAt" of a record read since follow() for one that is
  /// finished, so that it is not read again.
  void remember_finished(const std::string& id, const std::string& started_at);

  /// None when the folder holds at most `count` record files; else its
  /// readable records, in the order they were listed or created. Blocking.
  std::optional<std::vector<IndexedJobRecord>> records_beyond(std::size_t count);

 private:
  /// follow() under the lock.
  void start();
  /// Takes what the folder's events say; false when they cannot be followed.
  bool apply_events();
  void relist();
  void stop_following();

  const std::filesystem::path folder_;
  /// Held for each look: concurrent prunes see one index.
  std::mutex mutex_;
  bool started_ = false;
  /// The inotify descriptor; -1 when the folder is not followed.
  int events_ = -1;
  /// The record ids of the folder, in listing and then creation order.
  std::vector<std::string> ids_;
  /// The "startedAt" of finished records read since their files were last written.
  std::unordered_map<std::string, std::string> finished_;
};

}  // namespace brackmoor::files
