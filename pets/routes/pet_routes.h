// What the pet controller answers: the main window's pets-* methods
// (routes), the pet window's own operations, the settings changes both run,
// and the pet of the remote view. Every function runs on the pet thread.
#pragma once

#include "pets/controller/pet_controller.h"
#include "pets/controller/pet_service.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brackmoor::pets {

inline constexpr std::string_view kUnknownPetRouteText = "Unknown pet route.";
inline constexpr std::string_view kUnknownPetOperationText = "Unknown pet operation.";
inline constexpr std::string_view kLockedOrNotReadyText = "The workspace is locked or not ready.";
inline constexpr std::string_view kNotificationGoneText = "This notification is no longer available.";
inline constexpr std::string_view kPetWindowUnavailableText = "Pet window is unavailable.";

/// One of the main window's pets-* methods: its name and its route.
struct PetRouteRow {
  std::string_view name;
  PetRoute route;
};

/// The main window's pets-* methods, in their order: "pets-state",
/// "pets-configure", "pets-preview-size", "pets-remove", "pets-install".
std::span<const PetRouteRow> pet_routes();
/// The route's answer once the pets are initialised; "Unknown pet route."
/// without one.
PetOutcome<boost::json::value> handle_route(PetController& controller, PetRoute route, const boost::json::object& args);
/// The operation of that name, once the pets may act and are initialised:
/// "open", "state", "disable", "hitboxes", "drag-start", "drag-move",
/// "drag-end", "interactive".
PetOutcome<boost::json::value> handle_operation(PetController& controller, const std::string& name,
                                                const boost::json::object& args);
/// Shows a pet size at once (the window keeps its bottom edge when the pet
/// sits at the bottom); nothing is saved.
PetOutcome<void> preview_size(PetController& controller, double size);
/// {"pets", "settings", "nativeDrag"}.
boost::json::object state_reply(PetController& controller);
/// Applies "size", "selectedId" and "enabled", saves and answers the state reply.
PetOutcome<boost::json::value> configure(PetController& controller, const boost::json::object& values);
/// The selected pet while the Pet Assistant is on; nothing otherwise.
PetOutcome<std::optional<RemotePetView>> remote_pet(PetController& controller, bool include_sprite);

/// The three, for the pet service's loop.
PetRequestHandlers pet_request_handlers();

}  // namespace brackmoor::pets
