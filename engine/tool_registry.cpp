#include "engine/tool_registry.h"

#include "app-core/cancel/cancel.h"
#include "app-core/core/unit.h"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>

namespace brackmoor::engine {

namespace tool_registry {

/// A definition's "name" when it is a text; a definition without one is
/// never matched.
const bj::string* definition_name(const bj::value& definition) {
  const auto* tool = definition.if_object();
  if (tool == nullptr) return nullptr;
  const bj::value* name = tool->if_contains("name");
  return name == nullptr ? nullptr : name->if_string();
}

}  // namespace tool_registry

Status ToolRegistry::register_tools(std::vector<std::string> names, std::shared_ptr<core::ToolProvider> provider) {
  // A missing provider would fail every later listing and call of its names.
  if (!provider) return std::unexpected(common::CoreError::invalid(kToolNameTakenText));
  std::set<std::string_view> seen;
  for (const std::string& name : names) {
    if (name.empty() || !seen.insert(name).second || providers_.contains(name)) {
      return std::unexpected(common::CoreError::invalid(kToolNameTakenText));
    }
  }
  for (std::string& name : names) providers_.emplace(std::move(name), provider);
  return {};
}

bj::array ToolRegistry::definitions(const core::ToolScope& scope) {
  bj::array merged;
  std::vector<const core::ToolProvider*> asked;
  for (const auto& entry : providers_) {
    const std::shared_ptr<core::ToolProvider>& provider = entry.second;
    if (std::ranges::find(asked, provider.get()) != asked.end()) continue;
    asked.push_back(provider.get());
    for (bj::value& definition : provider->definitions(scope)) {
      const bj::string* name = tool_registry::definition_name(definition);
      if (name == nullptr) continue;
      const auto owner = providers_.find(std::string_view(*name));
      if (owner == providers_.end() || owner->second != provider) continue;
      merged.push_back(std::move(definition));
    }
  }
  return merged;
}

Task<Result<core::ToolOutcome>> ToolRegistry::call(std::string name, bj::value arguments,
                                                   core::ToolCallContext context) {
  if (core::is_cancelled(context.cancel)) co_return std::unexpected(core::cancelled_error(context.cancel));
  const auto found = providers_.find(name);
  if (found == providers_.end()) co_return std::unexpected(common::CoreError::invalid(kToolNotAvailableText));
  // The call keeps its family alive for its whole run.
  std::shared_ptr<core::ToolProvider> provider = found->second;
  bool offered = false;
  for (const bj::value& definition : provider->definitions(context.scope)) {
    const bj::string* offered_name = tool_registry::definition_name(definition);
    if (offered_name != nullptr && std::string_view(*offered_name) == name) {
      offered = true;
      break;
    }
  }
  if (!offered) co_return std::unexpected(common::CoreError::invalid(kToolOutOfScopeText));
  co_return co_await provider->call(std::move(name), std::move(arguments), std::move(context));
}

Result<std::shared_ptr<ToolRegistry>> build_tool_registry(const std::vector<core::ToolFamilyRow>& families) {
  auto registry = std::make_shared<ToolRegistry>();
  for (const core::ToolFamilyRow& family : families) {
    std::vector<std::string> names;
    names.reserve(family.tools.size());
    for (const core::ToolTraits& tool : family.tools) names.push_back(tool.name);
    if (auto registered = registry->register_tools(std::move(names), family.provider); !registered) {
      return std::unexpected(std::move(registered.error()));
    }
  }
  return registry;
}

}  // namespace brackmoor::engine
