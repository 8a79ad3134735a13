/*
 * Carries out pet requests against one PetController: library changes, settings, size, dragging,
 * notifications and the replies. Callers come in through handle_route, which is given a function
 * such as those in kRoutes, handle_operation, which finds one by name in kOperations, or
 * remote_pet; each runs initialise_pets before it touches the pets. Work that changes settings
 * takes a copy from the host, edits it and gives it to save_pet_settings, so the saved settings
 * stay as they were if an earlier step fails. The first failing step returns its error, and steps
 * already done are not undone.
 */
#include "pets/routes/pet_routes.h"

#include "pets/library/pet_records.h"

#include <boost/json/array.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <utility>

namespace brackmoor::pets {

namespace bj = boost::json;

namespace {

std::unexpected<std::string> refusal(std::string_view text) { return std::unexpected(std::string(text)); }

PetOutcome<bj::value> replied_state(PetController& controller) { return bj::value(state_reply(controller)); }

// Routes ---------------------------------------------------------------------

PetOutcome<bj::value> preview_route(PetController& controller, const bj::object& args) {
  // to_number throws on a value that is not a number, so the kind is tested first. The size is
  // previewed but not saved; configure does that.
  const bj::value* size = args.if_contains("size");
  if (!size || !size->is_number()) return refusal(kPetSizeText);
  const double value = size->to_number<double>();
  if (auto previewed = preview_size(controller, value); !previewed) return std::unexpected(previewed.error());
  bj::object reply;
  reply["size"] = pet_number(value);
  return bj::value(std::move(reply));
}

PetOutcome<bj::value> remove_route(PetController& controller, const bj::object& args) {
  const bj::value* key = args.if_contains("key");
  if (!key || !key->is_string()) return refusal(kPetNotFoundText);
  const std::string chosen(key->get_string());
  const auto& builtin = controller.library.builtin_pets;
  if (std::any_of(builtin.begin(), builtin.end(), [&](const LibraryPet& pet) { return pet.key == chosen; })) {
    return refusal(kBundledStaysText);
  }
  PetSettings settings = controller.host->settings();
  // A selected pet is first replaced in the saved settings by the first built-in pet, or by no pet
  // when there is none, and the window is hidden; only then is the pet removed from the library. A
  // failed save therefore leaves the pet installed.
  if (settings.selected_id == chosen) {
    settings.selected_id = builtin.empty() ? std::string() : builtin.front().key;
    forget_pet_and_notifications(controller);
    if (auto saved = save_pet_settings(controller, std::move(settings)); !saved) return std::unexpected(saved.error());
    controller.dragging = false;
    if (auto hidden = hide_pet_window(controller); !hidden) return std::unexpected(hidden.error());
  }
  if (auto removed = remove_pet(controller.library, chosen); !removed) return refusal(removed.error().text);
  if (auto synced = sync_window(controller); !synced) return std::unexpected(synced.error());
  return replied_state(controller);
}

PetOutcome<bj::value> install_route(PetController& controller, const bj::object& args) {
  std::string path;
  if (const bj::value* given = args.if_contains("path"); given && given->is_string()) {
    path = std::string(given->get_string());
  } else {
    const bj::value* folder = args.if_contains("folder");
    const bool pick_folder = folder && folder->is_bool() && folder->get_bool();
    auto picked = pick_pet_source(controller, pick_folder);
    if (!picked) return std::unexpected(std::move(picked.error()));
    if (!*picked) return replied_state(controller);
    path = std::move(**picked);
  }
  auto installed = install_pet(controller.library, path);
  if (!installed) return refusal(installed.error().text);
  PetSettings settings = controller.host->settings();
  // Only an empty selection is filled, so installing a second pet leaves the current one selected.
  // The enabled flag is not touched.
  if (settings.selected_id.empty()) {
    settings.selected_id = *installed;
    if (auto saved = save_pet_settings(controller, std::move(settings)); !saved) return std::unexpected(saved.error());
  }
  if (auto synced = sync_window(controller); !synced) return std::unexpected(synced.error());
  return replied_state(controller);
}

// Operations -------------------------------------------------------------------

PetOutcome<bj::value> open_operation(PetController& controller, const bj::object& args) {
  PetNotificationBook& book = controller.book;
  std::optional<PetNotification> chosen;
  // A named chat must have a notification or the request is refused. Without a name the active one
  // is used, and if there is none, or its entry is gone, open_chat_from_pet gets no ids. The entry
  // is copied, so taking it out of the book later cannot leave chosen dangling.
  if (const bj::value* chat = args.if_contains("chatId"); chat && chat->is_string()) {
    const auto found = book.notifications.find(std::string_view(chat->get_string()));
    if (found == book.notifications.end()) return refusal(kNotificationGoneText);
    chosen = found->second;
  } else if (book.active) {
    const auto found = book.notifications.find(*book.active);
    if (found != book.notifications.end()) chosen = found->second;
  }
  std::optional<std::string> chat_id;
  std::optional<std::string> message_id;
  if (chosen) {
    chat_id = chosen->chat_id;
    message_id = chosen->message_id;
  }
  if (auto opened = open_chat_from_pet(controller, std::move(chat_id), std::move(message_id)); !opened) {
    return std::unexpected(opened.error());
  }
  // A running or waiting notification stays in the book after it is opened; one in another phase
  // is removed, but only once the chat has opened.
  if (chosen && chosen->phase != PetNotificationPhase::Running && chosen->phase != PetNotificationPhase::Waiting) {
    remove_notification(book, chosen->chat_id);
  }
  book.active = book.order.empty() ? std::nullopt : std::optional<std::string>(book.order.back());
  if (auto pushed = push_state(controller); !pushed) return std::unexpected(pushed.error());
  return bj::value(true);
}

PetOutcome<bj::value> hitboxes_operation(PetController& controller, const bj::object& args) {
  const bj::value* rects = args.if_contains("rects");
  // The list is replaced whole or not at all: one bad box out of three keeps the old boxes, and
  // the reply is still true. all_of holds for an empty list, so a list read as empty clears the
  // boxes.
  if (rects && rects->is_array() && rects->get_array().size() <= 4) {
    auto read = read_rects(rects->get_array());
    if (read && std::all_of(read->begin(), read->end(), is_valid_hitbox)) controller.hitboxes = std::move(*read);
  }
  return bj::value(true);
}

PetOutcome<bj::value> drag_start_operation(PetController& controller) {
  if (controller.native_drag) return bj::value(false);
  auto pointer = pointer_position(controller);
  if (!pointer) return std::unexpected(std::move(pointer.error()));
  if (!controller.window) return refusal(kPetWindowUnavailableText);
  controller.drag_start = DragStart{.window = *controller.window,
                                    .pointer = *pointer,
                                    .origin = sprite_origin(controller, current_pet_size(controller))};
  controller.dragging = true;
  if (auto taken = set_pet_ignore_mouse(controller, false); !taken) return std::unexpected(taken.error());
  return bj::value(true);
}

PetOutcome<bj::value> drag_move_operation(PetController& controller) {
  if (!controller.dragging) return bj::value(true);
  auto pointer = pointer_position(controller);
  if (!pointer) return std::unexpected(std::move(pointer.error()));
  auto area = work_area_for_point(controller, pointer->x, pointer->y);
  if (!area) return std::unexpected(std::move(area.error()));
  // The middle counts as right and bottom: in an area from 0 with width 1920, pointer x 960 gives
  // Right and 959 gives Left. Both are set before sprite_origin is read again, so that the new
  // origin is taken with the new placement.
  controller.side = pointer->x >= area->x + area->width / 2 ? Side::Right : Side::Left;
  controller.vertical = pointer->y >= area->y + area->height / 2 ? Vertical::Bottom : Vertical::Top;
  const Point origin = sprite_origin(controller, current_pet_size(controller));
  const DragStart& start = controller.drag_start;
  // Keeps the sprite in step with the pointer when its origin inside the window changes. With
  // window x 500, origin 20, the pointer moved from 1000 to 900 and a new origin of 140, x is 500
  // + 20 - 100 - 140 = 280. The sprite then stands at 280 + 140 = 420, which is 100 left of its
  // old 520. Each move is worked out from the start of the drag, so rounding or fitting in earlier
  // moves does not add up.
  const double x = start.window.x + start.origin.x + (pointer->x - start.pointer.x) - origin.x;
  const double y = start.window.y + start.origin.y + (pointer->y - start.pointer.y) - origin.y;
  const Rect bounds = fit_into(x, y, start.window.width, start.window.height, *area);
  if (auto moved = set_pet_window_bounds(controller, bounds); !moved) return std::unexpected(moved.error());
  bj::object placement;
  placement["side"] = side_name(controller.side);
  placement["vertical"] = vertical_name(controller.vertical);
  bj::object message;
  message["placement"] = std::move(placement);
  if (auto sent = send_to_pet_window(controller, kPetWindow, kPetStateChannel, bj::value(std::move(message))); !sent) {
    return std::unexpected(sent.error());
  }
  return bj::value(true);
}

PetOutcome<bj::value> drag_end_operation(PetController& controller) {
  // dragging is cleared even when there is no window or the save fails. The place is saved once
  // here; the moves before it write no settings.
  controller.dragging = false;
  if (controller.window) {
    PetSettings settings = controller.host->settings();
    settings.position = window_place(controller);
    if (auto saved = save_pet_settings(controller, std::move(settings)); !saved) return std::unexpected(saved.error());
  }
  return bj::value(true);
}

PetOutcome<bj::value> interactive_operation(PetController& controller, const bj::object& args) {
  const bj::value* active = args.if_contains("active");
  if (controller.native_drag || !active || !active->is_bool()) return bj::value(true);
  // A drag outranks the request: with dragging true and "active" false, interactive stays true and
  // the mouse is not ignored.
  controller.interactive = controller.dragging || active->get_bool();
  if (auto set = set_pet_ignore_mouse(controller, !controller.interactive); !set) return std::unexpected(set.error());
  return bj::value(true);
}

}  // namespace

boost::json::object state_reply(PetController& controller) {
  bj::array pets;
  for (const ListedPet& pet : list_pets(controller.library)) pets.push_back(listed_pet_json(pet));
  bj::object reply;
  reply["pets"] = std::move(pets);
  reply["settings"] = serialize_pet_assistant_settings(controller.host->settings());
  reply["nativeDrag"] = controller.native_drag;
  return reply;
}

// Shared by the preview route and configure. The size goes into the controller's state even when
// there is no window, and the saved settings are left alone.
PetOutcome<void> preview_size(PetController& controller, double size) {
  if (!is_valid_pet_size(size)) return refusal(kPetSizeText);
  controller.state["size"] = pet_number(size);
  controller.last_pointer_key.reset();
  if (!controller.window) return {};
  const Rect now = *controller.window;
  auto area = work_area_for_point(controller, now.x + now.width / 2, now.y + now.height / 2);
  if (!area) return std::unexpected(std::move(area.error()));
  const double height = std::min(pet_window_height(size), area->height);
  // Keeps the bottom edge still for a pet at the bottom: y 700 and height 200 with a new height of
  // 260 give 700 + 200 - 260 = 640, so the edge stays at 900 before fit_into. A pet at the top
  // keeps its y and grows downwards.
  const double y = controller.vertical == Vertical::Bottom ? now.y + now.height - height : now.y;
  if (auto placed = set_pet_window_bounds(controller, fit_into(now.x, y, now.width, height, *area)); !placed) {
    return placed;
  }
  bj::object message;
  message["size"] = pet_number(size);
  return send_to_pet_window(controller, kPetWindow, kPetStateChannel, bj::value(std::move(message)));
}

// Keys that are absent keep their current setting. The size is previewed as soon as it is read,
// but nothing is saved until every key and the merged result have passed.
PetOutcome<bj::value> configure(PetController& controller, const bj::object& values) {
  PetSettings settings = controller.host->settings();
  if (const bj::value* size = values.if_contains("size")) {
    if (!size->is_number()) return refusal(kPetSizeText);
    const double value = size->to_number<double>();
    if (auto previewed = preview_size(controller, value); !previewed) return std::unexpected(previewed.error());
    settings.size = value;
  }
  if (const bj::value* selected = values.if_contains("selectedId")) {
    if (!selected->is_string()) return refusal(kChooseInstalledPetText);
    std::string key(selected->get_string());
    if (!key.empty()) {
      if (auto loaded = load_pet(controller.library, key); !loaded) return refusal(loaded.error().text);
    }
    settings.selected_id = std::move(key);
  }
  if (const bj::value* enabled = values.if_contains("enabled")) {
    if (!enabled->is_bool()) return refusal(kInvalidPetSettingText);
    settings.enabled = enabled->get_bool();
  }
  // Tests the merged settings, not just the keys sent, so "enabled" alone works with the pet
  // already selected, provided that pet still loads.
  if (!settings.enabled) {
    forget_pet_and_notifications(controller);
  } else {
    if (settings.selected_id.empty()) return refusal(kSelectPetFirstText);
    if (auto loaded = load_pet(controller.library, settings.selected_id); !loaded) return refusal(loaded.error().text);
    // The host still returns the settings from before this request, because the save comes later.
    // The test is thus true only on a change from off to on with an empty book.
    if (!controller.host->settings().enabled && controller.book.notifications.empty()) {
      add_current_chat_notification(controller.book, *controller.host);
    }
  }
  if (auto pushed = push_state(controller); !pushed) return std::unexpected(pushed.error());
  if (auto saved = save_pet_settings(controller, std::move(settings)); !saved) return std::unexpected(saved.error());
  if (auto synced = sync_window(controller); !synced) return std::unexpected(synced.error());
  return replied_state(controller);
}

namespace {

// A pet window's operation, given the controller once the pets are
// initialised; the window names it.
struct NamedWork {
  std::string_view name;
  PetRoute work;
};

PetOutcome<bj::value> state_route(PetController& controller, const bj::object&) { return replied_state(controller); }

constexpr std::array<PetRouteRow, 5> kRoutes{{
    {"pets-state", state_route},
    {"pets-configure", configure},
    {"pets-preview-size", preview_route},
    {"pets-remove", remove_route},
    {"pets-install", install_route},
}};

PetOutcome<bj::value> state_operation(PetController& controller, const bj::object&) {
  return bj::value(build_state(controller, true));
}

// Goes through configure so that notifications are cleared and the setting is saved and synced as
// for any other change; the full state reply is swapped for true.
PetOutcome<bj::value> disable_operation(PetController& controller, const bj::object&) {
  bj::object off;
  off["enabled"] = false;
  auto configured = configure(controller, off);
  if (!configured) return std::unexpected(std::move(configured.error()));
  return bj::value(true);
}

// Gives a one-argument operation the two-argument form the table needs. The function is a template
// argument, so each instance is a plain function whose address fits a constexpr table.
template <PetOutcome<bj::value> (*Operation)(PetController&)>
PetOutcome<bj::value> without_arguments(PetController& controller, const bj::object&) {
  return Operation(controller);
}

constexpr std::array<NamedWork, 8> kOperations{{
    {"open", open_operation},
    {"state", state_operation},
    {"disable", disable_operation},
    {"hitboxes", hitboxes_operation},
    {"drag-start", without_arguments<drag_start_operation>},
    {"drag-move", without_arguments<drag_move_operation>},
    {"drag-end", without_arguments<drag_end_operation>},
    {"interactive", interactive_operation},
}};

}  // namespace

std::span<const PetRouteRow> pet_routes() { return kRoutes; }

PetOutcome<bj::value> handle_route(PetController& controller, PetRoute route, const bj::object& args) {
  if (auto ready = initialise_pets(controller); !ready) return std::unexpected(ready.error());
  if (!route) return refusal(kUnknownPetRouteText);
  return route(controller, args);
}

PetOutcome<bj::value> handle_operation(PetController& controller, const std::string& name, const bj::object& args) {
  // Asked before initialise_pets, so a refused operation does not start the pets.
  if (!pets_may_act(controller)) return refusal(kLockedOrNotReadyText);
  if (auto ready = initialise_pets(controller); !ready) return std::unexpected(ready.error());
  const auto operation = std::ranges::find(kOperations, name, &NamedWork::name);
  if (operation == kOperations.end()) return refusal(kUnknownPetOperationText);
  return operation->work(controller, args);
}

// An empty optional means there is no pet to show, because pets may not act or are disabled; an
// error means a step failed.
PetOutcome<std::optional<RemotePetView>> remote_pet(PetController& controller, bool include_sprite) {
  if (!pets_may_act(controller)) return std::optional<RemotePetView>();
  if (auto ready = initialise_pets(controller); !ready) return std::unexpected(ready.error());
  const PetSettings settings = controller.host->settings();
  if (!settings.enabled) return std::optional<RemotePetView>();
  // The loaded pet is reused while its key matches the selection. Pet and key are set together
  // after a good load, so a failed load leaves the earlier pair as it was.
  if (!(controller.loaded_pet && controller.loaded_pet_key == settings.selected_id)) {
    auto loaded = load_pet(controller.library, settings.selected_id);
    if (!loaded) return refusal(loaded.error().text);
    controller.loaded_pet = std::move(*loaded);
    controller.loaded_pet_key = settings.selected_id;
  }
  const PetManifest& manifest = controller.loaded_pet->manifest;
  RemotePetView view{.id = manifest.id,
                     .display_name = manifest.display_name,
                     .description = manifest.description,
                     .spritesheet_path = manifest.spritesheet_path,
                     .sprite_version_number = manifest.sprite_version_number,
                     .sprite = include_sprite ? controller.loaded_pet->sprite_sheet : std::string()};
  return std::optional<RemotePetView>(std::move(view));
}

PetRequestHandlers pet_request_handlers() {
  return PetRequestHandlers{.route = handle_route, .operation = handle_operation, .remote = remote_pet};
}

}  // namespace brackmoor::pets
