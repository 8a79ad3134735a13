// The tool registry over strict fake families: registration all or
// nothing, the merged definitions, and the routing of calls.
#include "engine/tool_registry.h"

#include "common/async/tests/support/async_test_support.h"
#include "common/testing/json_text.h"
#include "engine/tests/support/fake_tool_family.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace brackmoor::engine {
namespace {

using common::CoreError;
using testing::definition_names;
using testing::FakeToolFamily;
using testing::tool_definition;

// An ordinary chat in a project with internal_chat false; a test that needs another scope copies
// this one and changes the field it is about.
core::ToolScope ordinary_scope() {
  return core::ToolScope{.chat_id = "c1",
                         .project_id = "p1",
                         .project_name = "Project",
                         .project_path = "/work/project",
                         .access = "workspace",
                         .internal_chat = false,
                         .git_enabled = true};
}

// Each context gets a cancel scope of its own, so cancelling one call in a loop leaves the next
// one untouched. The message id is fixed so that a test can find it again in what the family saw.
core::ToolCallContext call_context(core::ToolScope scope) {
  core::ToolCallContext context;
  context.scope = std::move(scope);
  context.message_id = "m1";
  context.cancel = core::new_cancel_scope();
  return context;
}

class ToolRegistryTest : public common::async::testing::AsyncTest {
 protected:
  // Runs the registry's task to its end on the test run time, so a test can check the result in
  // the next line. The parameters are taken by value and moved on, which leaves a caller's own
  // arguments intact for a later comparison.
  common::Result<core::ToolOutcome> call(std::string name, bj::value arguments, core::ToolCallContext context) {
    return run(registry.call(std::move(name), std::move(arguments), std::move(context)));
  }

  // Empty at the start of every test, since gtest builds a new fixture for each.
  ToolRegistry registry;
};

struct RefusedRegistration {
  const char* label;
  std::vector<std::string> names;
  // False passes a null provider, so that the names themselves are not the reason for the refusal.
  bool with_provider;
};

TEST_F(ToolRegistryTest, RefusedRegistrationLeavesTheRegistryAsItWas) {
  auto inspector = FakeToolFamily::named({"browse_page"});
  ASSERT_TRUE(registry.register_tools({"browse_page"}, inspector));
  // Offers every name a case tries, so a name registered by mistake shows.
  auto family = FakeToolFamily::named({"a", "new", "fresh", "browse_page", "other"});
  // The refused name stands beside good ones: "new" comes before the empty name and "fresh" before
  // the taken "browse_page". A registry that stored names while still checking the list would
  // leave those behind, and the definitions below would show them.
  const RefusedRegistration cases[] = {
      {"a name twice in one list", {"a", "a"}, true},
      {"an empty name among new ones", {"new", "", "other"}, true},
      {"a name another family serves", {"fresh", "browse_page"}, true},
      {"no provider", {"other"}, false},
  };
  for (const RefusedRegistration& c : cases) {
    auto refused = registry.register_tools(c.names, c.with_provider ? family : nullptr);
    ASSERT_FALSE(refused) << c.label;
    EXPECT_EQ(refused.error(), CoreError::invalid("A native tool name is already registered or invalid.")) << c.label;
  }
  // An empty list is accepted but claims nothing: the family offers five names, yet the
  // definitions still hold "browse_page" alone.
  ASSERT_TRUE(registry.register_tools({}, family));
  EXPECT_EQ(definition_names(registry.definitions(ordinary_scope())), "browse_page");
  EXPECT_EQ(call("a", bj::object(), call_context(ordinary_scope())).error().text(),
            "This native tool is not available.");

  // Names of their own register after another family; both stay reachable.
  ASSERT_TRUE(registry.register_tools({"a", "new"}, family));
  // The second family also offers "browse_page", but the name stays with the family that
  // registered it and is listed once. "fresh" and "other" are offered without being registered, so
  // they stay out.
  EXPECT_EQ(definition_names(registry.definitions(ordinary_scope())), "a new browse_page");
}

TEST_F(ToolRegistryTest, MergesFamiliesByTheirSmallestNameKeepingEachFamilysOrder) {
  // The page family lists its tools in its own order and also offers a tool
  // of the files family; the files family offers a name nobody registered
  // and one it was not registered under.
  auto pages = std::make_shared<FakeToolFamily>(
      bj::array{tool_definition("browser_inspect"), tool_definition("edit_file"), tool_definition("browse_page")});
  // Besides the two names it will register, this family offers a numeric name, a bare string and
  // an object without a name. The merge has to skip these and still keep the good definitions
  // around them.
  auto files = std::make_shared<FakeToolFamily>(bj::array{
      tool_definition("write_file"), tool_definition("unregistered"), tool_definition("edit_file"), tool_definition(7),
      bj::value("not a definition"), bj::object{{"description", "no name"}}, tool_definition("read_file")});
  // Both registration orders must give the same list. The pages come first because their smallest
  // name, "browse_page", sorts before "edit_file", although they list "browser_inspect" ahead of
  // it.
  for (const bool files_first : {true, false}) {
    ToolRegistry merged;
    std::vector<std::pair<std::vector<std::string>, std::shared_ptr<FakeToolFamily>>> order{
        {{"write_file", "edit_file"}, files}, {{"browse_page", "browser_inspect"}, pages}};
    if (!files_first) std::swap(order[0], order[1]);
    for (auto& [names, family] : order) ASSERT_TRUE(merged.register_tools(names, family));
    EXPECT_EQ(definition_names(merged.definitions(ordinary_scope())),
              "browser_inspect browse_page write_file edit_file")
        << (files_first ? "files registered first" : "pages registered first");
  }
}

TEST_F(ToolRegistryTest, AsksEachFamilyOnceAndOrdersNamesByTheirBytes) {
  // One family registered twice is still one family; "\xc3\xa9" sorts after
  // every ASCII letter and a prefix sorts before the longer name.
  auto accented = FakeToolFamily::named({"\xc3\xa9tude"});
  // The smallest name, "alpha", is last in the family's own list and arrives with its second
  // registration. It still moves the whole family ahead of "browse_page", while "zeta" stays first
  // within the family.
  auto plain = FakeToolFamily::named({"zeta", "browser_action", "alpha"});
  auto prefix = FakeToolFamily::named({"browse_page"});
  // The first byte, 0xc3, is negative where char is signed, so a comparison of plain signed chars
  // would put this name first instead of last.
  ASSERT_TRUE(registry.register_tools({"\xc3\xa9tude"}, accented));
  ASSERT_TRUE(registry.register_tools({"zeta", "browser_action"}, plain));
  ASSERT_TRUE(registry.register_tools({"alpha"}, plain));
  ASSERT_TRUE(registry.register_tools({"browse_page"}, prefix));
  EXPECT_EQ(definition_names(registry.definitions(ordinary_scope())),
            "zeta browser_action alpha browse_page \xc3\xa9tude");
  // One definitions call has run so far. Asking per registration would count 2 here, and asking
  // per name 3.
  EXPECT_EQ(plain->definition_requests(), 1);
  EXPECT_EQ(accented->definition_requests(), 1);
}

TEST_F(ToolRegistryTest, EmptyRegistryOffersNothingAndServesNothing) {
  EXPECT_TRUE(registry.definitions(ordinary_scope()).empty());
  // With no family to ask, the call ends in the same error as any name that nobody registered.
  auto refused = call("read_file", bj::object(), call_context(ordinary_scope()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CoreError::invalid("This native tool is not available."));
}

TEST_F(ToolRegistryTest, RefusesCallsItsFamilyDoesNotOfferInTheScope) {
  auto browser = FakeToolFamily::named({"browser_navigate"});
  browser->hides_in_internal_chat = true;
  // Registered under "numbered" but offering it only under a numeric name.
  auto numbered = std::make_shared<FakeToolFamily>(bj::array{tool_definition(7)});
  ASSERT_TRUE(registry.register_tools({"browser_navigate"}, browser));
  // "7" is registered as text while the family offers the number 7; the two must not be taken for
  // the same name.
  ASSERT_TRUE(registry.register_tools({"numbered", "7"}, numbered));
  core::ToolScope internal = ordinary_scope();
  internal.internal_chat = true;
  // The browser family hides its tool in an internal chat, and the numeric name is no usable
  // definition, so nothing remains.
  EXPECT_TRUE(registry.definitions(internal).empty());
  for (auto [name, scope] : {std::pair{"browser_navigate", internal}, std::pair{"numbered", ordinary_scope()},
                             std::pair{"7", ordinary_scope()}}) {
    auto refused = call(name, bj::object(), call_context(scope));
    ASSERT_FALSE(refused) << name;
    // These names are registered, so the error differs from the one for an unknown name: the
    // family was found, but its definitions for this scope lack the tool.
    EXPECT_EQ(refused.error(), CoreError::invalid("This native tool is unavailable in the current scope.")) << name;
  }
  // The refusal comes before the family's own call, so a hidden tool never runs.
  EXPECT_TRUE(browser->calls().empty());
  EXPECT_TRUE(numbered->calls().empty());
}

TEST_F(ToolRegistryTest, CancelledCallAsksNobody) {
  auto files = FakeToolFamily::named({"read_file"});
  ASSERT_TRUE(registry.register_tools({"read_file"}, files));
  // The unregistered name must also end as cancelled. This pins the order of the checks: looking
  // up the name first would answer that the tool is not available.
  for (const char* name : {"read_file", "not_registered"}) {
    core::ToolCallContext context = call_context(ordinary_scope());
    core::cancel_with_reason(context.cancel, "Stopped by you.");
    auto cancelled = call(name, bj::object(), std::move(context));
    ASSERT_FALSE(cancelled) << name;
    EXPECT_EQ(cancelled.error(), CoreError::cancelled("Stopped by you.")) << name;
  }
  // Not even the definitions were requested, so a cancelled call costs the family no work.
  EXPECT_EQ(files->definition_requests(), 0);
  EXPECT_TRUE(files->calls().empty());
}

TEST_F(ToolRegistryTest, HandsTheCallOnAndItsOutcomeBackUnchanged) {
  auto browser = FakeToolFamily::named({"browser_snapshot", "browser_action"});
  ASSERT_TRUE(registry.register_tools({"browser_snapshot", "browser_action"}, browser));
  const bj::value arguments = common::testing::parse(R"({"selector":"#go","extra":[1,2.5,null]})");

  browser->answer = core::ToolOutcome{.result = common::testing::parse(R"({"ok":true,"title":"Page"})"),
                                      .image = "data:image/png;base64,iVBORw0KGgo="};
  auto outcome = call("browser_action", arguments, call_context(ordinary_scope()));
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(outcome->result, common::testing::parse(R"({"ok":true,"title":"Page"})"));
  EXPECT_EQ(outcome->image, "data:image/png;base64,iVBORw0KGgo=");

  // A family's own error must come back with its kind and text, not turned into one of the
  // registry's refusals.
  browser->answer = std::unexpected(CoreError::storage("disk full"));
  auto failed = call("browser_snapshot", bj::object(), call_context(ordinary_scope()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), CoreError::storage("disk full"));

  // Both calls, the failed one included, reached the family exactly once. The check is an ASSERT
  // because the lines after it index into the list.
  ASSERT_EQ(browser->calls().size(), 2u);
  const testing::SeenToolCall& seen = browser->calls()[0];
  EXPECT_EQ(seen.name, "browser_action");
  EXPECT_EQ(seen.arguments, arguments);
  EXPECT_EQ(seen.message_id, "m1");
  EXPECT_EQ(seen.scope.chat_id, "c1");
  EXPECT_EQ(seen.scope.project_path, "/work/project");
  EXPECT_EQ(browser->calls()[1].name, "browser_snapshot");
}

}  // namespace
}  // namespace brackmoor::engine
