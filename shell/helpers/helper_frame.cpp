/*
 * Moves a helper's request and reply over the raw file descriptors, retrying interrupted calls and
 * carrying on after short reads and writes. Both readers share one capped loop and differ in what
 * reaching the cap means: an error for one, a normal end for the other. Silencing the GLib output
 * is a separate step that has to come before the library calls it should cover.
 */
#include "shell/helpers/helper_frame.h"

#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "common/os/files.h"

namespace brackmoor::shell {

namespace helper_frame_detail {

/// Reads until end of input or until `most` bytes are held.
std::expected<std::string, std::string> read_stdin_up_to(std::size_t most) {
  std::string bytes;
  constexpr std::size_t kChunk = 1 << 16;
  while (bytes.size() < most) {
    const std::size_t had = bytes.size();
    const std::size_t want = std::min(kChunk, most - had);
    // Grown for the read, then cut back to what arrived: with nothing held and 16,001 bytes
    // wanted, a read of 500 leaves 500 and the loop asks again. At end of input the cut removes
    // all of the added room.
    bytes.resize(had + want);
    ssize_t got = 0;
    do {
      got = ::read(STDIN_FILENO, bytes.data() + had, want);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return std::unexpected(common::os::describe_errno(errno));
    bytes.resize(had + static_cast<std::size_t>(got));
    if (got == 0) break;
  }
  return bytes;
}

void drop_glib_log(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

GLogWriterOutput drop_glib_structured_log(GLogLevelFlags, const GLogField*, gsize, gpointer) {
  return G_LOG_WRITER_HANDLED;
}

void drop_glib_print(const gchar*) {}

}  // namespace helper_frame_detail

std::expected<std::string, std::string> read_limited_stdin(std::size_t limit) {
  // The extra byte tells a full request from one too long: with a limit of 16,000, a size of
  // 16,000 passes and 16,001 is refused.
  auto bytes = helper_frame_detail::read_stdin_up_to(limit + 1);
  if (!bytes) return bytes;
  if (bytes->size() > limit) return std::unexpected(std::string(kRequestTooLargeText));
  return bytes;
}

std::expected<std::string, std::string> read_stdin_prefix(std::size_t limit) {
  return helper_frame_detail::read_stdin_up_to(limit);
}

std::expected<void, std::string> write_reply(std::string_view text) {
  // A reader that went away is a failed write, not a silent end by SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t wrote = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(common::os::describe_errno(errno));
    }
    // A pipe may take only part of the line; the next round sends the rest.
    done += static_cast<std::size_t>(wrote);
  }
  return {};
}

int fail(std::string_view message) {
  std::string line(message);
  line.push_back('\n');
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t wrote = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    // There is nowhere left to report a failed message, so the loop gives up and the status is
    // still 1.
    if (wrote <= 0) break;
    done += static_cast<std::size_t>(wrote);
  }
  return 1;
}

void silence_library_logging() {
  using namespace helper_frame_detail;
  // GLib accepts a writer function only once per process, so this must not run twice.
  g_log_set_writer_func(drop_glib_structured_log, nullptr, nullptr);
  g_log_set_default_handler(drop_glib_log, nullptr);
  g_set_print_handler(drop_glib_print);
  g_set_printerr_handler(drop_glib_print);
}

}  // namespace brackmoor::shell
