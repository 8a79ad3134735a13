/*
 * Connects the pet controller to the core and to the desktop. EnginePetHost answers from the
 * core's access object and reshapes its chat snapshots, while EnginePetDesktop sends requests and
 * window events over the link. Core errors are turned into their display text on the way, because
 * the pets' outcomes carry plain strings as errors.
 */
#include "engine/pets/engine_pet_host.h"

#include "app-core/core/page_events.h"
#include "engine/link/host_requests.h"
#include "engine/link/window_events.h"
#include "pets/controller/pet_controller.h"
#include "pets/records/pet_settings.h"

#include <utility>

namespace brackmoor::engine::pets_unit {

// The pets send the main window these through this host: a name the page
// events' table lacks stops the build here, as page_event() does elsewhere.
static_assert(core::is_page_event(pets::kPetOpenChatEvent) && core::is_page_event(pets::kPetErrorEvent),
              "the pets' events for the main window are page events");
// emit() passes the pets' channel name through unchanged, so the two constants have to agree for
// main window events to arrive on the page event channel.
static_assert(pets::kMainEventChannel == kPageEventChannel);

namespace {

// The core marks a missing text with an empty string and the pets with an empty optional; this
// converts the first into the second.
std::optional<std::string> present(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

// Consumes the snapshot and keeps the replies in their order. An empty title becomes no title, but
// a reply's status goes the other way: a missing one becomes an empty string.
pets::ChatSnapshot pet_chat_from(core::PetChatSnapshot snapshot) {
  pets::ChatSnapshot chat;
  chat.id = std::move(snapshot.chat_id);
  chat.project_id = present(std::move(snapshot.project_id));
  chat.title = present(std::move(snapshot.title));
  chat.internal = snapshot.internal;
  for (core::PetReply& reply : snapshot.replies) {
    chat.messages.push_back(pets::MessageSnapshot{.id = std::move(reply.message_id),
                                                  .role = std::move(reply.role),
                                                  .text = std::move(reply.text),
                                                  .status = reply.status.value_or(std::string()),
                                                  .error = std::move(reply.error),
                                                  .pause_notice = std::move(reply.pause_notice)});
  }
  return chat;
}

pets::PetSettings EnginePetHost::settings() { return pets::stored_pet_settings(access_.pet_settings()); }

Task<pets::PetOutcome<void>> EnginePetHost::save_settings(pets::PetSettings settings) {
  // The settings are serialized before anything is awaited, so the update works on a finished
  // value.
  Task<Status> saving = access_.update_pet_settings(pets::serialize_pet_assistant_settings(settings));
  auto saved = co_await std::move(saving);
  if (!saved) co_return std::unexpected(saved.error().display());
  co_return pets::PetOutcome<void>();
}

bool EnginePetHost::is_ready() { return access_.pets_may_show(); }

std::string EnginePetHost::assistant_name() { return access_.assistant_name(); }

std::optional<pets::ChatSnapshot> EnginePetHost::find_chat(const std::string& chat_id) {
  auto snapshot = access_.chat_snapshot(chat_id);
  // No snapshot means no chat for the caller, not an error.
  if (!snapshot) return std::nullopt;
  return pet_chat_from(std::move(*snapshot));
}

std::optional<pets::ChatSnapshot> EnginePetHost::current_chat() {
  auto snapshot = access_.active_chat_snapshot();
  if (!snapshot) return std::nullopt;
  return pet_chat_from(std::move(*snapshot));
}

std::optional<std::string> EnginePetHost::project_name(const std::optional<std::string>& project_id) {
  return access_.project_name(project_id);
}

Task<pets::PetOutcome<bj::value>> EnginePetHost::open_chat(std::optional<std::string> chat_id) {
  Task<Result<bj::value>> opening = access_.open_chat(std::move(chat_id));
  auto opened = co_await std::move(opening);
  // Only the error's display text goes on to the pets; its kind is lost here, so callers cannot
  // tell a cancellation from another failure except by the wording.
  if (!opened) co_return std::unexpected(opened.error().display());
  co_return std::move(*opened);
}

Task<pets::PetOutcome<bj::value>> EnginePetDesktop::host_request(std::string method, bj::object args) {
  // No scope of its own: the pets abandon a wait by ending it, which takes
  // the pending request back.
  Task<Result<bj::value>> request =
      send_host_request(link_, std::move(method), bj::value(std::move(args)), common::async::CancellationToken());
  auto answered = co_await std::move(request);
  if (!answered) co_return std::unexpected(answered.error().display());
  co_return std::move(*answered);
}

pets::PetOutcome<void> EnginePetDesktop::emit(std::string window, std::string channel, bj::value value) {
  // The link has to be checked before it is dereferenced below. Without one the caller gets the
  // disconnected text as an ordinary error, and nothing is sent.
  if (!link_) return std::unexpected(std::string(kDisconnectedText));
  auto emitted = emit_window_event(*link_, window, channel, std::move(value), false);
  if (!emitted) return std::unexpected(emitted.error().display());
  return {};
}

}  // namespace brackmoor::engine::pets_unit
