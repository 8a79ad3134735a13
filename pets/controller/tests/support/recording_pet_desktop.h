// A desktop shell for the pets' tests: it records every host request and
// window event in the order they arrive and answers the requests as the
// test programmed it, at once, after a hold, or never.
#pragma once

#include "common/async/cancellation_token.h"
#include "pets/controller/pet_host.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brackmoor::pets::testing {

/// One host request as the shell received it.
struct HostRequest {
  std::string method;
  boost::json::object args;
  /// "window-op:<window>:<op>" for a window operation, else the method.
  std::string name() const;
};

/// One window event as the shell received it.
struct WindowEvent {
  std::string window;
  std::string channel;
  boost::json::value value;
};

/// What a message to a window is: "full" for a state with the pet's atlas,
/// "light" for one without, the "type" of an event with one (the main
/// window's "pet-error"), else the message's first key ("cursor", "size",
/// "placement", "notifications").
std::string message_kind(const WindowEvent& event);

/// How the shell answers a request.
struct DesktopAnswer {
  enum class Kind { Value, Error, Never };
  static DesktopAnswer value(boost::json::value value) { return {Kind::Value, std::move(value), {}}; }
  static DesktopAnswer error(std::string text) { return {Kind::Error, nullptr, std::move(text)}; }
  /// The request waits until the caller gives up on it.
  static DesktopAnswer never() { return {Kind::Never, nullptr, {}}; }

  Kind kind = Kind::Value;
  boost::json::value answer;
  std::string error_text;
};

/// A `PetDesktop` whose record the test reads while the pet thread and the
/// run time write it: every member takes one lock.
///
/// Requests are matched by the most specific name programmed: for a window
/// operation "window-op:<window>:<op>", then "window-op:<op>", then
/// "window-op"; otherwise the method. Unprogrammed requests answer null.
class RecordingPetDesktop final : public PetDesktop {
 public:
  /// One entry of the record, in arrival order.
  struct Entry {
    enum class Kind { Request, Event, Note };
    Kind kind;
    HostRequest request;
    WindowEvent event;
    std::string note;
  };

  common::async::Task<PetOutcome<boost::json::value>> host_request(std::string method,
                                                                   boost::json::object args) override;
  PetOutcome<void> emit(std::string window, std::string channel, boost::json::value value) override;

  /// What requests matching `name` answer from now on; read when the answer
  /// is given, so a held request takes the answer set while it waited.
  void answer(std::string name, DesktopAnswer answer);
  /// Requests matching `name` wait (without answering) until released.
  void hold(std::string name);
  /// Lets the held requests of `name` answer; later ones are not held.
  void release(const std::string& name);
  void release_all();
  /// Events to `window` fail with `text` from now on (they are still recorded).
  void fail_emits_to(std::string window, std::string text);
  /// Called with each request as it arrives, outside the lock.
  void on_request(std::function<void(const HostRequest&)> observer);
  /// A mark in the record, among the requests and events.
  void note(std::string text);

  std::vector<Entry> entries();
  std::vector<HostRequest> requests();
  std::vector<WindowEvent> events();
  /// The record as one line per entry: a request's name, "emit:<window>:" and
  /// the message_kind of an event, "note:" and a note.
  std::vector<std::string> trail();
  /// Forgets what was recorded (not what was programmed).
  void clear();

  /// Waits until `count` requests arrived since the last clear; false when
  /// `bound` passed first.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds bound = std::chrono::seconds(10));

 private:
  std::optional<common::async::CancellationToken> hold_for(const HostRequest& request);
  DesktopAnswer answer_for(const HostRequest& request);

  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Entry> entries_;
  std::size_t request_count_ = 0;
  std::map<std::string, DesktopAnswer> answers_;
  std::map<std::string, common::async::CancellationToken> holds_;
  std::map<std::string, std::string> emit_failures_;
  std::function<void(const HostRequest&)> observer_;
};

}  // namespace brackmoor::pets::testing
