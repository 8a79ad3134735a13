/*
 * Keeps the rules that page operations share: how entries are found, how references go stale, how
 * locks are taken and how tokens are joined. An entry's revision and its reference set change
 * together, so a holder of an old observation can be recognised by either. The page registry is
 * covered by the state lock and the owned targets by a separate one; the plain lookup and
 * invalidation helpers take no lock and rely on the caller holding it.
 */
#include "browser-controller/pages/controller_state.h"

#include "browser-controller/pages/wait_steps.h"

#include <boost/json/object.hpp>

#include <string>
#include <utility>

namespace brackmoor::browser {

namespace bj = boost::json;
using common::async::CancellationToken;
using common::async::Task;
using Error = BrowserControllerError;

PageEntry build_page_entry(const DevToolsSession& page) { return new_page_record(page); }

// Both parts matter: the higher revision rejects an old observation even if a later one hands out
// the same reference name, and the cleared set rejects names under the new revision until they are
// entered again.
void invalidate_page_references(PageEntry& entry) {
  entry.revision += 1;
  entry.references.clear();
}

void invalidate_all_references(ControllerState& state) {
  for (PageEntry& entry : state.pages) invalidate_page_references(entry);
}

// The pointer leads into the registry's own list, so it must not be kept past the lock or past a
// change to the list.
PageEntry* find_page_entry(ControllerState& state, std::string_view page_id) {
  for (PageEntry& entry : state.pages) {
    if (entry.id == page_id) return &entry;
  }
  return nullptr;
}

// A selected id that no longer matches an entry is reported the same way as having no selection.
std::expected<PageEntry*, Error> selected_page_entry(ControllerState& state) {
  PageEntry* entry = find_page_entry(state, state.selected_page_id);
  if (entry == nullptr) return std::unexpected(Error::operation("no selected page is available"));
  return entry;
}

Task<std::expected<ControllerStateGuard, Error>> lock_controller_state(BrowserController& controller,
                                                                       CancellationToken token) {
  std::expected<ControllerStateGuard, Error> guard = co_await lock_page_state(controller, std::move(token));
  co_return guard;
}

Task<bool> is_owned_target(OwnedTargets& owned, std::string target_id) {
  // The permit is a named local so that it is held until the coroutine ends; the other two target
  // functions do the same.
  auto permit = co_await owned.lock.acquire();
  co_return owned.ids.contains(target_id);
}

Task<void> add_owned_target(OwnedTargets& owned, std::string target_id) {
  auto permit = co_await owned.lock.acquire();
  owned.ids.insert(std::move(target_id));
}

Task<void> remove_owned_target(OwnedTargets& owned, std::string target_id) {
  auto permit = co_await owned.lock.acquire();
  // Details and id go under one permit, so no other holder of this lock sees one without the
  // other.
  owned.details.erase(target_id);
  owned.ids.erase(target_id);
}

// The controller must still own its browser; operation_cancellation tests for that before calling
// here.
CancellationToken controller_cancellation(const BrowserController& controller) {
  return controller.owned->background_tasks.token;
}

CancellationToken operation_cancellation(const BrowserController& controller, const CancellationToken& token) {
  // A released controller has no token of its own left.
  if (!controller.owned) return token.child();
  // Made from the controller's token, whose list of children is swept each
  // time, so that the operations of a long session leave nothing behind.
  return controller_cancellation(controller).linked_child(token);
}

Task<std::expected<void, Error>> apply_stored_viewport(std::optional<PageViewport> viewport, DevToolsSession page,
                                                       CancellationToken token) {
  if (!viewport) co_return std::expected<void, Error>();
  bj::object params;
  params["width"] = viewport->width;
  params["height"] = viewport->height;
  params["deviceScaleFactor"] = 1;
  params["mobile"] = false;
  std::string method = "Emulation.setDeviceMetricsOverride";
  std::expected<bj::value, Error> applied =
      co_await command_unless_cancelled(std::move(page), std::move(method), std::move(params), std::move(token));
  if (!applied) co_return std::unexpected(std::move(applied.error()));
  co_return std::expected<void, Error>();
}

Task<std::expected<void, Error>> set_page_viewport(BrowserController& controller, std::uint32_t width,
                                                   std::uint32_t height, CancellationToken token) {
  // Both ends are included: 1 and 8,192 pass, 0 and 8,193 are refused.
  const auto in_range = [](std::uint32_t side) { return side >= 1 && side <= kMaxViewportSide; };
  if (!in_range(width) || !in_range(height)) co_return std::unexpected(Error::operation("viewport size is out of range"));
  std::expected<ControllerStateGuard, Error> guard = co_await lock_controller_state(controller, token);
  if (!guard) co_return std::unexpected(std::move(guard.error()));
  ControllerState& state = **guard;
  // Stored before any page is touched, so a failure on the third page leaves the first two
  // resized, the rest as they were, and the new size kept.
  state.live_view_viewport = PageViewport{.width = width, .height = height};
  for (const PageEntry& entry : state.pages) {
    std::expected<void, Error> applied = co_await apply_stored_viewport(state.live_view_viewport, entry.page, token);
    if (!applied) co_return applied;
  }
  co_return std::expected<void, Error>();
}

}  // namespace brackmoor::browser
