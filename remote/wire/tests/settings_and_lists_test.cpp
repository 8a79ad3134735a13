/*
 * Checks the readers that turn parsed JSON into settings, scope and project lists, receipts and
 * chat summaries. Most rows parse a literal, read it and write the result back, so one text shows
 * either the accepted record in canonical form or the exact refusal. The readers differ in
 * strictness on purpose of their inputs, and the tables fix where: which keys may be missing,
 * whether an array stands for a record and whether unknown keys are tolerated. Other tests write a
 * record first and demand an equal one after reading.
 */
#include "common/json/json.h"
#include "remote/wire/json_out.h"
#include "remote/wire/readers.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

namespace brackmoor::remote::wire {
namespace {

// Bad test text is recorded as a failure and replaced by a JSON null, so the caller has a value to
// go on with.
boost::json::value json(std::string_view text) {
  auto parsed = common::json::parse(text);
  if (!parsed) ADD_FAILURE() << "not JSON: " << text;
  return parsed.value_or(boost::json::value());
}

// Folds both outcomes into one text for the tables. It works for a record type that has a to_json
// overload; the prefix keeps a refusal apart from written JSON.
template <class T>
std::string written_or_refusal(const ReadResult<T>& read) {
  return read ? to_json(*read) : "refused: " + read.error();
}

struct ValueCase {
  std::string_view given;
  std::string_view expected;  // the written record or "refused: " and the message
};

TEST(SettingsReaders, StrictFormTakesExactlyTheFourKeys) {
  // Key order is free, but the four keys must all be present and no other is taken. The port must
  // be a JSON integer from 0 to 65535, so 65536, -1, 1.0 and the text \"80\" are all refused, with
  // messages that tell a wrong range from a wrong type. Null is not accepted as a missing value,
  // and the array form is refused.
  const ValueCase cases[] = {
      {R"({"enabled":true,"lan":false,"address":"","port":47999})",
       R"({"enabled":true,"lan":false,"address":"","port":47999})"},
      {R"({"port":65535,"address":"10.0.0.2","lan":true,"enabled":false})",
       R"({"enabled":false,"lan":true,"address":"10.0.0.2","port":65535})"},
      {R"({"enabled":true,"lan":false,"address":""})", "refused: missing field `port`"},
      {R"({})", "refused: missing field `enabled`"},
      {R"({"enabled":true,"lan":false,"address":"","port":0,"extra":1})",
       "refused: unknown field `extra`, expected one of `enabled`, `lan`, `address`, `port`"},
      {R"({"enabled":true,"lan":false,"address":"","port":65536})",
       "refused: invalid value: integer `65536`, expected u16"},
      {R"({"enabled":true,"lan":false,"address":"","port":-1})", "refused: invalid value: integer `-1`, expected u16"},
      {R"({"enabled":true,"lan":false,"address":"","port":1.0})",
       "refused: invalid type: floating point `1.0`, expected u16"},
      {R"({"enabled":true,"lan":false,"address":"","port":"80"})",
       "refused: invalid type: string \"80\", expected u16"},
      {R"({"enabled":"true","lan":false,"address":"","port":0})",
       "refused: invalid type: string \"true\", expected a boolean"},
      {R"({"enabled":true,"lan":null,"address":"","port":0})", "refused: invalid type: null, expected a boolean"},
      {R"({"enabled":true,"lan":false,"address":null,"port":0})", "refused: invalid type: null, expected a string"},
      {R"([true,false,"",0])", "refused: invalid type: sequence, expected struct Settings"},
      {R"(null)", "refused: invalid type: null, expected struct Settings"},
  };
  for (const ValueCase& c : cases)
    EXPECT_EQ(written_or_refusal(read_settings_strict(json(c.given))), c.expected) << c.given;
}

TEST(SettingsReaders, StoredFormTakesDefaultsAndTheArrayForm) {
  // A missing key or a short array takes the defaults false, false, empty and 0, so [true] sets
  // only the first member. Being lenient ends there: a null is refused and not replaced by the
  // default, an unknown key is refused, and a fifth array element is an error. Array elements are
  // matched by position, in the order enabled, lan, address, port.
  const ValueCase cases[] = {
      {R"({})", R"({"enabled":false,"lan":false,"address":"","port":0})"},
      {R"({"enabled":true})", R"({"enabled":true,"lan":false,"address":"","port":0})"},
      {R"({"port":8080,"lan":true})", R"({"enabled":false,"lan":true,"address":"","port":8080})"},
      {R"([])", R"({"enabled":false,"lan":false,"address":"","port":0})"},
      {R"([true])", R"({"enabled":true,"lan":false,"address":"","port":0})"},
      {R"([true,true,"10.0.0.2",8080])", R"({"enabled":true,"lan":true,"address":"10.0.0.2","port":8080})"},
      {R"([true,true,"10.0.0.2",8080,1])",
       "refused: invalid length 5, expected struct Settings with at most 4 elements"},
      {R"([null])", "refused: invalid type: null, expected a boolean"},
      {R"({"port":70000})", "refused: invalid value: integer `70000`, expected u16"},
      {R"({"enabled":null})", "refused: invalid type: null, expected a boolean"},
      {R"({"enabled":1})", "refused: invalid type: integer `1`, expected a boolean"},
      {R"({"address":7})", "refused: invalid type: integer `7`, expected a string"},
      {R"({"host":"x"})", "refused: unknown field `host`, expected one of `enabled`, `lan`, `address`, `port`"},
      {R"("on")", "refused: invalid type: string \"on\", expected struct Settings"},
      {R"(true)", "refused: invalid type: boolean `true`, expected struct Settings"},
  };
  for (const ValueCase& c : cases)
    EXPECT_EQ(written_or_refusal(read_settings_stored(json(c.given))), c.expected) << c.given;
}

TEST(SettingsReaders, WrittenSettingsReadBackBothWays) {
  // No member holds its default value, so a member lost on the way out or back would show up in
  // the stored form as well, which would otherwise fill it in silently.
  const Settings settings{true, true, "192.168.1.4", 47832};
  const std::string written = common::json::to_string(settings_value(settings));
  EXPECT_EQ(written, R"({"enabled":true,"lan":true,"address":"192.168.1.4","port":47832})");
  // The read result is compared with the settings directly, so a refusal fails the check without
  // being dereferenced.
  EXPECT_EQ(read_settings_strict(json(written)), settings);
  EXPECT_EQ(read_settings_stored(json(written)), settings);
}

struct ListCase {
  const char* label;
  // One object feeds both readers, so each row gives two independent outcomes; a refused scope
  // list does not keep the projects from being read.
  std::string_view arguments;  // the desktop's arguments object
  std::string_view scopes;     // the written set or the refusal
  std::string_view projects;
};

std::string projects_outcome(const ReadResult<std::set<std::string, std::less<>>>& read) {
  if (!read) return "refused: " + read.error();
  std::string out;
  // The brackets show where each id ends, so ids a and b cannot look like a single id ab. An empty
  // set gives an empty text, as the row with empty lists expects.
  for (const std::string& id : *read) out += "<" + id + ">";
  return out;
}

TEST(DesktopLists, ReadAsSetsAndRefuseOtherValues) {
  // The full list of names is part of the refusal, in scope order, so a new or renamed scope needs
  // a change here too.
  const std::string nine =
      "expected one of `projects:read`, `models:read`, `chats:read`, `chats:create`, `messages:send`, "
      "`chats:steer`, `chats:stop`, `usage:read`, `pet:read`";
  const std::string unknown_admin = "refused: unknown variant `admin`, " + nine;
  const std::string unknown_upper = "refused: unknown variant `CHATS:READ`, " + nine;
  // Duplicates collapse and order is lost: b, a, b is read as a, b. A missing key is refused just
  // like a null, so no list is not the same as an empty list, which is accepted. One bad element
  // refuses the whole list, even when a valid one precedes it, as in chats:read followed by admin.
  const ListCase cases[] = {
      {"sets in their order",
       R"({"scopes":["pet:read","chats:read","projects:read","chats:read"],"projectIds":["b","a","b"]})",
       R"(["projects:read","chats:read","pet:read"])", "<a><b>"},
      {"empty lists", R"({"scopes":[],"projectIds":[]})", "[]", ""},
      {"missing keys", R"({})", "refused: invalid type: null, expected a sequence",
       "refused: invalid type: null, expected a sequence"},
      {"null values", R"({"scopes":null,"projectIds":null})", "refused: invalid type: null, expected a sequence",
       "refused: invalid type: null, expected a sequence"},
      {"single texts", R"({"scopes":"chats:read","projectIds":"P"})",
       "refused: invalid type: string \"chats:read\", expected a sequence",
       "refused: invalid type: string \"P\", expected a sequence"},
      {"objects", R"({"scopes":{},"projectIds":{"P":true}})", "refused: invalid type: map, expected a sequence",
       "refused: invalid type: map, expected a sequence"},
      {"unknown names and numbers", R"({"scopes":["chats:read","admin"],"projectIds":["P",1]})", unknown_admin,
       "refused: invalid type: integer `1`, expected a string"},
      {"names are case-sensitive", R"({"scopes":["CHATS:READ"],"projectIds":["P",null]})", unknown_upper,
       "refused: invalid type: null, expected a string"},
      {"element of another kind", R"({"scopes":[5],"projectIds":[["P"]]})",
       "refused: invalid type: integer `5`, expected enum Scope", "refused: invalid type: sequence, expected a string"},
  };
  for (const ListCase& c : cases) {
    // Kept in a named variable because the object reference and the member pointers below point
    // into it; they would dangle if it were a temporary.
    const boost::json::value arguments = json(c.arguments);
    const boost::json::object& object = arguments.as_object();
    // if_contains gives a null pointer for a missing key, and that pointer is passed on as it is,
    // so the readers must handle it themselves.
    EXPECT_EQ(written_or_refusal(read_scope_list(object.if_contains("scopes"))), c.scopes) << c.label;
    EXPECT_EQ(projects_outcome(read_project_list(object.if_contains("projectIds"))), c.projects) << c.label;
  }
}

TEST(StoredRecords, ReceiptsAndSummariesReadBackAsWritten) {
  // The second sequence is the largest 64-bit unsigned value. It comes back equal only if it stays
  // an integer the whole way, since a double would round it up by one.
  const MutationReceipt receipts[] = {
      {"C", ChatStatus::Cancelled, std::nullopt},
      {"C", ChatStatus::WaitingForApproval, 18446744073709551615ULL},
  };
  for (const MutationReceipt& receipt : receipts) {
    EXPECT_EQ(read_mutation_receipt(json(to_json(receipt))), receipt) << to_json(receipt);
  }
  // The first title holds a quote and a newline, so escaping and unescaping must cancel out; the
  // second is empty and must not turn into a missing one.
  const ChatSummary summaries[] = {
      {"c1", "p1", "Plan \"x\"\n", ChatStatus::Finished, std::nullopt},
      {"c2", "p1", "", ChatStatus::Failed, "rev"},
  };
  for (const ChatSummary& summary : summaries) {
    EXPECT_EQ(read_chat_summary(json(to_json(summary))), summary) << to_json(summary);
  }
}

TEST(StoredRecords, ReceiptReaderRules) {
  // Unlike the settings readers, this one skips unknown keys such as note, whatever they hold. A
  // missing sequence counts as none in the object form, but the array form needs all three
  // elements, with null standing for none. The state must be one of the seven listed names, and
  // the sequence a non-negative integer, so 1.0 and -1 are refused for different reasons.
  const ValueCase cases[] = {
      {R"({"chat_id":"C","state":"queued"})", R"({"chat_id":"C","state":"queued","sequence":null})"},
      {R"({"chat_id":"C","state":"queued","sequence":3,"note":{"any":[1]}})",
       R"({"chat_id":"C","state":"queued","sequence":3})"},
      {R"(["C","running",null])", R"({"chat_id":"C","state":"running","sequence":null})"},
      {R"(["C","running"])", "refused: invalid length 2, expected struct MutationReceipt with 3 elements"},
      {R"({"chat_id":"C","state":"done"})",
       "refused: unknown variant `done`, expected one of `idle`, `queued`, `running`, `waiting_for_approval`, "
       "`finished`, `failed`, `cancelled`"},
      {R"({"chat_id":"C","state":"idle","sequence":1.0})", "refused: invalid type: floating point `1.0`, expected u64"},
      {R"({"chat_id":"C","state":"idle","sequence":-1})", "refused: invalid value: integer `-1`, expected u64"},
      {R"({"chat_id":"C"})", "refused: missing field `state`"},
      {R"({"state":"idle"})", "refused: missing field `chat_id`"},
  };
  for (const ValueCase& c : cases)
    EXPECT_EQ(written_or_refusal(read_mutation_receipt(json(c.given))), c.expected) << c.given;
  // Summaries follow the same rule for optional members: a missing revision is read as none and
  // written back as null.
  EXPECT_EQ(written_or_refusal(read_chat_summary(json(R"({"id":"c","project_id":"p","title":"t","status":"idle"})"))),
            R"({"id":"c","project_id":"p","title":"t","status":"idle","revision":null})");
  // The title is required, although an empty one is valid, so leaving it out is refused.
  EXPECT_EQ(written_or_refusal(read_chat_summary(json(R"({"id":"c","project_id":"p","status":"idle"})"))),
            "refused: missing field `title`");
}

}  // namespace
}  // namespace brackmoor::remote::wire
