/*
 * Plays a tool family for tests by handing out a fixed list of definitions and a scripted answer,
 * while noting each request for the test to check afterwards. The two free functions build a
 * definition and turn a list of them into one comparable text.
 */
#include "engine/tests/support/fake_tool_family.h"

#include <boost/json/object.hpp>

#include <gtest/gtest.h>

namespace brackmoor::engine::testing {

namespace bj = boost::json;

std::shared_ptr<FakeToolFamily> FakeToolFamily::named(std::initializer_list<std::string_view> names) {
  bj::array offered;
  for (std::string_view name : names) offered.push_back(tool_definition(bj::value(name)));
  return std::make_shared<FakeToolFamily>(std::move(offered));
}

bj::array FakeToolFamily::definitions(const core::ToolScope& scope) {
  // Counted before the scope is looked at, so a request answered with nothing counts too.
  ++definition_requests_;
  if (hides_in_internal_chat && scope.internal_chat) return {};
  return offered_;
}

common::async::Task<common::Result<core::ToolOutcome>> FakeToolFamily::call(std::string name, bj::value arguments,
                                                                            core::ToolCallContext context) {
  calls_.push_back({name, arguments, context.scope, context.message_id});
  if (!answer) {
    // ADD_FAILURE marks the test failed but doesn't stop it, so the caller still needs a result,
    // here an error.
    ADD_FAILURE() << "unexpected call of " << name;
    co_return std::unexpected(common::CoreError::service("unexpected call"));
  }
  // The answer is copied out and stays set, so it serves repeated calls.
  co_return *answer;
}

bj::value tool_definition(bj::value name) {
  bj::object parameters{
      {"type", "object"}, {"properties", bj::object()}, {"required", bj::array()}, {"additionalProperties", false}};
  return bj::object{
      {"name", std::move(name)}, {"description", "A family tool."}, {"parameters", std::move(parameters)}};
}

std::string definition_names(const bj::array& definitions) {
  std::string names;
  for (const bj::value& definition : definitions) {
    if (!names.empty()) names += ' ';
    // Entries named "a" and 5 give "a ?": a malformed one keeps its place instead of throwing.
    const bj::value* name = definition.is_object() ? definition.as_object().if_contains("name") : nullptr;
    names += name != nullptr && name->is_string() ? std::string(name->as_string()) : "?";
  }
  return names;
}

}  // namespace brackmoor::engine::testing
