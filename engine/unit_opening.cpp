/*
 * Turns the units' declarations into an opening order and a closing order, then opens and closes
 * the units by them. order_units works from the declarations alone and refuses a wrong set;
 * open_units takes its result, opens one unit at a time and hands back the shutdown hooks in the
 * order close_order gives. Both orders come from one routine over lists of indexes to wait on,
 * lowest index first for opening and highest first for closing. An index means a place in the list
 * at hand, so order_units and close_order each build their own waits.
 */
#include "engine/unit_opening.h"

#include "app-core/core/action_host.h"
#include "app-core/core/app_lock_host.h"
#include "app-core/core/chat_index_host.h"
#include "app-core/core/command_job_host.h"
#include "app-core/core/credential_host.h"
#include "app-core/core/environment_host.h"
#include "app-core/core/image_host.h"
#include "app-core/core/local_history_host.h"
#include "app-core/core/native_service_handler.h"
#include "app-core/core/saved_change_host.h"
#include "app-core/core/tool_result_host.h"
#include "app-core/core/usage_ledger_host.h"
#include "engine/pets/pet_services.h"
#include "engine/provider_runtime/provider_runtime.h"
#include "engine/saved_changes/saved_change_unit.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_map>

namespace brackmoor::engine {

// The start has no opening of its own: it is handed to order_units beside the list, not in it, and
// that reads only its name and what it provides. What it needs and may use matters to the
// registry, through provide_start_services, and to the printed graph.
UnitSpec start_unit_spec() {
  return {.name = kStartUnit,
          .open = {},
          .needs = services<core::NativeServiceHandler, saved_changes_unit::SavedChangesFolder>(),
          // The desktop host's roles: each refuses the start in its own words when absent.
          .may_use = services<core::AppLockHost, core::ChatIndexHost, core::CommandJobHost, core::CredentialHost,
                              core::EnvironmentHost, core::ImageHost, core::LocalHistoryHost, core::SavedChangeHost,
                              core::ToolResultHost, core::UsageLedgerHost, pets_unit::MainWindowEventListener,
                              EngineProviderRuntime, pets_unit::PetWindowCalls, pets_unit::DesktopNotices, pets_unit::StartCommandReceiver>(),
          .provides = services<StartFacts, native_helpers_unit::NativeHelpers, SessionServices, LifecycleHookList,
                               core::ActionHost>()};
}

Status provide_start_services(core::ServiceRegistry& services, StartFacts facts, native_helpers_unit::NativeHelpersHandle helpers,
                              std::shared_ptr<const SessionServices> session,
                              std::shared_ptr<LifecycleHookList> hooks) {
  // The declaration comes first, so that the registry knows what the start may provide before it
  // is handed anything.
  services.declare(kStartUnit, declaration_of(start_unit_spec()));
  // The braced list is built whole before the loop begins, so all four services are handed over
  // even when an early one is refused; the first refusal is the one returned.
  for (Status provided : {services.provide(kStartUnit, std::make_shared<const StartFacts>(std::move(facts))),
                          services.provide(kStartUnit, std::move(helpers)),
                          services.provide(kStartUnit, std::move(session)),
                          services.provide(kStartUnit, std::move(hooks))}) {
    if (!provided) return provided;
  }
  return {};
}

namespace {

using Waits = std::vector<std::vector<std::size_t>>;

/// The indexes in an order where each comes after those it waits on; among
/// those free to go, the lowest first (or the highest). Those left in a
/// circle are not in it.
std::vector<std::size_t> ordered(const Waits& waits, bool highest_first) {
  // Each pass places one index and then scans again from the preferred end, since that placement
  // may have freed a better one. With waits {{2}, {}, {}} and the lowest first, 0 is held back, 1
  // goes, then 2, then 0: the order is 1, 2, 0. A pass that places nothing ends the loop, and the
  // shorter result tells the caller that there is a circle.
  const std::size_t count = waits.size();
  std::vector<bool> placed(count, false);
  std::vector<std::size_t> order;
  for (bool moved = true; moved && order.size() < count;) {
    moved = false;
    for (std::size_t step = 0; step < count; ++step) {
      const std::size_t index = highest_first ? count - 1 - step : step;
      if (placed[index]) continue;
      if (!std::ranges::all_of(waits[index], [&](std::size_t other) { return placed[other]; })) continue;
      placed[index] = true;
      order.push_back(index);
      moved = true;
      break;
    }
  }
  return order;
}

/// A circle among the indexes `order` left out: each waits on the next, the
/// last on the first, starting at the lowest.
std::vector<std::size_t> circle_of(const Waits& waits, const std::vector<std::size_t>& order) {
  // Needs at least one index missing from `order`; otherwise there is no place to start from.
  std::vector<bool> placed(waits.size(), false);
  for (std::size_t index : order) placed[index] = true;
  std::size_t at = std::ranges::find(placed, false) - placed.begin();
  std::vector<std::size_t> path;
  while (std::ranges::find(path, at) == path.end()) {
    path.push_back(at);
    // There is one to find: an index whose waits were all placed would have been placed by ordered
    // too.
    at = *std::ranges::find_if(waits[at], [&](std::size_t other) { return !placed[other]; });
  }
  // The walk may enter the circle from outside, so the steps before the repeated index are
  // dropped. If 0 waits on 3, 3 on 2 and 2 on 3, the path is 0, 3, 2, the circle 3, 2, and the
  // rotation makes it 2, 3.
  std::vector<std::size_t> circle(std::ranges::find(path, at), path.end());
  std::ranges::rotate(circle, std::ranges::min_element(circle));
  return circle;
}

std::string quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

/// Whether the name `a` comes before `b`: alphabetically ignoring case,
/// and by their bytes where that leaves them level.
bool name_before(std::string_view a, std::string_view b) {
  // Folds ASCII capitals only; other bytes compare as they are.
  const auto folded = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
  const auto [at_a, at_b] = std::ranges::mismatch(a, b, {}, folded, folded);
  if (at_a != a.end() && at_b != b.end()) return folded(*at_a) < folded(*at_b);
  // One name ended while the other goes on, so the shorter comes first: "Pet" before "pets".
  if (at_a != a.end() || at_b != b.end()) return at_a == a.end();
  return a < b;
}

/// The refusal of a unit that waits on one of a later phase.
CoreError phase_refusal(const UnitSpec& unit, std::string_view wait, const UnitSpec& other) {
  return CoreError::invalid("The unit " + quoted(unit.name) + " of the phase " + quoted(phase_name(unit.phase)) +
                            " " + std::string(wait) + " " + quoted(other.name) + " of the later phase " +
                            quoted(phase_name(other.phase)) + ".");
}

/// The refusal of units that wait on each other round in a circle.
CoreError circle_refusal(const std::vector<UnitSpec>& units, const std::vector<std::size_t>& circle,
                         std::string_view to) {
  // A unit that needs a service it provides itself, or closes after itself, makes a circle of one.
  if (circle.size() == 1) {
    return CoreError::invalid("The unit " + quoted(units[circle[0]].name) + " waits on itself to " + std::string(to) +
                              ".");
  }
  std::string names;
  for (std::size_t at = 0; at < circle.size(); ++at) {
    if (at > 0) names += at + 1 == circle.size() ? " and " : ", ";
    names += quoted(units[circle[at]].name);
  }
  return CoreError::invalid("The units " + names + " wait on each other round in a circle to " + std::string(to) +
                            ".");
}

}  // namespace

// Checks names, providers and waits in turn and returns the first refusal met. The specs are moved
// out only at the end, once nothing can be refused any more.
Result<std::vector<UnitSpec>> order_units(std::vector<UnitSpec> listed, const UnitSpec& start) {
  // Stands for the start in the two maps. It is no index into `listed`, so each lookup must test
  // for it before using the value as one.
  constexpr std::size_t kByStart = std::numeric_limits<std::size_t>::max();
  // Among the units free to open, the lowest index goes first: the list by
  // phase, then by name.
  std::ranges::stable_sort(listed, [](const UnitSpec& a, const UnitSpec& b) {
    // Sorting by phase is enough to keep the phases apart while opening: the check below stops a
    // unit from waiting on a later phase, so a free unit of an earlier phase has the lower index
    // and goes first.
    if (a.phase != b.phase) return a.phase < b.phase;
    return name_before(a.name, b.name);
  });
  std::unordered_map<std::string_view, std::size_t> by_name{{start.name, kByStart}};
  for (std::size_t index = 0; index < listed.size(); ++index) {
    // The start's name is in the map already, so a unit that takes it is refused here as well.
    if (!by_name.emplace(listed[index].name, index).second) {
      return std::unexpected(CoreError::invalid("The unit " + quoted(listed[index].name) + " is declared twice."));
    }
  }
  std::unordered_map<std::type_index, std::size_t> provider;
  for (const ServiceKey& key : start.provides) provider.emplace(key.type, kByStart);
  for (std::size_t index = 0; index < listed.size(); ++index) {
    for (const ServiceKey& key : listed[index].provides) {
      // emplace leaves an existing entry alone, so `first` still points to the earlier provider,
      // which the refusal names.
      auto [first, inserted] = provider.emplace(key.type, index);
      if (inserted) continue;
      const std::string_view earlier = first->second == kByStart ? start.name : listed[first->second].name;
      return std::unexpected(CoreError::invalid("The units " + quoted(earlier) + " and " +
                                                quoted(listed[index].name) + " both provide " + key.name + "."));
    }
  }
  Waits opens_after(listed.size());
  Waits closes_after(listed.size());
  for (std::size_t index = 0; index < listed.size(); ++index) {
    const UnitSpec& unit = listed[index];
    for (const ServiceKey& key : unit.needs) {
      auto found = provider.find(key.type);
      if (found == provider.end()) {
        return std::unexpected(
            CoreError::invalid("The unit " + quoted(unit.name) + " needs " + key.name + ", which no unit provides."));
      }
      // What the start provides is there before any unit opens, so it adds no wait.
      if (found->second != kByStart) opens_after[index].push_back(found->second);
    }
    for (const ServiceKey& key : unit.may_use) {
      auto found = provider.find(key.type);
      // Unlike a need, a service that no unit provides is passed over here.
      if (found != provider.end() && found->second != kByStart) opens_after[index].push_back(found->second);
    }
    for (std::size_t other : opens_after[index]) {
      if (listed[other].phase > unit.phase) {
        return std::unexpected(phase_refusal(unit, "opens after", listed[other]));
      }
    }
    for (std::string_view name : unit.closes_after) {
      auto found = by_name.find(name);
      if (found == by_name.end() || found->second == kByStart) {
        return std::unexpected(CoreError::invalid("The unit " + quoted(unit.name) + " closes after " + quoted(name) +
                                                  ", which is no unit."));
      }
      // Earlier phases close last. A unit of the Services phase that closes after a Foundation
      // unit would make the Foundation unit close too early, so the refusal names that one first.
      if (listed[found->second].phase < unit.phase) {
        return std::unexpected(phase_refusal(listed[found->second], "would close before", unit));
      }
      closes_after[index].push_back(found->second);
    }
  }
  const std::vector<std::size_t> order = ordered(opens_after, false);
  if (order.size() < listed.size()) {
    return std::unexpected(circle_refusal(listed, circle_of(opens_after, order), "open"));
  }
  // Only the length counts here: whether there is a circle does not depend on how the units are
  // numbered. The order itself comes later from close_order, over the units in their opening
  // order.
  if (auto closing = ordered(closes_after, true); closing.size() < listed.size()) {
    return std::unexpected(circle_refusal(listed, circle_of(closes_after, closing), "close"));
  }
  std::vector<UnitSpec> units;
  units.reserve(listed.size());
  for (std::size_t index : order) units.push_back(std::move(listed[index]));
  return units;
}

// Expects the units in their opening order and answers indexes into it. For three units of which
// the last closes after the first, 2 is held back, so 1 closes, then 0, then 2.
std::vector<std::size_t> close_order(std::span<const UnitSpec> opened) {
  std::unordered_map<std::string_view, std::size_t> by_name;
  for (std::size_t index = 0; index < opened.size(); ++index) by_name.emplace(opened[index].name, index);
  Waits waits(opened.size());
  for (std::size_t index = 0; index < opened.size(); ++index) {
    for (std::string_view name : opened[index].closes_after) {
      // A unit to close after that did not open is not waited on.
      if (auto found = by_name.find(name); found != by_name.end()) waits[index].push_back(found->second);
    }
  }
  std::vector<std::size_t> order = ordered(waits, true);
  // The units were ordered before they opened, so none is left in a circle;
  // were one, it would still close, in the reverse of the opening order.
  for (std::size_t index = opened.size(); index-- > 0;) {
    if (std::ranges::find(order, index) == order.end()) order.push_back(index);
  }
  return order;
}

namespace {

/// The closes of the units opened so far: the first `opened.size()` units.
std::vector<UnitClose> closes_of(const std::vector<UnitSpec>& units, const std::vector<core::Unit>& opened) {
  std::vector<UnitClose> closes;
  // The opened units are the first ones of `units`, so one index serves both lists. Cutting the
  // specs to that length also keeps close_order from waiting on units that have not opened.
  for (std::size_t index : close_order(std::span(units).first(opened.size()))) {
    if (opened[index].hooks.shutdown) closes.push_back(opened[index].hooks.shutdown);
  }
  return closes;
}

}  // namespace

// `units` is taken by reference into a coroutine, so the caller must keep the list alive until the
// task completes; `shared` is copied into the frame.
Task<Result<OpenedUnits>> open_units(const std::vector<UnitSpec>& units, UnitContext shared) {
  OpenedUnits opened;
  for (const UnitSpec& spec : units) {
    UnitContext context = shared;
    context.unit = spec.name;
    // Declared before the opening runs, as the opening is what asks the registry for services and
    // provides its own under this name.
    context.services->declare(spec.name, declaration_of(spec));
    auto unit = co_await spec.open(context);
    if (!unit) {
      // The unit that failed is not in `opened`, so only those before it are closed. The closing
      // is awaited first, and then the opening's own error is returned.
      co_await close_units(closes_of(units, opened.units));
      co_return std::unexpected(std::move(unit.error()));
    }
    // The declared name replaces whatever name the opening gave its unit.
    unit->name = spec.name;
    opened.units.push_back(std::move(*unit));
  }
  opened.closes = closes_of(units, opened.units);
  co_return opened;
}

Task<void> close_units(std::vector<UnitClose> closes) {
  // Each close ends before the next begins, which is what makes the order hold. The list is taken
  // by value, so the hooks live in the coroutine's frame while they run.
  for (const UnitClose& close : closes) co_await close();
}

}  // namespace brackmoor::engine
