// The pet service: the one shared handle through which the engine reaches
// the pets. The controller runs on a thread of its own ("brackmoor-pet");
// inputs that need no answer go into an inbox where the newest value wins,
// requests go through a bounded queue with a one-shot reply each, and no
// send ever blocks.
#pragma once

#include "common/async/cancellation_token.h"
#include "common/async/guarded.h"
#include "common/async/oneshot.h"
#include "common/async/task.h"
#include "common/errors/core_error.h"
#include "pets/controller/pet_host.h"
#include "pets/records/pet_geometry.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

namespace boost::asio {
class any_io_executor;
}  // namespace boost::asio

namespace brackmoor::pets {

struct PetController;
struct PetHostLimits;

inline constexpr std::size_t kPetQueueCapacity = 32;
inline constexpr std::size_t kMostPetChatEvents = 256;

inline constexpr std::string_view kPetServiceStartText = "Could not start the pet service.";
inline constexpr std::string_view kPetServiceClosedText = "Pet service is closed.";
inline constexpr std::string_view kPetServiceBusyText = "Pet service is busy.";
inline constexpr std::string_view kPetServiceStoppedText = "Pet service stopped.";
inline constexpr std::string_view kPetServiceClosingReason = "Pet service is closing.";
inline constexpr std::string_view kPetServiceDroppedReason = "Pet service dropped.";

/// The selected pet as a paired remote device is shown it.
struct RemotePetView {
  std::string id;
  std::string display_name;
  std::string description;
  std::string spritesheet_path;
  std::uint8_t sprite_version_number = 1;
  std::string sprite;  ///< the sheet's bytes; empty unless asked for
};

using PetReply = common::Result<boost::json::value>;
/// Nothing when no pet is shown; a service error with the user's text.
using RemotePetReply = common::Result<std::optional<RemotePetView>>;

/// A main window's pets-* method as the pet thread runs it, given the
/// controller and the call's values.
using PetRoute = PetOutcome<boost::json::value> (*)(PetController& controller, const boost::json::object& args);

/// What a request asks the pets for: a main window's method, by its route,
/// or a pet window's operation, by the name the window gave.
using PetAsk = std::variant<PetRoute, std::string>;

/// What the routes serve on the pet thread, one at a time.
struct PetRequestHandlers {
  /// The main window's pets-* methods.
  std::function<PetOutcome<boost::json::value>(PetController&, PetRoute, const boost::json::object&)> route;
  /// The pet window's own operations.
  std::function<PetOutcome<boost::json::value>(PetController&, const std::string&, const boost::json::object&)>
      operation;
  /// The pet of the remote view.
  std::function<PetOutcome<std::optional<RemotePetView>>(PetController&, bool)> remote;
};

struct PetRequestCommand {
  PetAsk asked;
  boost::json::object args;
  common::async::CancellationToken caller_scope;
  common::async::OneShotSender<PetReply> reply;
};
struct RemotePetCommand {
  common::async::OneShotSender<RemotePetReply> reply;
  bool include_sprite = false;
};
struct WakeCommand {};
/// The start-up's hand-over: answered once the loop has taken its first turns.
struct StartCommand {
  std::optional<boost::json::value> value;
  common::async::OneShotSender<PetReply> reply;
};
using PetCommand = std::variant<PetRequestCommand, RemotePetCommand, WakeCommand, StartCommand>;

/// The inputs that need no answer.
struct PetInbox {
  std::optional<Rect> window_bounds;
  std::deque<boost::json::object> chat_events;
  std::optional<boost::json::value> screen;
  bool drop_missing_chats = false;
  std::optional<bool> unlocked;
};

/// A bounded queue whose sends never block and whose one receiver sleeps.
class PetCommandQueue {
 public:
  /// False when full or closed.
  bool try_push(PetCommand command);
  /// The next command; none once the queue is closed and empty.
  std::optional<PetCommand> pop();
  /// Wakes the receiver for good and drops what still waits; later pushes
  /// are refused.
  void close();

 private:
  struct Waiting {
    std::deque<PetCommand> commands;
    bool closed = false;
  };
  common::async::Guarded<Waiting> waiting_;
  std::condition_variable ready_;  ///< with `waiting_`: a command waits or the queue closed
};

/// Everything the service shares between its thread and the rest of the engine.
struct PetServiceState {
  struct Inputs {
    PetInbox inbox;
    /// Set by the loop while the pets may act and no pet window exists: a
    /// delta then only renews a notification that nothing shows, so it waits
    /// in the inbox for the next input to wake the loop, which applies it
    /// before anything reads the notifications.
    bool deltas_wait = false;
  };
  struct Thread {
    std::optional<std::thread> thread;
    /// Answered by the thread as it ends.
    std::optional<common::async::OneShotReceiver<bool>> ended;
  };

  PetCommandQueue commands;
  common::async::Guarded<Inputs> inputs;
  common::async::CancellationToken scope;
  std::shared_ptr<std::atomic<bool>> visible = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> closing{false};
  common::async::Guarded<Thread> thread;
};

/// The shared handle. Dropping the last one cancels the root scope and
/// wakes the loop, which then ends.
class PetService {
 public:
  explicit PetService(std::shared_ptr<PetServiceState> state) : state_(std::move(state)) {}
  PetService(const PetService&) = delete;
  PetService& operator=(const PetService&) = delete;
  ~PetService();

  PetServiceState& state() { return *state_; }
  std::atomic<bool>& visible_flag() { return *state_->visible; }
  bool closing() const { return state_->closing.load(); }

 private:
  std::shared_ptr<PetServiceState> state_;
};

struct PetServiceParts {
  std::filesystem::path data_folder;
  std::filesystem::path builtin_pets_folder;
  std::shared_ptr<PetHost> host;
  std::shared_ptr<PetDesktop> desktop;
  /// The bootstrap's monitors; their work areas place the window.
  boost::json::value monitors;
  bool native_drag = false;
  PetRequestHandlers handlers;
};

/// Starts the pet thread; "Could not start the pet service." when it cannot run.
std::expected<std::shared_ptr<PetService>, common::CoreError> start_pet_service(
    PetServiceParts parts, const boost::asio::any_io_executor& executor);
/// As start_pet_service, with the host requests' time limits given.
std::expected<std::shared_ptr<PetService>, common::CoreError> start_pet_service(
    PetServiceParts parts, const boost::asio::any_io_executor& executor, const PetHostLimits& limits);

// Inputs ------------------------------------------------------------------------

void set_pets_unlocked(PetService& service, bool unlocked);
void raise_pet_controller_flag(PetService& service);
/// Kept only for the pet window and a valid rectangle.
void report_pet_window_bounds(PetService& service, std::string_view window, const boost::json::value& bounds);
void report_screen_layout(PetService& service, const boost::json::value& notice);
/// A chat event of the main window, reduced and queued for the notifications;
/// it wakes the loop, but for a delta while no pet window shows them.
void forward_questions_to_pets(PetService& service, const boost::json::value& event);
/// The event as the pets keep it; none for an event they do not follow.
std::optional<boost::json::object> reduce_chat_event(const boost::json::object& event);

// Requests ------------------------------------------------------------------------

/// Queues a request and waits for its reply or the caller's cancellation.
common::async::Task<PetReply> submit_pet_request(std::shared_ptr<PetService> service, PetAsk asked,
                                                 boost::json::object args,
                                                 common::async::CancellationToken caller_scope);
/// The selected pet for a remote device; nothing when none is shown.
common::async::Task<RemotePetReply> remote_pet_view(std::shared_ptr<PetService> service, bool include_sprite);
/// Hands the start-up's value to the loop and waits for its turn.
common::async::Task<std::expected<void, common::CoreError>> send_pet_start_command(
    std::shared_ptr<PetService> service, std::optional<boost::json::value> value);

/// Closes the service once: cancels its scope, wakes the loop and waits at
/// most `limit` (12 s in the engine) for the pet thread, on a blocking worker.
common::async::Task<void> close_pet_service(std::shared_ptr<PetService> service,
                                            std::chrono::milliseconds limit = std::chrono::seconds(12));

}  // namespace brackmoor::pets
