// A strict stand-in for one native tool family: it offers the definitions it
// was given (none in an internal chat when it is a family that hides there),
// records what it is asked and answers calls only as scripted.
#pragma once

#include "app-core/core/tool_provider.h"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::engine::testing {

/// What a fake family saw of one call.
struct SeenToolCall {
  std::string name;
  boost::json::value arguments;
  core::ToolScope scope;
  std::string message_id;
};

class FakeToolFamily final : public core::ToolProvider {
 public:
  /// Offers the given definitions as they are.
  explicit FakeToolFamily(boost::json::array offered) : offered_(std::move(offered)) {}
  /// Offers one plain definition per name, in the given order.
  static std::shared_ptr<FakeToolFamily> named(std::initializer_list<std::string_view> names);

  /// Offers nothing in a scope whose internalChat is set, as the Git and
  /// browser families do.
  bool hides_in_internal_chat = false;
  /// The answer to every call; a call without one fails the test.
  std::optional<common::Result<core::ToolOutcome>> answer;

  /// How often definitions was asked.
  int definition_requests() const { return definition_requests_; }
  /// The calls the family received, in order.
  const std::vector<SeenToolCall>& calls() const { return calls_; }

  // core::ToolProvider
  boost::json::array definitions(const core::ToolScope& scope) override;
  common::async::Task<common::Result<core::ToolOutcome>> call(std::string name, boost::json::value arguments,
                                                              core::ToolCallContext context) override;

 private:
  boost::json::array offered_;
  int definition_requests_ = 0;
  std::vector<SeenToolCall> calls_;
};

/// A plain definition: {"name", "description", "parameters"}.
boost::json::value tool_definition(boost::json::value name);

/// The "name" members of `definitions` in order, joined by spaces; "?" for
/// one that is not a text.
std::string definition_names(const boost::json::array& definitions);

}  // namespace brackmoor::engine::testing
