// A core over a scratch workspace on which the tests call one operation at a
// time, as the dispatcher would.
#pragma once

#include "app-core/core/locked_steps.h"
#include "app-core/core/tests/support/core_test.h"
#include "app-core/mutate_skills/operations.h"

#include <stdexcept>
#include <string_view>

namespace brackmoor::core::testing {

inline bj::value json(std::string_view text) {
  auto parsed = common::json::parse(text);
  if (!parsed) throw std::runtime_error("test JSON does not parse");
  return std::move(*parsed);
}

class OperationTest : public CoreTest {
 protected:
  /// Opens the core over the sample workspace with these members added.
  void open_with(const bj::object& members) {
    bj::value workspace = sample_workspace();
    for (const auto& member : members) workspace.as_object()[member.key()] = member.value();
    write_workspace(workspace);
    core = open();
  }

  Status apply(MutationOperation operation, const bj::value& value) {
    MutationContext context{.core = core, .host = core->host, .activate = true, .created_chat_id = std::nullopt};
    return run(operation(context, value));
  }

  std::shared_ptr<AppCore> core;
};

}  // namespace brackmoor::core::testing
