#include "shell/link/engine_reader.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <optional>
#include <thread>

#include "common/json/json.h"
#include "common/text/text.h"
#include "shell/link/bridge.h"
#include "shell/link/engine_thread.h"
#include "shell/link/engine_watch.h"
#include "shell/link/host_request_handler.h"
#include "updates/trial_reports.h"

namespace brackmoor::shell {

namespace engine_reader_detail {

namespace bj = boost::json;
using common::json::as_u64_id;

constexpr std::string_view kMainWindow = "main";
constexpr std::string_view kDefaultChannel = "brackmoor:event";
constexpr std::string_view kHostThreadFailedText = "The desktop could not start a thread for this request.";

// Methods that wait on the user or the system, each on a thread of its own.
bool runs_on_own_thread(std::string_view method) {
  return method == "memory" || method == "dialog-open" || method == "dialog-save" || method == "error-dialog";
}

bj::value member_or_null(const bj::object& object, std::string_view key) {
  const bj::value* found = object.if_contains(key);
  return found ? *found : bj::value(nullptr);
}

std::string text_or(const bj::object& object, std::string_view key, std::string_view fallback) {
  const bj::value* found = object.if_contains(key);
  if (found && found->is_string()) return std::string(found->get_string());
  return std::string(fallback);
}

// The line is taken apart: its value moves to the waiting call uncopied.
void handle_result(Bridge& bridge, bj::object& line) {
  const std::uint64_t id = as_u64_id(line.if_contains("id")).value_or(0);
  const bj::value* error = line.if_contains("error");
  bj::value* value = line.if_contains("value");
  CallReply reply = error && error->is_string() ? CallReply(std::unexpected(std::string(error->get_string())))
                    : value != nullptr          ? CallReply(std::move(*value))
                                                : CallReply(bj::value(nullptr));
  auto pending_calls = bridge.pending_calls.lock();
  auto entry = pending_calls->find(id);
  if (entry == pending_calls->end()) return;
  auto deliver = std::move(entry->second.reply);
  pending_calls->erase(entry);
  deliver(std::move(reply));
}

// A JSON string token at the start of `rest` (within its first bytes),
// read and taken off; none when there is no whole one.
std::optional<std::string> take_string_token(std::string_view& rest) {
  constexpr std::size_t kLongestToken = 1024;
  if (rest.empty() || rest.front() != '"') return std::nullopt;
  const std::size_t bound = std::min(rest.size(), kLongestToken);
  for (std::size_t at = 1; at < bound; ++at) {
    if (rest[at] == '\\') {
      ++at;
      continue;
    }
    if (rest[at] != '"') continue;
    auto parsed = common::json::parse(rest.substr(0, at + 1));
    if (!parsed || !parsed->is_string()) return std::nullopt;
    rest.remove_prefix(at + 1);
    return std::string(parsed->get_string());
  }
  return std::nullopt;
}

bool take_literal(std::string_view& rest, std::string_view literal) {
  if (!rest.starts_with(literal)) return false;
  rest.remove_prefix(literal.size());
  return true;
}

// A large result's value to a call that takes it as text: true when the
// line is dealt with (also when no call waits for it, as a read line is).
bool deliver_raw_result(Bridge& bridge, const RawEngineLine& line) {
  RawReplyHandler raw;
  {
    auto pending_calls = bridge.pending_calls.lock();
    auto entry = pending_calls->find(line.id);
    if (entry == pending_calls->end()) return true;
    if (!entry->second.raw) return false;
    raw = std::move(entry->second.raw);
    pending_calls->erase(entry);
  }
  raw(line.value);
  return true;
}

void handle_event(Bridge& bridge, const bj::object& line) {
  bridge.handler->deliver_event(text_or(line, "window", kMainWindow), text_or(line, "channel", kDefaultChannel),
                                member_or_null(line, "value"));
}

void route_host_request(const std::shared_ptr<Bridge>& bridge, const bj::object& line) {
  const std::uint64_t id = as_u64_id(line.if_contains("id")).value_or(0);
  std::string method = text_or(line, "method", "");
  bj::value args = member_or_null(line, "args");
  // The engine keeps the session after "app-quit" or "close" when it goes
  // on operating its main window.
  if (method == "window-op") {
    const std::string window = args.is_object() ? text_or(args.get_object(), "window", kMainWindow)
                                                : std::string(kMainWindow);
    if (window == kMainWindow) bridge->quit_sent.store(false);
  }
  HostReply reply(bridge, id);
  auto handler = bridge->handler;
  if (method == "update-ready") {
    auto task = [bridge, args = std::move(args), reply = std::make_shared<HostReply>(std::move(reply))] {
      reply->answer(answer_update_ready(*bridge, args));
    };
    (void)handler->post_to_ui(std::move(task));
    return;
  }
  auto shared_reply = std::make_shared<HostReply>(std::move(reply));
  auto task = [handler, method, args = std::move(args), shared_reply] {
    handler->handle_host_request(method, args, std::move(*shared_reply));
  };
  if (runs_on_own_thread(method)) {
    try {
      std::thread(std::move(task)).detach();
    } catch (const std::system_error&) {
      shared_reply->answer(std::unexpected(std::string(kHostThreadFailedText)));
    }
    return;
  }
  (void)handler->post_to_ui(std::move(task));
}

}  // namespace engine_reader_detail

std::expected<boost::json::value, std::string> answer_update_ready(Bridge& bridge, const boost::json::value& args) {
  auto start = selected_start(bridge);
  if (!start) return std::unexpected(std::string(kUpdateBootNotInitializedText));
  return start->readiness->update_ready(args);
}

std::optional<RawEngineLine> read_raw_engine_line(std::string_view line) {
  using namespace engine_reader_detail;
  if (line.size() < kRawValueMin) return std::nullopt;
  if (line.back() == '\n') line.remove_suffix(1);
  if (line.empty() || line.back() != '}') return std::nullopt;
  line.remove_suffix(1);
  constexpr std::string_view kValue = R"(,"value":)";
  RawEngineLine found;
  std::string_view rest = line;
  if (take_literal(rest, R"({"type":"result","id":)")) {
    std::size_t digits = 0;
    while (digits < rest.size() && digits < 20 && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    const auto id = digits > 0 && rest[0] != '0' ? common::text::parse_u64(rest.substr(0, digits)) : std::nullopt;
    if (!id) return std::nullopt;
    rest.remove_prefix(digits);
    found.kind = RawEngineLine::Kind::Result;
    found.id = *id;
  } else if (take_literal(rest, R"({"type":"event","window":)")) {
    auto window = take_string_token(rest);
    if (!window || !take_literal(rest, R"(,"channel":)")) return std::nullopt;
    auto channel = take_string_token(rest);
    if (!channel) return std::nullopt;
    found.kind = RawEngineLine::Kind::Event;
    found.window = std::move(*window);
    found.channel = std::move(*channel);
  } else {
    return std::nullopt;
  }
  if (!take_literal(rest, kValue) || rest.empty()) return std::nullopt;
  found.value = rest;
  return found;
}

void HostRequestHandler::deliver_event_text(const std::string& window, const std::string& channel,
                                            std::string_view payload) {
  auto parsed = common::json::parse(payload);
  if (parsed) deliver_event(window, channel, *parsed);
}

void handle_engine_line(const std::shared_ptr<Bridge>& bridge, std::string_view text) {
  using namespace engine_reader_detail;
  if (auto raw = read_raw_engine_line(text)) {
    if (raw->kind == RawEngineLine::Kind::Event) {
      bridge->handler->deliver_event_text(raw->window, raw->channel, raw->value);
      return;
    }
    if (deliver_raw_result(*bridge, *raw)) return;
  }
  auto parsed = common::json::parse(text);
  if (!parsed || !parsed->is_object()) return;
  bj::object& line = parsed->get_object();
  const bj::value* type = line.if_contains("type");
  if (!type || !type->is_string()) return;
  const std::string_view kind = type->get_string();
  if (kind == "result")
    handle_result(*bridge, line);
  else if (kind == "event")
    handle_event(*bridge, line);
  else if (kind == "host")
    route_host_request(bridge, line);
}

EngineReader::EngineReader(std::shared_ptr<Bridge> bridge, boost::asio::posix::stream_descriptor output,
                           std::uint64_t generation)
    : bridge_(std::move(bridge)), output_(std::move(output)), generation_(generation) {}

void EngineReader::start() { read_more(); }

void EngineReader::close() {
  closed_ = true;
  boost::system::error_code ignored;
  output_.close(ignored);
}

void EngineReader::read_more() {
  output_.async_read_some(boost::asio::buffer(buffer_), [self = shared_from_this()](
                                                            const boost::system::error_code& error, std::size_t count) {
    if (self->closed_) return;
    auto bridge = self->bridge_.lock();
    if (!bridge) return;
    if (error || count == 0) {
      // The end of the output, or a read error: the link ends the same way.
      self->finish(bridge);
      return;
    }
    std::string_view input(self->buffer_.data(), count);
    while (!input.empty()) {
      if (bridge->generation.load() != self->generation_) {
        self->finish(bridge);
        return;
      }
      auto line = self->assembler_.take(input);
      if (!line) {
        self->finish(bridge);
        return;
      }
      if (*line) handle_engine_line(bridge, **line);
    }
    self->read_more();
  });
}

void EngineReader::finish(const std::shared_ptr<Bridge>& bridge) {
  if (closed_) return;
  close();
  auto& thread = *bridge->engine_thread;
  if (thread.reader.get() == this) thread.reader.reset();
  if (bridge->generation.load() == generation_) report_engine_exit(bridge, generation_);
}

void run_engine_reader(const std::shared_ptr<Bridge>& bridge, boost::asio::posix::stream_descriptor output,
                       std::uint64_t generation) {
  auto* thread = bridge->engine_thread.get();
  auto shared_output = std::make_shared<boost::asio::posix::stream_descriptor>(std::move(output));
  std::weak_ptr<Bridge> weak = bridge;
  thread->post([weak, thread, shared_output, generation] {
    auto bridge = weak.lock();
    if (!bridge) return;
    auto reader = std::make_shared<EngineReader>(bridge, std::move(*shared_output), generation);
    thread->reader = reader;
    if (bridge->generation.load() != generation) {
      reader->close();
      thread->reader.reset();
      return;
    }
    reader->start();
  });
}

}  // namespace brackmoor::shell
