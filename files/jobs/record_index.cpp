/*
 * Keeps a folder's record ids and the start times of finished records in memory, so that a look
 * need not read every file. start() sets the inotify watch and then lists the folder; each later
 * look first drains the waiting events into ids_ and finished_, or lists again when there is no
 * watch. Start times come from finished_ where they are known and from the record file otherwise.
 * The public methods take mutex_; the private ones take no lock of their own.
 */
#include "files/jobs/record_index.h"

#include "files/jobs/job_record.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace brackmoor::files {

namespace {

/// What changes the folder's record names or a record's content.
constexpr std::uint32_t kFollowedEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
/// The folder itself is gone from under the watch.
constexpr std::uint32_t kWatchEnded = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;

/// The id of a record file's name; none for any other name.
std::optional<std::string_view> record_id_of(std::string_view name) {
  // A log file ending in ".log" gives none, so writes to it never touch the index.
  constexpr std::string_view kSuffix = ".json";
  if (!name.ends_with(kSuffix)) return std::nullopt;
  name.remove_suffix(kSuffix.size());
  if (!is_valid_job_id(name)) return std::nullopt;
  return name;
}

}  // namespace

JobRecordIndex::JobRecordIndex(std::filesystem::path folder) : folder_(std::move(folder)) {}

JobRecordIndex::~JobRecordIndex() { stop_following(); }

void JobRecordIndex::follow() {
  std::lock_guard lock(mutex_);
  start();
}

void JobRecordIndex::start() {
  if (started_) return;
  // Set even when the watch then fails: following is tried once, not at every look.
  started_ = true;
  // The watch comes first, so that no change after the listing goes unseen.
  events_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (events_ >= 0 &&
      ::inotify_add_watch(events_, folder_.c_str(), kFollowedEvents | IN_ONLYDIR | IN_DONT_FOLLOW) < 0) {
    stop_following();
  }
  relist();
}

void JobRecordIndex::remember_finished(const std::string& id, const std::string& started_at) {
  std::lock_guard lock(mutex_);
  // Without a watch no event would erase the entry once the file changes, so nothing is kept.
  if (events_ >= 0) finished_.insert_or_assign(id, started_at);
}

std::optional<std::vector<IndexedJobRecord>> JobRecordIndex::records_beyond(std::size_t count) {
  std::lock_guard lock(mutex_);
  if (!started_) {
    start();
  } else if (events_ < 0 || !apply_events()) {
    relist();
  }
  // Decided on the ids alone: with a count of 200 and 200 ids the answer is none and no record is
  // read.
  if (ids_.size() <= count) return std::nullopt;

  std::vector<IndexedJobRecord> records;
  records.reserve(ids_.size());
  for (const std::string& id : ids_) {
    if (auto known = finished_.find(id); known != finished_.end()) {
      records.push_back(IndexedJobRecord{id, known->second, false});
      continue;
    }
    auto record = read_job_record(folder_, id);
    if (!record) continue;  // unreadable: neither counted nor deleted
    const bool running = record->status == JobStatus::Running;
    // A finished record is not written again; a "running" one is read at every look.
    if (!running && events_ >= 0) finished_.emplace(id, record->started_at);
    records.push_back(IndexedJobRecord{id, std::move(record->started_at), running});
  }
  return records;
}

bool JobRecordIndex::apply_events() {
  alignas(inotify_event) char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(events_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // The non-blocking queue is empty, so the index has caught up.
    if (n < 0 && errno == EAGAIN) return true;
    if (n <= 0) {
      stop_following();
      return false;
    }
    for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      // The name is padded with NULs up to event.len. The view ends at the first NUL, while the
      // step to the next event uses the full length.
      const std::string_view name(event.len > 0 ? buffer + at + sizeof event : "");
      at += sizeof event + event.len;
      if (event.mask & kWatchEnded) {
        stop_following();
        return false;
      }
      if (event.mask & IN_Q_OVERFLOW) {
        // Events were lost: nothing known can be trusted.
        relist();
        continue;
      }
      const auto id = record_id_of(name);
      if (!id) continue;
      const std::string key(*id);
      // Any event on the file voids the remembered start; for IN_CLOSE_WRITE this is all that
      // happens.
      finished_.erase(key);
      const auto listed = std::find(ids_.begin(), ids_.end(), key);
      if (event.mask & (IN_DELETE | IN_MOVED_FROM)) {
        if (listed != ids_.end()) ids_.erase(listed);
      } else if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
        // A file created between the watch and the listing is in both, so its id may be here
        // already.
        if (listed == ids_.end()) ids_.push_back(key);
      }
    }
  }
}

void JobRecordIndex::relist() {
  ids_ = list_job_record_ids(folder_);
  finished_.clear();
}

void JobRecordIndex::stop_following() {
  if (events_ >= 0) ::close(events_);
  events_ = -1;
  finished_.clear();
}

}  // namespace brackmoor::files
