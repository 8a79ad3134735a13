// What the system believes about a discovered model: id and name, context
// and output limits, reasoning efforts and where they came from, tools,
// structured outputs, vision and listed prices, then its catalogue details.
#pragma once

#include "common/errors/core_error.h"
#include "providers/catalog/model_catalog_store.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::providers {

inline constexpr std::string_view kInvalidModelIdText = "Provider returned an invalid model ID.";

/// One of the eight reasoning-effort names.
bool is_known_effort(std::string_view name);

/// The details of one discovered entry.
common::Result<boost::json::object> describe_discovered_model(const InstalledModelCatalog& catalog,
                                                              const Provider& provider, const boost::json::value& entry);

/// The details of each entry in order, or the first failure.
common::Result<std::vector<boost::json::object>> describe_discovered_models(const boost::json::array& entries,
                                                                            const InstalledModelCatalog& catalog,
                                                                            const Provider& provider);

/// One model the Claude Code program offers.
struct ClaudeModel {
  std::string id;
  std::string wire_id;
  std::string resolved_model;
  std::string name;
  std::string description;
  std::vector<std::string> efforts;
  bool tools = true;
  bool vision = true;
  std::optional<std::uint64_t> context_window;
  std::optional<std::string> cli_version;
  boost::json::value native_capabilities;
};

/// {"id", "wireId", "resolvedModel", "name", "description", "efforts",
/// "tools", "vision", "contextWindow", "cliVersion", "nativeCapabilities"}.
boost::json::object claude_model_json(const ClaudeModel& model);

/// The details of each record in order, or the first failure.
common::Result<std::vector<boost::json::object>> describe_claude_models(const std::vector<ClaudeModel>& records,
                                                                        const InstalledModelCatalog& catalog,
                                                                        const Provider& provider);

}  // namespace brackmoor::providers
