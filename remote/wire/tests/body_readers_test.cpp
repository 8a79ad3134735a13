/*
 * Runs request bodies through the strict readers and compares the result as text, so that accepted
 * records and refusals fit in one table. An accepted body is written back as canonical JSON, which
 * shows how different spellings of an id or the array form end in the same record. A refused one
 * yields the reader's message behind a fixed prefix. A second test calls the UUID reader directly,
 * without a body around it.
 */
#include "remote/wire/json_out.h"
#include "remote/wire/readers.h"

#include <gtest/gtest.h>

#include <functional>

namespace brackmoor::remote::wire {
namespace {

// What a reader made of a body: the canonical text of the record, or
// "refused: " and the reader's message.
using Outcome = std::function<std::string(std::string_view)>;

// Record is deduced from the reader's signature, which also selects the to_json overload. The
// lambda keeps a copy of the function pointer, so the Outcome depends on nothing local to this
// call.
template <class Record>
Outcome outcome_of(ReadResult<Record> (*reader)(std::string_view)) {
  return [reader](std::string_view body) {
    const auto read = reader(body);
    // A written record starts with a brace, so it can't be mistaken for a refusal. The message
    // follows the prefix unchanged, which lets a case demand its exact wording.
    return read ? to_json(*read) : "refused: " + read.error();
  };
}

// The cases hold pointers to these objects, which live at namespace scope and so outlast every
// table.
const Outcome kCreate = outcome_of(read_create_chat_request);
const Outcome kSend = outcome_of(read_send_message_request);
const Outcome kSteer = outcome_of(read_steer_request);
const Outcome kStop = outcome_of(read_stop_request);
// Written by hand because a pairing is shown as "code " and its code, not through to_json.
const Outcome kPair = [](std::string_view body) {
  const auto read = read_pair_request(body);
  return read ? "code " + read->code : "refused: " + read.error();
};

// Lower case with hyphens, the form in which ids are written back. Bodies may spell the same id
// otherwise, but the expected records always hold this spelling.
constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Has no colon, so it differs from the start of every real refusal and can serve as a marker in
// the expected column.
constexpr const char* kAnyRefusal = "refused";

struct BodyCase {
  const char* label;
  const Outcome* reader;
  std::string body;
  // The canonical text, the whole refusal, or kAnyRefusal for the parser's own.
  std::string expected;
};

// Writes the opening brace and the request_id member, then leaves the object open: rest must bring
// its own comma and the closing brace. with_id("}") is thus a whole stop request. It serves for
// bodies and for expected texts alike.
std::string with_id(std::string_view rest) {
  return std::string(R"({"request_id":")") + kId + "\"" + std::string(rest);
}

TEST(BodyReaders, ReadRecordsStrictly) {
  // Absent optionals are written as null, so a body without title and selection has the same
  // canonical text as one that gives both as null.
  const std::string create_bare =
      std::string(R"({"request_id":")") + kId + R"(","project_id":"P","title":null,"selection":null})";
  // Optional fields may be left out of an object but not out of an array: an id and "P" alone make
  // an array of length 2 where CreateChatRequest needs 4. Fields of an array are read by position,
  // so ["x", id] fails on "x" as the UUID. A repeated key is refused even when both values are
  // equal. The rows with 65536 opening brackets demand an ordinary refusal, where unbounded
  // recursion could exhaust the stack.
  const BodyCase cases[] = {
      {"create without optionals", &kCreate, with_id(R"(,"project_id":"P"})"), create_bare},
      {"create with selection", &kCreate, with_id(R"(,"project_id":"P","title":"T","selection":{"reference":"m"}})"),
       with_id(R"(,"project_id":"P","title":"T","selection":{"reference":"m","effort":null}})")},
      {"selection as an array", &kCreate, with_id(R"(,"project_id":"P","selection":["m","high"]})"),
       with_id(R"(,"project_id":"P","title":null,"selection":{"reference":"m","effort":"high"}})")},
      {"upper-case simple id", &kCreate, R"({"request_id":"0F8FAD5BD9CB469FA16570867728950E","project_id":"P"})",
       create_bare},
      {"braced id", &kCreate, R"({"request_id":"{0f8fad5b-d9cb-469f-a165-70867728950e}","project_id":"P"})",
       create_bare},
      {"urn id", &kCreate, R"({"request_id":"urn:uuid:0F8FAD5B-D9CB-469F-A165-70867728950E","project_id":"P"})",
       create_bare},
      {"the nil id is a UUID", &kStop, R"({"request_id":"00000000000000000000000000000000"})",
       R"({"request_id":"00000000-0000-0000-0000-000000000000"})"},
      {"array form", &kCreate, std::string(R"([")") + kId + R"(","P",null,null])", create_bare},
      {"array form of send", &kSend, std::string(R"([")") + kId + R"(","hi",null])",
       with_id(R"(,"content":"hi","selection":null})")},
      {"white space around", &kSteer, " \n\t" + with_id(R"(,"content":"x"})") + "\r\n ", with_id(R"(,"content":"x"})")},
      // Keys the record does not know.
      {"misspelt field", &kCreate, with_id(R"(,"project_id":"P","titel":"x"})"),
       "refused: unknown field `titel`, expected one of `request_id`, `project_id`, `title`, `selection`"},
      {"stop with a second field", &kStop, with_id(R"(,"content":"x"})"),
       "refused: unknown field `content`, expected `request_id`"},
      {"steer with a selection", &kSteer, with_id(R"(,"content":"x","selection":null})"),
       "refused: unknown field `selection`, expected `request_id` or `content`"},
      {"unknown key in the selection", &kSend, with_id(R"(,"content":"x","selection":{"reference":"m","model":"n"}})"),
       "refused: unknown field `model`, expected `reference` or `effort`"},
      {"pair with more", &kPair, R"({"code":"01234567","x":1})", "refused: unknown field `x`, expected `code`"},
      // Repeats, missing fields, wrong types.
      {"repeated key", &kCreate, with_id(R"(,"project_id":"P","project_id":"Q"})"),
       "refused: duplicate field `project_id`"},
      {"repeated id with equal values", &kStop, with_id(std::string(R"(,"request_id":")") + kId + "\"}"),
       "refused: duplicate field `request_id`"},
      {"repeated key in the selection", &kSend,
       with_id(R"(,"content":"x","selection":{"reference":"m","effort":null,"effort":"low"}})"),
       "refused: duplicate field `effort`"},
      {"repeated key in a selection of the array form", &kSend,
       std::string(R"([")") + kId + R"(","x",{"reference":"m","reference":"m"}])",
       "refused: duplicate field `reference`"},
      {"empty object", &kStop, "{}", "refused: missing field `request_id`"},
      {"no project", &kCreate, with_id("}"), "refused: missing field `project_id`"},
      {"no content", &kSteer, with_id("}"), "refused: missing field `content`"},
      {"selection without reference", &kCreate, with_id(R"(,"project_id":"P","selection":{"effort":"low"}})"),
       "refused: missing field `reference`"},
      {"null content", &kSend, with_id(R"(,"content":null})"), "refused: invalid type: null, expected a string"},
      {"number as title", &kCreate, with_id(R"(,"project_id":"P","title":5})"),
       "refused: invalid type: integer `5`, expected a string"},
      {"1.0 as text", &kSteer, with_id(R"(,"content":1.0})"),
       "refused: invalid type: floating point `1.0`, expected a string"},
      {"selection as text", &kSend, with_id(R"(,"content":"x","selection":"m"})"),
       "refused: invalid type: string \"m\", expected struct ModelSelection"},
      {"body as text", &kCreate, R"("hello")",
       "refused: invalid type: string \"hello\", expected struct CreateChatRequest"},
      {"body as null", &kPair, "null", "refused: invalid type: null, expected struct PairRequest"},
      {"code as number", &kPair, R"({"code":1234})", "refused: invalid type: integer `1234`, expected a string"},
      // The request id.
      {"id one digit short", &kStop, R"({"request_id":"0f8fad5b-d9cb-469f-a165-70867728950"})",
       "refused: invalid value: string \"0f8fad5b-d9cb-469f-a165-70867728950\", expected a formatted UUID string"},
      {"id as number", &kStop, R"({"request_id":7})",
       "refused: invalid type: integer `7`, expected a formatted UUID string"},
      {"id as null", &kStop, R"({"request_id":null})", "refused: invalid type: null, expected a formatted UUID string"},
      {"id in parentheses", &kStop, R"x({"request_id":"(0f8fad5b-d9cb-469f-a165-70867728950e)"})x",
       "refused: invalid value: string \"(0f8fad5b-d9cb-469f-a165-70867728950e)\", expected a formatted UUID string"},
      // The array form takes all fields, in order.
      {"array one short", &kCreate, std::string(R"([")") + kId + R"(","P"])",
       "refused: invalid length 2, expected struct CreateChatRequest with 4 elements"},
      {"array one long", &kStop, std::string(R"([")") + kId + R"(",null])",
       "refused: invalid length 2, expected struct StopRequest with 1 element"},
      {"empty array", &kSteer, "[]", "refused: invalid length 0, expected struct SteerRequest with 2 elements"},
      {"array out of order", &kSteer, std::string(R"(["x",")") + kId + R"("])",
       "refused: invalid value: string \"x\", expected a formatted UUID string"},
      // Not one JSON value.
      {"empty body", &kStop, "", kAnyRefusal},
      {"second value", &kStop, with_id("}") + with_id("}"), kAnyRefusal},
      {"trailing comma", &kStop, with_id(",}"), kAnyRefusal},
      {"invalid UTF-8", &kSteer, with_id(",\"content\":\"\xff\"}"), kAnyRefusal},
      {"deep nesting", &kStop, std::string(65536, '['), kAnyRefusal},
      {"deep nesting inside a field", &kSend, with_id(R"(,"content":"x","selection":)") + std::string(65536, '['),
       kAnyRefusal},
  };
  for (const BodyCase& c : cases) {
    const std::string got = (*c.reader)(c.body);
    // Compares the characters, not the pointers, as expected is a std::string.
    if (c.expected == kAnyRefusal) {
      // The prefix is 9 characters long, so a size above 9 means that the parser gave some
      // message. Its wording is left open here, unlike that of the record readers.
      EXPECT_TRUE(got.starts_with("refused: ") && got.size() > 9) << c.label << ": " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.label;
    }
  }
}

TEST(BodyReaders, UuidTextRefusalNamesTheForm) {
  // Braces and capitals are accepted on input and gone from the hyphenated form.
  EXPECT_EQ(read_uuid_text("{0F8FAD5B-D9CB-469F-A165-70867728950E}")->hyphenated(), kId);
  // The same wording that a bad request_id gets inside a body, so both paths can be matched
  // against one text.
  EXPECT_EQ(read_uuid_text("phone").error(), "invalid value: string \"phone\", expected a formatted UUID string");
}

}  // namespace
}  // namespace brackmoor::remote::wire
