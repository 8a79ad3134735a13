// "model/list" paging over the Codex stand-in.
#include "providers/codex/codex_models.h"

#include "common/json/json.h"
#include "providers/codex/tests/support/codex_test_support.h"

#include <boost/json/array.hpp>

#include <string>

namespace brackmoor::providers {
namespace {

namespace bj = boost::json;

class CodexModelsTest : public testing::CodexPeerTest {
 protected:
  /// Every "model/list" request is answered with `reply` (its "$ID" the id).
  std::optional<std::expected<bj::array, ProviderError>> list_with(std::string_view reply,
                                                                  common::async::CancellationToken cancel = {}) {
    bj::object replies;
    replies["model/list"] = bj::array{bj::value(reply)};
    bj::object plan_object;
    plan_object["replies"] = std::move(replies);
    plan(plan_object);
    auto session = connect();
    // The outer optional is empty when the token ended the run; the expected inside it tells a
    // finished list from a failed one.
    auto listed = run(list_codex_models(std::move(cancel), session));
    run(close_codex_app_server(session));
    return listed;
  }
};

// Nothing is filtered: the second "a" and the bare 7 stay. An empty nextCursor counts as no
// cursor, and the one request carries a limit but no cursor.
TEST_F(CodexModelsTest, OnePageWithoutACursorEndsTheListAsReceived) {
  auto listed = list_with(R"({"id":$ID,"result":{"data":[{"id":"a"},{"id":"a"},7],"nextCursor":""}})");
  ASSERT_TRUE(listed && *listed);
  EXPECT_EQ(common::json::to_string(**listed), R"([{"id":"a"},{"id":"a"},7])");
  const auto lines = peer_lines();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0], R"({"id":1,"method":"model/list","params":{"limit":100}})");
}

// The same reply comes back each time, so "c1" never runs out and the count of 1000 requests ends
// the loop. Its data is an object, not an array, and paging goes on regardless.
TEST_F(CodexModelsTest, ARepeatedCursorStopsAfterAThousandRequests) {
  auto listed = list_with(R"({"id":$ID,"result":{"data":{"id":"x"},"nextCursor":"c1"}})");
  ASSERT_TRUE(listed);
  ASSERT_FALSE(*listed);
  EXPECT_EQ(listed->error().kind, kProviderErrorUnterminated);
  EXPECT_EQ(listed->error().message, "Codex model list did not terminate.");
  const auto lines = peer_lines();
  ASSERT_EQ(lines.size(), 1000U);
  EXPECT_EQ(lines[1], R"({"id":2,"method":"model/list","params":{"limit":100,"cursor":"c1"}})");
}

TEST_F(CodexModelsTest, AFailedPageEndsTheList) {
  auto failed = list_with(R"({"id":$ID,"error":{"code":-32603,"message":"no"}})");
  ASSERT_TRUE(failed);
  ASSERT_FALSE(*failed);
  // The server's own text, "no", comes back with the method name in front.
  EXPECT_EQ(failed->error().message, "model/list: no");
}

TEST_F(CodexModelsTest, AFiredTokenSendsNothing) {
  common::async::CancellationToken fired;
  fired.cancel();
  // With the token cancelled before the call, the run yields no result at all, neither a list nor
  // an error.
  EXPECT_FALSE(list_with(R"({"id":$ID,"result":{}})", fired));
  EXPECT_TRUE(peer_lines().empty());
}

}  // namespace
}  // namespace brackmoor::providers
