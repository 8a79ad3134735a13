// A core for the settings operations: run one operation on a JSON value,
// read the stored settings back, and a subagent registry whose jobs the
// test sets and whose stops it records.
#pragma once

#include "app-core/core/locked_steps.h"
#include "app-core/core/tests/support/core_test.h"
#include "app-core/core/tests/support/recording_subagents.h"
#include "app-core/mutate_settings/operations.h"

#include <boost/json/serialize.hpp>

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::core::testing {

class SettingsTest : public CoreTest {
 protected:
  static bj::value json(std::string_view text) {
    auto parsed = common::json::parse(text);
    if (!parsed) throw std::runtime_error("test JSON does not parse: " + std::string(text));
    return std::move(*parsed);
  }

  /// Runs one operation on the value written as JSON text.
  Status apply(MutationOperation operation, std::string_view value) {
    MutationContext context{.core = core, .host = core->host, .activate = true, .created_chat_id = std::nullopt};
    const bj::value parsed = json(value);
    return run(operation(context, parsed));
  }

  /// The refusal's display text, or "ok".
  std::string outcome(MutationOperation operation, std::string_view value) {
    Status status = apply(operation, value);
    return status ? std::string("ok") : status.error().display();
  }

  /// The settings map's entry as compact JSON, or "<none>".
  std::string setting(std::string_view key) {
    return read_workspace(*core, [&](const WorkspaceState& workspace) {
      const bj::value* entry = workspace.settings.if_contains(key);
      return entry ? boost::json::serialize(*entry) : std::string("<none>");
    });
  }

  WorkspaceState workspace() {
    return read_workspace(*core, [](const WorkspaceState& workspace) { return workspace; });
  }

  std::shared_ptr<AppCore> core;
};

}  // namespace brackmoor::core::testing
