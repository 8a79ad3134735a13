/*
 * Gathers the declared units, has them ordered and prints the result as text. Printing works from
 * the declarations alone: no unit is opened, so the graph can be shown without starting the
 * engine.
 */
#include "engine/unit_list.h"

#include "engine/unit_opening.h"

#include <algorithm>
#include <string>

namespace brackmoor::engine {

/// The units the engine's folders declare and the core's own features
/// (written when the build is configured, from the folders that declare
/// one).
std::vector<UnitSpec> folder_unit_specs();

namespace {

void print_line(std::FILE* out, std::string_view label, const std::vector<std::string>& names) {
  if (names.empty()) return;
  std::string line = "  " + std::string(label) + ":";
  // The last name is told by its address, not its text, so a repeated name still gets its comma.
  // The names "a" and "b" under "needs" print as "  needs: a, b".
  for (const std::string& name : names) line += " " + name + (&name == &names.back() ? "" : ",");
  std::fprintf(out, "%s\n", line.c_str());
}

std::vector<std::string> names_of(const std::vector<ServiceKey>& keys) {
  std::vector<std::string> names;
  for (const ServiceKey& key : keys) names.push_back(key.name);
  return names;
}

void print_unit(std::FILE* out, std::string_view heading, const UnitSpec& unit) {
  // A string_view need not end in a null byte, so its length goes along as the precision.
  std::fprintf(out, "%.*s\n", static_cast<int>(heading.size()), heading.data());
  if (unit.phase != UnitPhase::Services) {
    const std::string_view phase = phase_name(unit.phase);
    std::fprintf(out, "  phase: %.*s\n", static_cast<int>(phase.size()), phase.data());
  }
  print_line(out, "needs", names_of(unit.needs));
  print_line(out, "may use", names_of(unit.may_use));
  print_line(out, "provides", names_of(unit.provides));
  print_line(out, "closes after", std::vector<std::string>(unit.closes_after.begin(), unit.closes_after.end()));
}

}  // namespace

std::vector<UnitSpec> engine_units() { return folder_unit_specs(); }

Result<std::vector<UnitSpec>> engine_unit_order(std::vector<UnitSpec> extra) {
  // The extra units join before the ordering, so one that reuses an engine unit's name or provides
  // a service already provided is refused like any other.
  std::vector<UnitSpec> units = engine_units();
  std::ranges::move(extra, std::back_inserter(units));
  return order_units(std::move(units), start_unit_spec());
}

int print_unit_graph(std::FILE* out) {
  auto units = engine_unit_order();
  if (!units) {
    // A refusal goes to stderr and leaves `out` untouched.
    std::fprintf(stderr, "%s\n", units.error().display().c_str());
    return 1;
  }
  print_unit(out, "start: " + std::string(kStartUnit), start_unit_spec());
  for (const UnitSpec& unit : *units) print_unit(out, "unit: " + std::string(unit.name), unit);
  std::fprintf(out, "close order:\n");
  // The indexes refer to the opening order, and the whole list is taken as opened.
  for (std::size_t index : close_order(*units)) {
    std::fprintf(out, "  %.*s\n", static_cast<int>((*units)[index].name.size()), (*units)[index].name.data());
  }
  // Output may still sit in the buffer, so a failed flush also gives exit code 1.
  return std::fflush(out) == 0 ? 0 : 1;
}

}  // namespace brackmoor::engine
