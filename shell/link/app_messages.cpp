#include "shell/link/app_messages.h"

#include <unistd.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cerrno>

#include "common/json/json.h"
#include "shell/link/bridge.h"
#include "shell/link/native_frames.h"
#include "shell/link/stop_engine.h"

namespace brackmoor::shell {

namespace app_messages_detail {

// Both writes repeat until every byte is out; EINTR is not a failure.
std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(common::os::describe_errno(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// One line: `text` and its line feed.
std::expected<void, std::string> write_line(int fd, std::string_view text) {
  if (auto written = write_all(fd, text); !written) return written;
  return write_all(fd, "\n");
}

std::int64_t steady_now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Marks the engine's session as ended before `message` goes out: the engine
// may end as soon as it has read it, and that end must already count as the
// orderly one. A line that did not go out leaves the mark as it was.
std::expected<void, std::string> send_session_end(Bridge& bridge, const boost::json::value& message) {
  const bool before = bridge.quit_sent.exchange(true);
  const std::int64_t before_at = bridge.quit_sent_at.exchange(steady_now());
  auto sent = send_app_message(bridge, message);
  if (!sent) {
    bridge.quit_sent_at.store(before_at);
    bridge.quit_sent.store(before);
  }
  return sent;
}

}  // namespace app_messages_detail

std::expected<void, std::string> connect_engine_input(Bridge& bridge, common::os::UniqueFd input,
                                                      std::string_view first_line) {
  if (first_line.size() > kAppLineLimit) return std::unexpected(std::string(kAppMessageTooLongText));
  auto engine_input = bridge.engine_input.lock();
  if (auto written = app_messages_detail::write_line(input.get(), first_line); !written) return written;
  *engine_input = std::move(input);
  return {};
}

std::expected<void, std::string> send_app_text(Bridge& bridge, std::string_view text) {
  if (text.size() > kAppLineLimit) return std::unexpected(std::string(kAppMessageTooLongText));
  auto engine_input = bridge.engine_input.lock();
  if (!*engine_input) return std::unexpected(std::string(kNotConnectedText));
  return app_messages_detail::write_line(engine_input->get(), text);
}

std::expected<void, std::string> send_app_message(Bridge& bridge, const boost::json::value& message) {
  // Encoded whole before the input lock is taken.
  const std::string text = common::json::to_sorted_string(message);
  return send_app_text(bridge, text);
}

std::expected<void, std::string> send_app_quit(Bridge& bridge) {
  boost::json::object message;
  message["type"] = "app-quit";
  return app_messages_detail::send_session_end(bridge, message);
}

std::expected<void, std::string> send_window_close(Bridge& bridge, std::string_view label) {
  boost::json::object message;
  message["type"] = "window-event";
  message["window"] = label;
  message["event"] = "close";
  if (label == "main") return app_messages_detail::send_session_end(bridge, message);
  return send_app_message(bridge, message);
}

bool request_application_exit(Bridge& bridge) {
  if (bridge.exiting.load()) return true;
  // The engine was asked long enough ago and still runs: it does not end by itself.
  if (session_end_overdue(bridge)) {
    bridge.exiting.store(true);
    return true;
  }
  return !send_app_quit(bridge).has_value();
}

bool session_end_overdue(Bridge& bridge) {
  if (!bridge.quit_sent.load()) return false;
  const std::int64_t waited = app_messages_detail::steady_now() - bridge.quit_sent_at.load();
  if (waited < std::chrono::nanoseconds(kSessionEndPatience).count()) return false;
  return static_cast<bool>(*bridge.engine_input.lock());
}

void finish_application_exit(Bridge& bridge) {
  bridge.exiting.store(true);
  stop_engine(bridge);
}

}  // namespace brackmoor::shell
