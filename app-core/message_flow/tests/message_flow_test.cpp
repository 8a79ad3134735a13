/*
 * Drives build_message_flow with sequences of events and compares the resulting flow as JSON text,
 * so block order, member order and value types all count. Most sequences come from a table and
 * pass through a helper that first changes the message as a running turn would, because the flow
 * stores positions in the message's lists rather than the events themselves. Two further tests
 * call the function directly: one to set the lists by hand, one to stream many deltas into a
 * single block.
 */
#include "app-core/message_flow/message_flow.h"

#include "common/json/json.h"
#include "common/testing/json_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brackmoor::core {
namespace {

using common::testing::parse;

/// Applies an event to the message as the turn does before recording it:
/// the activity, change or image joins its list, the text the content.
void apply_then_record(Message& message, const bj::object& event) {
  // An event whose "type" is missing or not a string gets an empty name. It then joins no list and
  // adds no content, but it still reaches build_message_flow, which must ignore it.
  const bj::value* type = event.if_contains("type");
  const std::string_view name = type && type->is_string() ? std::string_view(type->get_string()) : "";
  // The list is created on first use, as a message starts without one. The whole event is stored
  // as the element; the flow depends on the list's length, not on what the element holds.
  auto push = [&](HeapOptional<bj::array>& list) {
    if (!list) list.emplace();
    list->push_back(event);
  };
  // The lists must grow before the event is recorded, because build_message_flow takes size minus
  // one as the event's position. With two activities already stored, a third makes the size 3 and
  // is recorded as 2; recording first would give 1, the position of the activity before it.
  if (name == "activity") push(message.activities);
  if (name == "file-change") push(message.changes);
  if (name == "browser-image") push(message.images);
  // The string check comes first because get_string() needs a value of that kind, and the table
  // includes deltas such as 5 and a missing one.
  if (name == "delta" && event.if_contains("delta") && event.at("delta").is_string()) {
    message.content += event.at("delta").get_string();
  }
  build_message_flow(message, event);
}

// A missing flow is written as "absent", which no JSON array can look like, so it stays distinct
// from an empty flow, written as "[]".
std::string flow_text(const Message& message) {
  return message.flow ? common::json::to_string(bj::value(*message.flow)) : "absent";
}

// One row of the table: a starting flow, the events applied to it in turn, and the exact JSON text
// that must result.
struct FlowCase {
  const char* name;
  const char* flow;  ///< the stored flow before the events; nullptr for none
  std::vector<const char*> events;
  const char* expected;  ///< the flow afterwards, or "absent"
};

// The row on image activities shows the merging best. Two images fill "indices" with 0 and 1, and
// two activities with image titles go into that block's "activities" as 0 and 1. "Read page"
// matches no phrase, so activity 2 opens its own block. The third image then finds an activity
// block last and opens a new images block with index 2, which takes activity 3. In the row on
// ASCII folding, the dotted capital İ is not an ASCII letter, so that title matches no phrase and
// activity 3 stands alone.
const FlowCase kFlowCases[] = {
    {"a message without a flow keeps none", nullptr,
     {R"({"type":"delta","delta":"Hi"})", R"({"type":"activity","title":"Read"})", R"({"type":"status"})"},
     "absent"},
    {"an empty flow gets its first block", "[]", {R"({"type":"status","label":"Planning"})"},
     R"([{"type":"status","label":"Planning","detail":null}])"},
    {"deltas without block ids join one text block", "[]",
     {R"({"type":"delta","delta":"Hel"})", R"({"type":"delta","delta":"lo"})", R"({"type":"delta","delta":" you"})"},
     R"([{"type":"text","text":"Hello you","blockId":null}])"},
    {"block ids decide, and a delta without one joins the last text block", "[]",
     {R"({"type":"delta","delta":"a","blockId":"b1"})", R"({"type":"delta","delta":"b","blockId":"b1"})",
      R"({"type":"delta","delta":"c","blockId":"b2"})", R"({"type":"delta","delta":"d"})",
      R"({"type":"delta","delta":"e","blockId":null})"},
     R"([{"type":"text","text":"ab","blockId":"b1"},{"type":"text","text":"cde","blockId":"b2"}])"},
    {"block ids compare as JSON values", "[]",
     {R"({"type":"delta","delta":"x","blockId":1})", R"({"type":"delta","delta":"y","blockId":"1"})",
      R"({"type":"delta","delta":"z","blockId":"1"})"},
     R"([{"type":"text","text":"x","blockId":1},{"type":"text","text":"yz","blockId":"1"}])"},
    {"a stored text block without a block id", R"([{"type":"text","text":"old"}])",
     {R"({"type":"delta","delta":" new"})", R"({"type":"delta","delta":"!","blockId":"b"})"},
     R"([{"type":"text","text":"old new"},{"type":"text","text":"!","blockId":"b"}])"},
    {"empty and non-text deltas change nothing", R"([{"type":"text","text":"a","blockId":null}])",
     {R"({"type":"delta","delta":""})", R"({"type":"delta","delta":5})", R"({"type":"delta"})",
      R"({"type":"thinking","delta":""})", R"({"type":"thinking","delta":["x"]})"},
     R"([{"type":"text","text":"a","blockId":null}])"},
    {"thinking joins thinking only", "[]",
     {R"({"type":"thinking","delta":"Let me "})", R"({"type":"thinking","delta":"see."})",
      R"({"type":"delta","delta":"Done."})", R"({"type":"thinking","delta":"Again."})"},
     R"([{"type":"thinking","text":"Let me see."},{"type":"text","text":"Done.","blockId":null},)"
     R"({"type":"thinking","text":"Again."}])"},
    {"every status is a block of its own, members copied as they are", "[]",
     {R"({"type":"status","label":"Run","detail":"tests"})", R"({"type":"status","label":3})"},
     R"([{"type":"status","label":"Run","detail":"tests"},{"type":"status","label":3,"detail":null}])"},
    {"activities in a row share a block; text in between starts another", "[]",
     {R"({"type":"activity","title":"Read a.txt"})", R"({"type":"activity","title":"Read b.txt"})",
      R"({"type":"delta","delta":"Now edit."})", R"({"type":"activity","title":"Edit a.txt"})"},
     R"([{"type":"activity","indices":[0,1]},{"type":"text","text":"Now edit.","blockId":null},)"
     R"({"type":"activity","indices":[2]}])"},
    {"only the last block merges", "[]",
     {R"({"type":"file-change","path":"a"})", R"({"type":"file-change","path":"b"})",
      R"({"type":"activity","title":"Run"})", R"({"type":"file-change","path":"c"})"},
     R"([{"type":"changes","indices":[0,1]},{"type":"activity","indices":[0]},{"type":"changes","indices":[2]}])"},
    {"image activities join the images block before them", "[]",
     {R"({"type":"browser-image"})", R"({"type":"browser-image"})", R"({"type":"activity","title":"Took a SCREENSHOT"})",
      R"({"type":"activity","title":"Browser_Snapshot of page"})", R"({"type":"activity","title":"Read page"})",
      R"({"type":"browser-image"})", R"({"type":"activity","title":"Describing image 2"})"},
     R"([{"type":"images","indices":[0,1],"activities":[0,1]},{"type":"activity","indices":[2]},)"
     R"({"type":"images","indices":[2],"activities":[3]}])"},
    {"each image phrase, folded by ASCII letters only", "[]",
     {R"({"type":"browser-image"})", R"({"type":"activity","title":"Screen Capture"})",
      R"({"type":"activity","title":"READING IMAGE TEXT"})", R"({"type":"activity","title":"Image Record Saved"})",
      R"({"type":"browser-image"})", R"({"type":"activity","title":"READİNG İMAGE TEXT"})"},
     R"([{"type":"images","indices":[0,1],"activities":[0,1,2]},{"type":"activity","indices":[3]}])"},
    {"an image activity without images before it is an activity", "[]",
     {R"({"type":"activity","title":"Read"})", R"({"type":"activity","title":"screenshot"})",
      R"({"type":"activity","title":5})"},
     R"([{"type":"activity","indices":[0,1,2]}])"},
    {"other event types leave the flow alone", R"([{"type":"status","label":null,"detail":null}])",
     {R"({"type":"usage","delta":"x"})", R"({"type":"plan"})", R"({"type":"model-resolved"})", R"({"delta":"x"})",
      R"({"type":5,"delta":"x"})"},
     R"([{"type":"status","label":null,"detail":null}])"},
    {"a block that is not an object or has no text type takes nothing", R"(["odd",{"type":1,"text":"t"}])",
     {R"({"type":"delta","delta":"a"})"}, R"(["odd",{"type":1,"text":"t"},{"type":"text","text":"a","blockId":null}])"},
    {"hand-edited lists that are not lists start new blocks",
     R"([{"type":"images","indices":[0],"activities":7}])",
     {R"({"type":"activity","title":"screenshot"})", R"({"type":"activity","title":"x"})"},
     R"([{"type":"images","indices":[0],"activities":7},{"type":"activity","indices":[0,1]}])"},
    {"a damaged indices list is left and a new block starts", R"([{"type":"changes","indices":"x"}])",
     {R"({"type":"file-change"})"}, R"([{"type":"changes","indices":"x"},{"type":"changes","indices":[0]}])"},
};

TEST(MessageFlowTest, EventSequencesGiveTheirBlocks) {
  // Each row gets a new message, but all events of a row share it, so positions count up across
  // the row. The trace names the row when a comparison fails.
  for (const FlowCase& c : kFlowCases) {
    SCOPED_TRACE(c.name);
    Message message;
    message.id = "m1";
    message.role = "assistant";
    // A null text leaves the flow unset, which is different from "[]": without a flow nothing is
    // recorded, while an empty flow takes its first block.
    if (c.flow) message.flow = parse(c.flow).as_array();
    for (const char* event : c.events) apply_then_record(message, parse(event).as_object());
    // The comparison is on text, so a number 1 and a string "1" as block ids differ, and so does a
    // member written in another order.
    EXPECT_EQ(flow_text(message), c.expected);
  }
}

// Calls build_message_flow without the helper, so the lists can be missing, filled or empty
// independently of the events.
TEST(MessageFlowTest, PositionsPointAtTheLastElementOfEachList) {
  Message message;
  // The flow has to exist first, as build_message_flow returns at once for a message without one.
  message.flow.emplace();
  // Nothing applied yet: a missing or empty list counts as position 0.
  build_message_flow(message, parse(R"({"type":"file-change"})").as_object());
  // Three elements put the last one at position 2, although the flow has seen no earlier activity:
  // the position comes from the list, not from a count of events.
  message.activities = parse("[{},{},{}]").as_array();
  // The list is present but empty here, the other way to reach position 0; the missing list is
  // covered by the file change above.
  message.images.emplace();
  build_message_flow(message, parse(R"({"type":"activity","title":"Read"})").as_object());
  build_message_flow(message, parse(R"({"type":"browser-image"})").as_object());
  EXPECT_EQ(flow_text(message),
            R"([{"type":"changes","indices":[0]},{"type":"activity","indices":[2]},{"type":"images","indices":[0]}])");
}

// Streams 2000 deltas under one block id and expects one block with the whole text, which guards
// the path that appends to the stored string in place.
TEST(MessageFlowTest, AStreamedAnswerGrowsOneBlock) {
  Message message;
  message.flow.emplace();
  std::string expected;
  for (int i = 0; i < 2000; ++i) {
    const std::string piece = "part " + std::to_string(i) + ". ";
    expected += piece;
    // The block id is the same in each event. The first delta finds no block and creates one with
    // the id "b"; each later delta finds an equal id in the last block and joins it.
    bj::object event{{"type", "delta"}, {"delta", piece}, {"blockId", "b"}};
    build_message_flow(message, event);
  }
  // This is an ASSERT because the next line reads element 0, which needs a block to be there.
  ASSERT_EQ(message.flow->size(), 1u);
  EXPECT_EQ(message.flow->at(0).at("text").get_string(), expected);
}

}  // namespace
}  // namespace brackmoor::core
