/*
 * Each request or event is appended to one list under the mutex, so the record keeps a single
 * order across threads. A request then passes through three steps: its hold, if one matches, the
 * observer, and the answer lookup. The hold is chosen on arrival, but the answer only after the
 * hold opens. Coroutine waits, the observer and the opening of gates all run with the mutex free,
 * because the code they reach may lock it again.
 */
#include "pets/controller/tests/support/recording_pet_desktop.h"

#include <utility>

namespace brackmoor::pets::testing {

namespace bj = boost::json;

namespace {

// A missing key and a value that isn't a string both give empty text, so a malformed request still
// gets a name: a "window-op" with window "pet" and no "op" is named "window-op:pet:".
std::string text_of(const bj::object& args, std::string_view key) {
  const auto found = args.find(key);
  if (found == args.end() || !found->value().is_string()) return {};
  return std::string(found->value().get_string());
}

/// The names a request answers to, the most specific first.
std::vector<std::string> names_of(const HostRequest& request) {
  // Callers take the first name that matches, so this order decides which programmed entry wins.
  // For window "pet" and op "show" it is "window-op:pet:show", "window-op:show", "window-op".
  if (request.method != "window-op") return {request.method};
  const std::string op = text_of(request.args, "op");
  return {request.name(), request.method + ":" + op, request.method};
}

}  // namespace

std::string message_kind(const WindowEvent& event) {
  if (!event.value.is_object()) return "value";
  const bj::object& message = event.value.get_object();
  // Tested before "nativeDrag", so a message holding both keys is "full".
  if (message.contains("atlas")) return "full";
  if (message.contains("nativeDrag")) return "light";
  if (const auto type = message.find("type"); type != message.end() && type->value().is_string()) {
    return std::string(type->value().get_string());
  }
  // Guards the begin() below, which must not be dereferenced on an empty object. A "type" that
  // isn't a string also gets this far, and the first key then names the message.
  if (message.empty()) return "{}";
  return std::string(message.begin()->key());
}

std::string HostRequest::name() const {
  if (method != "window-op") return method;
  return method + ":" + text_of(args, "window") + ":" + text_of(args, "op");
}

common::async::Task<PetOutcome<bj::value>> RecordingPetDesktop::host_request(std::string method, bj::object args) {
  HostRequest request{std::move(method), std::move(args)};
  std::optional<common::async::CancellationToken> gate;
  std::function<void(const HostRequest&)> observer;
  {
    // The entry, the count and the gate are settled under one lock. A test that sees the request
    // in the record and then calls release() therefore opens the very gate this request took.
    std::scoped_lock lock(mutex_);
    entries_.push_back(Entry{.kind = Entry::Kind::Request, .request = request, .event = {}, .note = {}});
    ++request_count_;
    gate = hold_for(request);
    observer = observer_;
  }
  arrived_.notify_all();
  // Runs before the answer is looked up, so an observer may call answer() for this same request. A
  // hold() made here affects later requests only, since this one's gate is already chosen.
  if (observer) observer(request);
  if (gate) {
    common::async::Task<bool> opening = gate->wait_quietly();
    const bool opened = co_await std::move(opening);
    // The wait ended without the gate being opened, so the programmed answer isn't consulted.
    if (!opened) co_return std::unexpected(std::string("The request was abandoned."));
  }
  DesktopAnswer answer = answer_for(request);
  switch (answer.kind) {
    case DesktopAnswer::Kind::Value:
      co_return std::move(answer.answer);
    case DesktopAnswer::Kind::Error:
      co_return std::unexpected(std::move(answer.error_text));
    case DesktopAnswer::Kind::Never:
      break;
  }
  // Nothing cancels this scope: only the caller giving up ends the wait.
  const common::async::CancellationToken forever;
  common::async::Task<bool> waiting = forever.wait_quietly();
  co_await std::move(waiting);
  co_return std::unexpected(std::string("The request was abandoned."));
}

PetOutcome<void> RecordingPetDesktop::emit(std::string window, std::string channel, bj::value value) {
  std::scoped_lock lock(mutex_);
  // Looked up before `window` is moved into the entry below; afterwards the key would be gone.
  const auto failure = emit_failures_.find(window);
  entries_.push_back(Entry{.kind = Entry::Kind::Event,
                           .request = {},
                           .event = WindowEvent{std::move(window), std::move(channel), std::move(value)},
                           .note = {}});
  if (failure != emit_failures_.end()) return std::unexpected(failure->second);
  return {};
}

void RecordingPetDesktop::answer(std::string name, DesktopAnswer answer) {
  std::scoped_lock lock(mutex_);
  answers_.insert_or_assign(std::move(name), std::move(answer));
}

void RecordingPetDesktop::hold(std::string name) {
  std::scoped_lock lock(mutex_);
  // A second hold of the same name keeps the existing gate. Replacing it would strand the requests
  // already waiting on it, since release() reaches only the gate in the map.
  holds_.try_emplace(std::move(name));
}

void RecordingPetDesktop::release(const std::string& name) {
  std::optional<common::async::CancellationToken> gate;
  {
    std::scoped_lock lock(mutex_);
    const auto found = holds_.find(name);
    if (found == holds_.end()) return;
    gate = found->second;
    holds_.erase(found);
  }
  // Cancelling is what opens the gate. It happens after the lock is dropped because a resumed
  // request goes on to answer_for(), which takes the same mutex.
  gate->cancel();
}

void RecordingPetDesktop::release_all() {
  std::map<std::string, common::async::CancellationToken> gates;
  {
    std::scoped_lock lock(mutex_);
    // Empties the map in the same step, so requests arriving from here on find no hold.
    gates.swap(holds_);
  }
  for (const auto& [name, gate] : gates) gate.cancel();
}

void RecordingPetDesktop::fail_emits_to(std::string window, std::string text) {
  std::scoped_lock lock(mutex_);
  emit_failures_.insert_or_assign(std::move(window), std::move(text));
}

void RecordingPetDesktop::on_request(std::function<void(const HostRequest&)> observer) {
  std::scoped_lock lock(mutex_);
  observer_ = std::move(observer);
}

void RecordingPetDesktop::note(std::string text) {
  std::scoped_lock lock(mutex_);
  entries_.push_back(Entry{.kind = Entry::Kind::Note, .request = {}, .event = {}, .note = std::move(text)});
}

std::vector<RecordingPetDesktop::Entry> RecordingPetDesktop::entries() {
  std::scoped_lock lock(mutex_);
  return entries_;
}

std::vector<HostRequest> RecordingPetDesktop::requests() {
  std::scoped_lock lock(mutex_);
  std::vector<HostRequest> requests;
  for (const Entry& entry : entries_) {
    if (entry.kind == Entry::Kind::Request) requests.push_back(entry.request);
  }
  return requests;
}

std::vector<WindowEvent> RecordingPetDesktop::events() {
  std::scoped_lock lock(mutex_);
  std::vector<WindowEvent> events;
  for (const Entry& entry : entries_) {
    if (entry.kind == Entry::Kind::Event) events.push_back(entry.event);
  }
  return events;
}

std::vector<std::string> RecordingPetDesktop::trail() {
  std::vector<std::string> lines;
  // Works on the copy entries() returns, so the lines are built without holding the lock.
  for (const Entry& entry : entries()) {
    switch (entry.kind) {
      case Entry::Kind::Request:
        lines.push_back(entry.request.name());
        break;
      case Entry::Kind::Event:
        lines.push_back("emit:" + entry.event.window + ":" + message_kind(entry.event));
        break;
      case Entry::Kind::Note:
        lines.push_back("note:" + entry.note);
        break;
    }
  }
  return lines;
}

void RecordingPetDesktop::clear() {
  std::scoped_lock lock(mutex_);
  entries_.clear();
  // Reset together with the entries, so waits count from here: after three requests and a clear,
  // waiting for one needs a fourth.
  request_count_ = 0;
}

bool RecordingPetDesktop::wait_for_requests(std::size_t count, std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  // The condition is checked before sleeping, so requests that arrived earlier count too. Events
  // and notes neither raise the count nor wake the wait.
  return arrived_.wait_for(lock, bound, [&] { return request_count_ >= count; });
}

// Takes no lock itself: the caller must already hold the mutex, which can't be locked twice by one
// thread.
std::optional<common::async::CancellationToken> RecordingPetDesktop::hold_for(const HostRequest& request) {
  for (const std::string& name : names_of(request)) {
    const auto found = holds_.find(name);
    if (found != holds_.end()) return found->second;
  }
  return std::nullopt;
}

// Locks the mutex itself, unlike hold_for(), so it must be called without it.
DesktopAnswer RecordingPetDesktop::answer_for(const HostRequest& request) {
  std::scoped_lock lock(mutex_);
  for (const std::string& name : names_of(request)) {
    const auto found = answers_.find(name);
    if (found != answers_.end()) return found->second;
  }
  return DesktopAnswer::value(nullptr);
}

}  // namespace brackmoor::pets::testing
