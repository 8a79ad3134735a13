#include "engine/unit_opening.h"

#include <algorithm>

namespace brackmoor::engine {

Status provide_start_services(core::ServiceRegistry& services, StartFacts facts, host::NativeHelpersHandle helpers,
                              std::shared_ptr<const SessionServices> session,
                              std::shared_ptr<host::LifecycleHookList> hooks) {
  for (Status provided : {services.provide(kStartUnit, std::make_shared<const StartFacts>(std::move(facts))),
                          services.provide(kStartUnit, std::move(helpers)),
                          services.provide(kStartUnit, std::move(session)),
                          services.provide(kStartUnit, std::move(hooks))}) {
    if (!provided) return provided;
  }
  return {};
}

std::vector<std::size_t> close_order(std::span<const UnitRow> rows) {
  std::vector<std::size_t> order;
  std::vector<std::size_t> named;
  for (std::size_t index = rows.size(); index-- > 0;) {
    (rows[index].closes_before.empty() ? order : named).push_back(index);
  }
  auto listed = [&](std::string_view name) {
    return std::ranges::any_of(rows, [&](const UnitRow& row) { return row.name == name; });
  };
  auto place = [&](std::size_t index, std::vector<std::size_t>::iterator before) {
    if (before == order.end()) {
      before = std::find_if(order.begin(), order.end(), [&](std::size_t other) { return other < index; });
    }
    order.insert(before, index);
  };
  // A unit that names another closes just before it, once that one has its
  // place (it may name a third); one whose other unit is not in the list, or
  // that names round in a circle, keeps its place in the reverse order.
  for (bool placed = true; placed && !named.empty();) {
    placed = false;
    for (auto it = named.begin(); it != named.end();) {
      const std::string_view target = rows[*it].closes_before;
      auto before =
          std::find_if(order.begin(), order.end(), [&](std::size_t other) { return rows[other].name == target; });
      if (before == order.end() && listed(target)) {
        ++it;
        continue;
      }
      place(*it, before);
      it = named.erase(it);
      placed = true;
    }
  }
  for (std::size_t index : named) place(index, order.end());
  return order;
}

namespace {

/// The closes of the units opened so far: the rows before the first not opened.
std::vector<UnitClose> closes_of(const std::vector<UnitRow>& rows, const std::vector<core::Subsystem>& units) {
  std::vector<UnitClose> closes;
  for (std::size_t index : close_order(std::span(rows).first(units.size()))) {
    if (units[index].hooks.shutdown) closes.push_back(units[index].hooks.shutdown);
  }
  return closes;
}

}  // namespace

Task<Result<OpenedUnits>> open_units(const std::vector<UnitRow>& rows, UnitContext shared) {
  OpenedUnits opened;
  for (const UnitRow& row : rows) {
    UnitContext context = shared;
    context.unit = row.name;
    auto unit = co_await row.open(context);
    if (!unit) {
      co_await close_units(closes_of(rows, opened.units));
      co_return std::unexpected(std::move(unit.error()));
    }
    unit->name = row.name;
    opened.units.push_back(std::move(*unit));
  }
  opened.closes = closes_of(rows, opened.units);
  co_return opened;
}

Task<void> close_units(std::vector<UnitClose> closes) {
  for (const UnitClose& close : closes) co_await close();
}

}  // namespace brackmoor::engine
