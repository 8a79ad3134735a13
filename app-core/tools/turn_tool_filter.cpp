// Which of a turn's candidate definitions (built-in, worker and provider
// tools, in that order) the model is offered.
#include "app-core/core/unit.h"
#include "app-core/core/unit_tables.h"
#include "app-core/tools/builtin_tools.h"

#include <boost/json/value.hpp>

#include <set>
#include <string>
#include <utility>

namespace brackmoor::core {

namespace turn_tool_filter {

constexpr std::string_view kReadAccess = "read";

/// What decides a tool's place in a turn.
struct Offering {
  bool read_only = true;
  ToolOffer offer = ToolOffer::Always;
};

/// A name rule: the exact name, or every name that starts with it.
struct NameRule {
  std::string_view name;
  NameMatch match;
  Offering offering;
};

/// The rules for names whose traits nobody registered, decided by the name
/// as before tools had traits: the tools of the units that do not
/// register yet. A unit that registers its tools brings their traits,
/// and its row here goes. The first rule that matches counts.
constexpr NameRule kUnregisteredNameRules[] = {
    {"git_", NameMatch::Prefix, {true, ToolOffer::GitLinked}},
    {"agent_", NameMatch::Prefix, {true, ToolOffer::Subagents}},
    // The tool that changes files.
    {"restore_file_change", NameMatch::Exact, {false, ToolOffer::Always}},
};

Offering offering_of(const ToolTraits& traits) { return Offering{traits.read_only, traits.offer}; }

/// The core's own traits first, then the registered ones, then the name rules.
Offering offering_for(std::string_view name, const UnitTables* tables) {
  if (const ToolTraits* builtin = builtin_tool_traits(name)) return offering_of(*builtin);
  if (tables != nullptr) {
    if (const ToolTraits* registered = tables->find_tool(name)) return offering_of(*registered);
  }
  for (const NameRule& rule : kUnregisteredNameRules) {
    if (rule.match == NameMatch::Exact ? name == rule.name : name.starts_with(rule.name)) return rule.offering;
  }
  return Offering{};
}

bool offered_where(ToolOffer offer, const TurnToolFilter& filter) {
  switch (offer) {
    case ToolOffer::Always:
      return true;
    case ToolOffer::NotInternal:
      return !filter.internal_agent;
    case ToolOffer::GitLinked:
      return filter.git_enabled && filter.project_provider_link && !filter.internal_agent;
    case ToolOffer::Subagents:
      return filter.subagents_enabled && !filter.internal_agent;
    case ToolOffer::MultiModel:
      return filter.multi_model_pair && !filter.internal_agent;
  }
  return false;
}

bool removed(std::string_view name, const TurnToolFilter& filter) {
  const Offering offering = offering_for(name, filter.tables);
  if (!offered_where(offering.offer, filter)) return true;
  return !offering.read_only && filter.access == kReadAccess;
}

/// The candidate's "name" when it is a text; anything else counts as "".
std::string_view candidate_name(const bj::value& candidate) {
  const auto* tool = candidate.if_object();
  if (tool == nullptr) return {};
  const bj::value* name = tool->if_contains("name");
  if (name == nullptr || !name->is_string()) return {};
  return name->get_string();
}

}  // namespace turn_tool_filter

bj::array filter_turn_tools(bj::array candidates, const TurnToolFilter& filter) {
  using namespace turn_tool_filter;
  std::set<std::string, std::less<>> seen;
  bj::array offered(candidates.storage());
  offered.reserve(candidates.size());
  for (bj::value& candidate : candidates) {
    // A repeat is dropped even when the first of its name was removed by a rule.
    if (!seen.emplace(candidate_name(candidate)).second) continue;
    if (removed(candidate_name(candidate), filter)) continue;
    offered.push_back(std::move(candidate));
  }
  return offered;
}

}  // namespace brackmoor::core
