/*
 * Turns the bytes of the engine's output into finished lines and routes each by its type.
 * EngineReader reads one buffer at a time and passes it to the line assembler; a finished line
 * goes to line_ended, an unfinished one to write_arriving, which can already stream a long value
 * into its reader's text. Lines that were not streamed go through handle_engine_line, which tries
 * the cheap head match first and parses a JSON tree otherwise. Results are matched to
 * `pending_calls` by id under its lock. The generation number ties a reader to one engine start,
 * and a reader whose number is outdated stops without a report.
 */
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
  // A method not listed here is posted to the UI side instead. The handler must therefore expect
  // these four on a thread that is neither the UI's nor the engine's.
  return method == "memory" || method == "dialog-open" || method == "dialog-save" || method == "error-dialog";
}

bj::value member_or_null(const bj::object& object, std::string_view key) {
  const bj::value* found = object.if_contains(key);
  return found ? *found : bj::value(nullptr);
}

// A member of another type counts as missing: a "window" of 5 gives the fallback.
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
  // A string error wins over a value; an error of any other type is ignored. So "error":"x" with
  // "value":1 fails with x, "error":null with "value":1 answers 1, and a line with neither answers
  // null as a success.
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
  // The limit counts both quotes, so the closing one must stand within the first 1024 bytes. This
  // keeps a line that merely starts like an event from being searched to its end.
  const std::size_t bound = std::min(rest.size(), kLongestToken);
  for (std::size_t at = 1; at < bound; ++at) {
    if (rest[at] == '\\') {
      // Skips the escaped character, so an escaped quote does not end the token: in "a\"b" the
      // quote at index 3 is passed over and the one at index 5 closes it. The parse below then
      // undoes the escapes.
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
  // On a mismatch `rest` is left as it was, so another literal can be tried at the same place.
  if (!rest.starts_with(literal)) return false;
  rest.remove_prefix(literal.size());
  return true;
}

// Collects a long value whole for a reader that takes it as one text.
class CollectedValue final : public LongValueText {
 public:
  explicit CollectedValue(std::function<void(std::string_view)> whole) : whole_(std::move(whole)) {}
  void append(std::string_view piece) override { text_.append(piece); }
  // The reader gets a view into `text_`, valid only during the call; it must copy what it wants to
  // keep.
  void finish(std::string) override { whole_(text_); }

 private:
  std::function<void(std::string_view)> whole_;
  std::string text_;
};

// The text a long line's value is written into, when its reader takes it
// as text: a waiting call that does, or the line's window for an event.
std::unique_ptr<LongValueText> start_long_value(Bridge& bridge, const RawEngineLine& head) {
  // A null text, here or below, tells the caller to read the line as a tree instead.
  if (head.kind == RawEngineLine::Kind::Event) return bridge.handler->long_event_text(head.window, head.channel);
  LongValueStart start;
  {
    auto pending_calls = bridge.pending_calls.lock();
    auto entry = pending_calls->find(head.id);
    if (entry == pending_calls->end() || !entry->second.raw) return nullptr;
    // Copied out under the lock and called after it is released, so the reader's own code does not
    // run while `pending_calls` is held.
    start = entry->second.raw;
  }
  return start();
}

// Hands the finished text on: an event's at once; a result's when its call
// still waits for it (it is then answered), else it is dropped, as a line
// no call waits for is.
void finish_long_value(Bridge& bridge, const RawEngineLine& head, LongValueText& text, std::string line) {
  if (head.kind == RawEngineLine::Kind::Result) {
    auto pending_calls = bridge.pending_calls.lock();
    auto entry = pending_calls->find(head.id);
    if (entry == pending_calls->end()) return;
    // Erasing the entry claims the call, so a second result with the same id finds nothing. The
    // text has its own hold on what it needs to answer, and it finishes after the lock is
    // released.
    pending_calls->erase(entry);
  }
  text.finish(std::move(line));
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
    // With the flag cleared, a later end of the engine is reported as a stopped service and not
    // taken as the application's requested end. Args that are not an object count as meant for the
    // main window.
    if (window == kMainWindow) bridge->quit_sent.store(false);
  }
  HostReply reply(bridge, id);
  auto handler = bridge->handler;
  // Answered from the start's own record, not by the handler, but still on the UI side like other
  // requests.
  if (method == "update-ready") {
    auto task = [bridge, args = std::move(args), reply = std::make_shared<HostReply>(std::move(reply))] {
      reply->answer(answer_update_ready(*bridge, args));
    };
    (void)handler->post_to_ui(std::move(task));
    return;
  }
  // Held here as well as in the task, so that the request can still be answered when the thread
  // fails to start and the task never runs.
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

// Matches the exact byte layout, with no spaces and no reordered members; anything else returns
// none and costs only a normal parse. For {"type":"result","id":42,"value":7 the prefix takes 22
// bytes, the id 2 and the value key 9, so value_begin is 33.
std::optional<RawEngineHead> read_raw_engine_head(std::string_view text) {
  using namespace engine_reader_detail;
  constexpr std::string_view kValue = R"(,"value":)";
  RawEngineHead found;
  std::string_view rest = text;
  if (take_literal(rest, R"({"type":"result","id":)")) {
    std::size_t digits = 0;
    while (digits < rest.size() && digits < 20 && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    // Twenty digits are enough for the largest 64-bit id; a 21st stays in `rest` and fails the
    // match of the value key. An id with a leading zero, 0 itself included, is left to the full
    // parse.
    const auto id = digits > 0 && rest[0] != '0' ? common::text::parse_u64(rest.substr(0, digits)) : std::nullopt;
    if (!id) return std::nullopt;
    rest.remove_prefix(digits);
    found.line.kind = RawEngineLine::Kind::Result;
    found.line.id = *id;
  } else if (take_literal(rest, R"({"type":"event","window":)")) {
    auto window = take_string_token(rest);
    if (!window || !take_literal(rest, R"(,"channel":)")) return std::nullopt;
    auto channel = take_string_token(rest);
    if (!channel) return std::nullopt;
    found.line.kind = RawEngineLine::Kind::Event;
    found.line.window = std::move(*window);
    found.line.channel = std::move(*channel);
  } else {
    return std::nullopt;
  }
  if (!take_literal(rest, kValue) || rest.empty()) return std::nullopt;
  // Kept as an offset because the line may still be growing: it stays right when the line's bytes
  // move, where a view would not.
  found.value_begin = text.size() - rest.size();
  return found;
}

std::optional<RawEngineLine> read_raw_engine_line(std::string_view line) {
  if (line.size() < kRawValueMin) return std::nullopt;
  if (line.back() == '\n') line.remove_suffix(1);
  if (line.empty() || line.back() != '}') return std::nullopt;
  // Drops the brace that closes the line's object, so a line ending in "value":{"a":1}} yields
  // {"a":1}. The value itself is not checked, and it is a view into the caller's line.
  line.remove_suffix(1);
  auto head = read_raw_engine_head(line);
  if (!head) return std::nullopt;
  head->line.value = line.substr(head->value_begin);
  return std::move(head->line);
}

void HostRequestHandler::deliver_event_text(const std::string& window, const std::string& channel,
                                            std::string_view payload) {
  auto parsed = common::json::parse(payload);
  // A payload that does not parse is dropped without an event.
  if (parsed) deliver_event(window, channel, *parsed);
}

std::unique_ptr<LongValueText> HostRequestHandler::long_event_text(const std::string& window,
                                                                   const std::string& channel) {
  // The text holds a plain `this`, so the handler must outlive each text it begins.
  return collected_value(
      [this, window, channel](std::string_view payload) { deliver_event_text(window, channel, payload); });
}

std::unique_ptr<LongValueText> collected_value(std::function<void(std::string_view)> whole) {
  return std::make_unique<engine_reader_detail::CollectedValue>(std::move(whole));
}

void handle_engine_line(const std::shared_ptr<Bridge>& bridge, std::string_view text) {
  using namespace engine_reader_detail;
  if (auto raw = read_raw_engine_line(text)) {
    if (auto value = start_long_value(*bridge, *raw)) {
      value->append(raw->value);
      finish_long_value(*bridge, *raw, *value, std::string());
      return;
    }
    // A result no call waits for is dealt with as read; one whose call takes
    // a tree is read whole below.
    if (raw->kind == RawEngineLine::Kind::Result && !bridge->pending_calls.lock()->contains(raw->id)) return;
  }
  // Reached by short lines, by host requests and by long values nobody takes as text. A line that
  // does not parse, is not an object or has an unknown type is ignored, and reading goes on.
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
  // Set before the close: closing cancels the pending read, whose handler still runs later and
  // must find the flag and return.
  closed_ = true;
  boost::system::error_code ignored;
  output_.close(ignored);
}

void EngineReader::read_more() {
  // The handler's `self` keeps the reader alive while a read is pending, even after the engine
  // thread has let go of it. The reader must therefore be owned by a shared_ptr before start().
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
      // Checked again for each piece, since a newer start may begin while this buffer is worked
      // through; the rest of the old engine's output is then discarded.
      if (bridge->generation.load() != self->generation_) {
        self->finish(bridge);
        return;
      }
      auto line = self->assembler_.take(input);
      if (!line) {
        self->finish(bridge);
        return;
      }
      if (*line) {
        self->line_ended(bridge, **line);
      } else {
        self->write_arriving(*bridge);
      }
    }
    // The next read starts only when this buffer is used up, so `buffer_` is not overwritten while
    // in use and lines keep their order.
    self->read_more();
  });
}

void EngineReader::write_arriving(Bridge& bridge) {
  using namespace engine_reader_detail;
  const std::string_view arrived = assembler_.unfinished();
  // The head is examined once per line, when the line first reaches kRawValueMin. Either `open_`
  // or `read_whole_` is set then, and later pieces skip this step.
  if (!open_ && !read_whole_ && arrived.size() >= kRawValueMin) {
    auto head = read_raw_engine_head(arrived);
    std::unique_ptr<LongValueText> text = head ? start_long_value(bridge, head->line) : nullptr;
    if (text) {
      open_ = OpenValue{.head = std::move(head->line), .written = head->value_begin, .text = std::move(text)};
    } else {
      read_whole_ = true;
    }
  }
  if (!open_) return;
  // Whole characters only, and never the last one: the line's last byte,
  // its close, is not the value's.
  std::size_t end = assembler_.checked();
  // If the checked part stops short of what arrived, the unchecked bytes are already held back.
  // Otherwise the last character is held back here: with 100 bytes ending in a two-byte character,
  // the loop steps over its continuation byte to 99 and the line below steps over its lead byte to
  // 98.
  if (end == arrived.size()) {
    while (end > open_->written && (static_cast<unsigned char>(arrived[end - 1]) & 0xC0) == 0x80) --end;
    if (end > open_->written) --end;
  }
  if (end <= open_->written) return;
  open_->text->append(arrived.substr(open_->written, end - open_->written));
  open_->written = end;
}

void EngineReader::line_ended(const std::shared_ptr<Bridge>& bridge, std::string_view line) {
  using namespace engine_reader_detail;
  read_whole_ = false;
  // Taken out of the member first, so the next line starts with no open value whichever way this
  // one is handed on.
  std::optional<OpenValue> open = std::exchange(open_, std::nullopt);
  std::string_view value = line;
  if (!value.empty() && value.back() == '\n') value.remove_suffix(1);
  // A line whose value went out as it came but that does not end as the
  // engine ends such a line is read whole, as any other line is.
  if (!open || value.empty() || value.back() != '}' || value.size() - 1 < open->written) {
    // An open text is destroyed unfinished on this path, so its reader does not see a partial
    // value as complete.
    handle_engine_line(bridge, line);
    return;
  }
  value.remove_suffix(1);
  // Adds what write_arriving held back. With 98 bytes written and a line of 100 before its line
  // feed, dropping the close leaves 99, so one byte is added. This must come before release_line,
  // which gives the line away.
  open->text->append(value.substr(open->written));
  finish_long_value(*bridge, open->head, *open->text, assembler_.release_line());
}

void EngineReader::finish(const std::shared_ptr<Bridge>& bridge) {
  if (closed_) return;
  close();
  auto& thread = *bridge->engine_thread;
  // A newer start may have put its own reader here, which must stay.
  if (thread.reader.get() == this) thread.reader.reset();
  // An outdated reader ends silently; only the current start's end is reported as the engine's
  // exit.
  if (bridge->generation.load() == generation_) report_engine_exit(bridge, generation_);
}

void run_engine_reader(const std::shared_ptr<Bridge>& bridge, boost::asio::posix::stream_descriptor output,
                       std::uint64_t generation) {
  auto* thread = bridge->engine_thread.get();
  // A std::function must be copyable and the descriptor can only be moved, so the task carries it
  // behind a shared_ptr. If the Bridge is gone when the task runs, the descriptor closes with it.
  auto shared_output = std::make_shared<boost::asio::posix::stream_descriptor>(std::move(output));
  std::weak_ptr<Bridge> weak = bridge;
  thread->post([weak, thread, shared_output, generation] {
    auto bridge = weak.lock();
    if (!bridge) return;
    auto reader = std::make_shared<EngineReader>(bridge, std::move(*shared_output), generation);
    thread->reader = reader;
    // The task runs some time after it was posted; a start replaced in between closes its pipe
    // unread and unreported.
    if (bridge->generation.load() != generation) {
      reader->close();
      thread->reader.reset();
      return;
    }
    reader->start();
  });
}

}  // namespace brackmoor::shell
