/*
 * Pins the JSON text of outgoing JSON-RPC messages and the sorting of incoming ones, in tables of
 * literal cases. Messages are built from constexpr envelopes and compared as serialized text, so
 * the order of members counts as much as their values. The same incoming texts are then sorted by
 * two envelopes that differ only in what marks a call, and ids are read from parsed values. No
 * peer and no I/O takes part.
 */
#include "common/jsonrpc/envelope.h"

#include "common/json/json.h"

#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <string>

namespace brackmoor::common::jsonrpc {
namespace {

namespace bj = boost::json;

// The parse result is dereferenced unchecked, so a case must hold valid JSON.
bj::value parsed(const std::string& text) { return *json::parse(text); }
// A Boost.JSON object serializes in insertion order, which is what lets the expected texts pin
// where each member stands.
std::string text_of(const bj::object& message) { return json::to_string(bj::value(message)); }

constexpr Envelope kStandard{};
constexpr Envelope kBare{.version_member = false};
constexpr Envelope kIdLast{.id_last = true};

TEST(JsonRpcEnvelope, WritesEachMessageWithItsMembersInOrder) {
  const bj::object params{{"n", 1}};
  struct Case {
    std::string name;
    bj::object written;
    std::string expected;
  };
  const Case cases[] = {
      {"request", kStandard.request(Id(std::uint64_t{7}), "a/b", params),
       R"({"jsonrpc":"2.0","id":7,"method":"a/b","params":{"n":1}})"},
      {"request with a text id", kStandard.request(Id(std::string("x-1")), "a", nullptr),
       R"({"jsonrpc":"2.0","id":"x-1","method":"a","params":null})"},
      {"request without the version", kBare.request(Id(std::uint64_t{1}), "a", params),
       R"({"id":1,"method":"a","params":{"n":1}})"},
      {"request with its id last", kIdLast.request(Id(std::uint64_t{2}), "a", params),
       R"({"jsonrpc":"2.0","method":"a","params":{"n":1},"id":2})"},
      {"notification", kIdLast.notification("n", params), R"({"jsonrpc":"2.0","method":"n","params":{"n":1}})"},
      {"bare notification", kBare.notification("n", bj::object()), R"({"method":"n","params":{}})"},
      {"result", kStandard.result(bj::value("r1"), bj::value(true)), R"({"jsonrpc":"2.0","id":"r1","result":true})"},
      {"bare result", kBare.result(bj::value(8), bj::object()), R"({"id":8,"result":{}})"},
      {"error", kStandard.error(bj::value(nullptr), -32601, "Method not found"),
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"Method not found"}})"},
      {"bare error", kBare.error(bj::value(3), -32000, "no"), R"({"id":3,"error":{"code":-32000,"message":"no"}})"},
  };
  for (const Case& row : cases) EXPECT_EQ(text_of(row.written), row.expected) << row.name;
}

TEST(JsonRpcEnvelope, TellsCallsFromReplies) {
  // Here the mere presence of "method" marks a call, while kStandard asks for a text method.
  constexpr Envelope kAnyMethod{.call_mark = CallMark::MethodMember};
  struct Case {
    std::string message;
    MessageKind by_text_method;
    MessageKind by_method_member;
  };
  // The two columns part only where "method" is there but is no text: with 42 or null, kStandard
  // sees no call and says Reply, kAnyMethod sees a broken call and says Other. An object without
  // "method" is a Reply even when empty; a null id counts as no id.
  const Case cases[] = {
      {R"({"id":1,"result":2})", MessageKind::Reply, MessageKind::Reply},
      {R"({"id":1,"error":{"code":1}})", MessageKind::Reply, MessageKind::Reply},
      {R"({})", MessageKind::Reply, MessageKind::Reply},
      {R"({"id":1,"method":"m"})", MessageKind::Request, MessageKind::Request},
      {R"({"id":"r","method":"m","params":[]})", MessageKind::Request, MessageKind::Request},
      {R"({"method":"m"})", MessageKind::Notification, MessageKind::Notification},
      {R"({"method":"m","id":null})", MessageKind::Notification, MessageKind::Notification},
      {R"({"id":1,"method":42,"result":3})", MessageKind::Reply, MessageKind::Other},
      {R"({"method":null})", MessageKind::Reply, MessageKind::Other},
      {R"([1,2])", MessageKind::Other, MessageKind::Other},
      {R"("text")", MessageKind::Other, MessageKind::Other},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.message);
    EXPECT_EQ(kStandard.kind_of(parsed(row.message)), row.by_text_method);
    EXPECT_EQ(kAnyMethod.kind_of(parsed(row.message)), row.by_method_member);
  }
}

TEST(JsonRpcIds, ReadOnlyWholeNumbersAndTexts) {
  struct Case {
    std::string id;
    std::optional<Id> expected;
  };
  // 18446744073709551615 is the largest 64-bit unsigned value and must survive unrounded. 1.0 is
  // refused although it is whole in value, because it is written as a fraction; the empty text is
  // an id like any other.
  const Case cases[] = {
      {"0", Id(std::uint64_t{0})},
      {"18446744073709551615", Id(std::uint64_t{18446744073709551615ULL})},
      {R"("1")", Id(std::string("1"))},
      {R"("")", Id(std::string())},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"1.0", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const Case& row : cases) {
    const bj::value id = parsed(row.id);
    EXPECT_EQ(read_id(&id), row.expected) << row.id;
  }
  // A null pointer stands for a message without an id member.
  EXPECT_EQ(read_id(nullptr), std::nullopt);
  // An id's type is part of it, so a reply echoing 1 as "1" cannot settle call 1.
  EXPECT_NE(Id(std::uint64_t{1}), Id(std::string("1")));
}

}  // namespace
}  // namespace brackmoor::common::jsonrpc
