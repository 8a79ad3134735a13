/*
 * Appends engine events to a size-limited log in the profile's logs directory, one JSON object per
 * line. init_engine_log must run first; until it has published the shared EngineLog, write calls
 * return without effect. A record is stamped and serialized on the calling thread, and only then
 * is the write mutex taken for the directory check, rotation and append. No failure reaches the
 * caller: the line is simply dropped. The label functions reduce message text to a limited
 * character set or to fixed words.
 */
#include "engine/link/engine_log.h"

#include "common/json/json.h"
#include "common/text/time.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>

namespace brackmoor::engine {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

constexpr std::string_view kLogName = "agent-service.log";
constexpr std::string_view kOldLogName = "agent-service.log.1";

struct EngineLog {
  fs::path logs_dir;
  std::string version;
};

// Set once; never torn down, so the failure hook may use it on any thread
// until the process ends.
std::once_flag g_init_once;
// The release store and acquire loads pair up, so a thread that sees the pointer also sees the
// filled-in EngineLog.
std::atomic<const EngineLog*> g_log{nullptr};
std::mutex g_write_mutex;
bool g_abandoned = false;  // guarded by g_write_mutex
// Set while this thread builds or appends a line: a failure reported from
// inside the writer must not wait for the lock that this thread holds.
thread_local bool t_writing = false;

// Clears the flag on every exit, early returns included. Scopes must not nest, since the inner one
// would clear the flag too soon; write_log_line checks the flag before opening one.
class WritingScope {
 public:
  WritingScope() { t_writing = true; }
  ~WritingScope() { t_writing = false; }
  WritingScope(const WritingScope&) = delete;
  WritingScope& operator=(const WritingScope&) = delete;
};

enum class Kind { Missing, Directory, Regular, Link, Other, Error };

// Uses lstat, so a symbolic link is reported as Link and not as its target. Only ENOENT counts as
// Missing. `size` stays untouched when the lookup fails.
Kind look(const fs::path& path, off_t* size = nullptr) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Kind::Missing : Kind::Error;
  if (size) *size = st.st_size;
  if (S_ISLNK(st.st_mode)) return Kind::Link;
  if (S_ISDIR(st.st_mode)) return Kind::Directory;
  if (S_ISREG(st.st_mode)) return Kind::Regular;
  return Kind::Other;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes written counts as failure too, otherwise the loop could spin forever.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Steps run under the write mutex; any problem drops the line.
void append_line(const EngineLog& log, const std::string& line) {
  switch (look(log.logs_dir)) {
    case Kind::Directory:
      break;
    case Kind::Missing:
      // Creates one level only, so the profile directory must already exist.
      if (::mkdir(log.logs_dir.c_str(), 0700) != 0) return;
      break;
    default:
      return;
  }
  const fs::path current = log.logs_dir / kLogName;
  off_t size = 0;
  switch (look(current, &size)) {
    case Kind::Directory:
    case Kind::Link:
      return;
    case Kind::Regular:
      // The size is checked before the append, so a file may pass the limit by its last line and
      // is rotated at the next one. The rename replaces an earlier old log, so one past generation
      // is kept.
      if (static_cast<std::uintmax_t>(size) > kLogRotateBytes) {
        const fs::path old = log.logs_dir / kOldLogName;
        Kind old_kind = look(old);
        if (old_kind == Kind::Directory || old_kind == Kind::Link) return;
        if (::rename(current.c_str(), old.c_str()) != 0) return;
      }
      break;
    default:
      break;
  }
  // Opened anew for each line, so a rotated or deleted file is recreated. O_NOFOLLOW refuses a
  // link that appeared after the look above, and O_NONBLOCK keeps a FIFO from blocking the open;
  // fstat then admits regular files only.
  int fd = ::open(current.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                  0600);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) write_all(fd, line);
  ::close(fd);
}

bool is_label_char(char c, std::string_view extra) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         extra.find(c) != std::string_view::npos;
}

// The limit counts kept characters, not those read: "1.4 (b)" with extra "+-." gives "1.4b".
std::string keep_chars(std::string_view text, std::string_view extra, std::size_t max_kept) {
  std::string out;
  for (char c : text) {
    if (out.size() >= max_kept) break;
    if (is_label_char(c, extra)) out.push_back(c);
  }
  return out;
}

}  // namespace

void init_engine_log(const fs::path& profile, std::string_view version) {
  // Later calls change nothing, even with another profile or version.
  std::call_once(g_init_once, [&] {
    auto* log = new EngineLog{profile / "logs", sanitize_version_label(version)};
    g_log.store(log, std::memory_order_release);
  });
}

bool engine_log_ready() { return g_log.load(std::memory_order_acquire) != nullptr; }

void log_engine_event(std::string_view event, std::string_view reason) {
  if (!engine_log_ready()) return;
  bj::object record;
  record["event"] = event;
  record["reason"] = reason;
  write_log_line(std::move(record));
}

void write_log_line(bj::object record) {
  const EngineLog* log = g_log.load(std::memory_order_acquire);
  if (!log || t_writing) return;
  WritingScope writing;
  std::string line;
  try {
    // Set after the caller's fields, so these three keys replace any of the same name.
    record["at"] = common::text::now_rfc3339();
    record["pid"] = static_cast<std::uint32_t>(::getpid());
    record["version"] = log->version;
    line = common::json::to_string(record);
    line.push_back('\n');
  } catch (...) {
    return;
  }
  std::lock_guard lock(g_write_mutex);
  if (g_abandoned) return;
  try {
    append_line(*log, line);
  } catch (...) {
    // A writer that failed while holding the lock leaves the log unusable
    // for the rest of the run rather than risk interleaved lines.
    g_abandoned = true;
  }
}

std::string sanitize_log_label(std::string_view text, std::size_t max_kept) {
  return keep_chars(text, "-./\\_", max_kept);
}

std::string sanitize_version_label(std::string_view text) { return keep_chars(text, "+-.", 40); }

std::string_view message_type_label(const bj::value* type) {
  static constexpr std::array<std::string_view, 17> kLabels = {
      "delta",     "asset",     "screen",      "invoke",       "started",      "finished",
      "thinking",  "activity",  "app-quit",    "compacted",    "app-event",    "tool-result",
      "prompt-queue", "window-event", "app-activate", "state-updated", "quota-waiting"};
  if (type && type->is_string()) {
    std::string_view text = type->get_string();
    for (auto label : kLabels) {
      // Returns the table's own text, not a view into the message, so the label outlives the
      // message.
      if (label == text) return label;
    }
  }
  return "other";
}

std::string_view request_label(const bj::object& message) {
  auto type = common::json::string_member(message, "type");
  if (type == "asset") return "asset";
  if (type == "invoke") {
    auto channel = common::json::string_member(message, "channel");
    if (channel == "brackmoor:pet") return "pet-invoke";
    if (channel == "brackmoor:invoke") return "main-invoke";
  }
  return "other";
}

}  // namespace brackmoor::engine
