/*
 * Pins the exact bytes of the JSON that the wire records are written as, from single strings up to
 * whole records and the saved token list. Expected texts are literals, so a changed member order,
 * a dropped null or a different escape shows up as a failure. One test compares the message writer
 * with the general JSON writer instead, and the last sends request bodies through the reader first
 * and then compares what is written. Together they hold the output to one form for equal data.
 */
#include "remote/wire/json_out.h"

#include "remote/wire/readers.h"

#include "common/json/json.h"

#include <boost/json/object.hpp>

#include <gtest/gtest.h>

namespace brackmoor::remote::wire {
namespace {

// Accepts the spellings used below: 32 bare digits, hyphenated, braced, in either case. The
// expected texts hold the lower-case hyphenated form, so these rows also check that the spelling
// given does not reach the output.
Uuid id(std::string_view text) { return Uuid::parse(text).value(); }

struct EscapeCase {
  // Carries its length, so the row that starts with a NUL byte keeps all four of its bytes.
  std::string_view text;
  std::string_view written;
};

TEST(JsonOut, EscapesOnlyQuotesBackslashesAndControls) {
  const EscapeCase cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string_view("\0\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"\x1a\x1b", R"("\u001a\u001b")"},
      {"a/b</script>", R"("a/b</script>")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x90\xa6", "\"caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x90\xa6\""},
      {"\x01\n\xc3\xa9", "\"\\u0001\\n\xc3\xa9\""},
  };
  for (const EscapeCase& c : cases) {
    // Starts with text already in the buffer, so a writer that replaced the buffer instead of
    // appending to it would fail.
    std::string out = "[";
    append_string(out, c.text);
    EXPECT_EQ(out, "[" + std::string(c.written)) << c.written;
  }
}

// A message is written in one piece when nothing in it needs an escape and
// member by member otherwise: the same bytes either way, as the system's
// writer writes the record.
TEST(JsonOut, AMessageIsWrittenAlikeWithAndWithoutEscapes) {
  // Long enough to show a fault that short texts would hide. With a backslash added in m7, the
  // only byte that needs an escape comes after 300 clean ones, so a scan that stopped early would
  // miss it.
  const std::string long_clean(300, 'x');
  // The first five rows need no escape and the last four do. In m\"8 only the id needs one while
  // the content is clean, so looking at the content alone would not be enough. The empty id and
  // the empty content cover zero-length members.
  const RemoteMessage messages[] = {
      {"m1", MessageRole::User, "hi"},
      {"m2", MessageRole::Assistant, ""},
      {"", MessageRole::User, "no id"},
      {"m3", MessageRole::Assistant, long_clean},
      {"m4", MessageRole::User, "caf\xc3\xa9 \xf0\x9f\x90\xa6"},
      {"m5", MessageRole::User, "say \"hi\""},
      {"m6", MessageRole::Assistant, "line\nbreak"},
      {"m7", MessageRole::User, long_clean + "\\"},
      {"m\"8", MessageRole::User, "clean"},
      {"m9", MessageRole::Assistant, std::string("nul\0byte", 8)},
  };
  for (const RemoteMessage& message : messages) {
    // Names the message in any failure below. The cut keeps the 300-byte rows readable, and a
    // start of 0 is valid even for empty content.
    SCOPED_TRACE(message.content.substr(0, 20));
    // Boost.JSON keeps the members of an object in insertion order, so this list must stay in the
    // order id, role, content to match the writer.
    const common::json::bj::object record{{"id", message.id},
                                          {"role", message.role == MessageRole::User ? "user" : "assistant"},
                                          {"content", message.content}};
    // The message is written inside a chat detail whose other members are fixed. The expected text
    // repeats that frame literally, so a difference between rows can only come from the message.
    const std::string written =
        to_json(ChatDetail{{"c1", "p1", "Plan", ChatStatus::Idle, std::nullopt}, {message}, std::nullopt});
    const std::string expected =
        R"({"chat":{"id":"c1","project_id":"p1","title":"Plan","status":"idle","revision":null},"messages":[)" +
        common::json::to_string(record) + R"(],"next_cursor":null})";
    EXPECT_EQ(written, expected);
  }
}

struct WrittenCase {
  const char* record;
  // Owns its text, because the rows are filled from the temporary results of to_json; a view here
  // would dangle once the table is built.
  std::string written;
  std::string_view expected;
};

TEST(JsonOut, WritesEveryMemberInOrderWithNullForNone) {
  const ChatSummary summary{"c1", "p1", "Plan", ChatStatus::WaitingForApproval, std::nullopt};
  PetView pet{true, "pet-1", "Wren", 255, "r7", {}, PetMood::Sleeping, std::nullopt};
  // Copied before the changes, so the two pets differ only in the sprite and the bubbles, and the
  // row without a sprite also shows an empty bubble list.
  PetView pet_with_sprite = pet;
  pet_with_sprite.sprite = SpriteFormat::Webp;
  pet_with_sprite.bubbles.push_back({"c1", "p1", "Plan", ChatStatus::Running, "tail"});
  // An absent optional is written as null and an empty list as [], and neither is left out. The
  // token count 18446744073709551615 is the largest 64-bit unsigned value: written through a
  // signed type it would become -1, and through a double it would lose digits. Scopes are given as
  // pet, projects, chats and come out as projects, chats, pet, so the order in which a set was
  // filled does not show.
  const WrittenCase cases[] = {
      {"chat summary", to_json(ChatSummary{"c1", "p1", "Plan", ChatStatus::Idle, "rev-3"}),
       R"({"id":"c1","project_id":"p1","title":"Plan","status":"idle","revision":"rev-3"})"},
      {"chat page, last", to_json(ChatPage{{summary}, std::nullopt}),
       R"({"items":[{"id":"c1","project_id":"p1","title":"Plan","status":"waiting_for_approval","revision":null}],"next_cursor":null})"},
      {"chat page, empty with a cursor", to_json(ChatPage{{}, "50"}), R"({"items":[],"next_cursor":"50"})"},
      {"chat detail",
       to_json(ChatDetail{summary, {{"m1", MessageRole::User, "hi"}, {"m2", MessageRole::Assistant, "yo"}}, "100"}),
       R"({"chat":{"id":"c1","project_id":"p1","title":"Plan","status":"waiting_for_approval","revision":null},)"
       R"("messages":[{"id":"m1","role":"user","content":"hi"},{"id":"m2","role":"assistant","content":"yo"}],)"
       R"("next_cursor":"100"})"},
      {"projects", to_json(std::vector<ProjectSummary>{{"p1", "One", std::nullopt}, {"p2", "Two", "r"}}),
       R"([{"id":"p1","name":"One","revision":null},{"id":"p2","name":"Two","revision":"r"}])"},
      {"models", to_json(std::vector<ModelRecord>{{"openai/gpt", "GPT", {"low", "high"}}, {"x/y", "Y", {}}}),
       R"([{"reference":"openai/gpt","display_name":"GPT","allowed_efforts":["low","high"]},)"
       R"({"reference":"x/y","display_name":"Y","allowed_efforts":[]}])"},
      {"usage",
       to_json(UsageSummary{std::nullopt,
                            {{"p1", 18446744073709551615ULL, 0, std::nullopt, 12}, {"p2", 1, 2, 3, std::nullopt}}}),
       R"({"refreshed_at":null,"projects":[)"
       R"({"project_id":"p1","reported_tokens":18446744073709551615,"estimated_tokens":0,)"
       R"("reported_cost_micros":null,"estimated_cost_micros":12},)"
       R"({"project_id":"p2","reported_tokens":1,"estimated_tokens":2,"reported_cost_micros":3,)"
       R"("estimated_cost_micros":null}]})"},
      {"pet without sprite", to_json(pet),
       R"({"enabled":true,"id":"pet-1","display_name":"Wren","sprite_version_number":255,"sprite_revision":"r7",)"
       R"("bubbles":[],"mood":"sleeping","sprite":null})"},
      {"pet with sprite", to_json(pet_with_sprite),
       R"({"enabled":true,"id":"pet-1","display_name":"Wren","sprite_version_number":255,"sprite_revision":"r7",)"
       R"("bubbles":[{"chat_id":"c1","project_id":"p1","chat_title":"Plan","status":"running","excerpt":"tail"}],)"
       R"("mood":"sleeping","sprite":"webp"})"},
      {"receipt without sequence", to_json(MutationReceipt{"C", ChatStatus::Cancelled, std::nullopt}),
       R"({"chat_id":"C","state":"cancelled","sequence":null})"},
      {"receipt with sequence", to_json(MutationReceipt{"C", ChatStatus::Queued, 7}),
       R"({"chat_id":"C","state":"queued","sequence":7})"},
      {"chat created", to_json(ChatCreated{{"c9", "P", "Remote", ChatStatus::Idle, std::nullopt}}),
       R"({"chat":{"id":"c9","project_id":"P","title":"Remote","status":"idle","revision":null}})"},
      {"create request, bare",
       to_json(CreateChatRequest{id("0F8FAD5BD9CB469FA16570867728950E"), "P", std::nullopt, std::nullopt}),
       R"({"request_id":"0f8fad5b-d9cb-469f-a165-70867728950e","project_id":"P","title":null,"selection":null})"},
      {"create request, full",
       to_json(
           CreateChatRequest{id("0f8fad5b-d9cb-469f-a165-70867728950e"), "P", "T", ModelSelection{"m", std::nullopt}}),
       R"({"request_id":"0f8fad5b-d9cb-469f-a165-70867728950e","project_id":"P","title":"T",)"
       R"("selection":{"reference":"m","effort":null}})"},
      {"send request",
       to_json(SendMessageRequest{id("0f8fad5b-d9cb-469f-a165-70867728950e"), "go", ModelSelection{"m", "high"}}),
       R"({"request_id":"0f8fad5b-d9cb-469f-a165-70867728950e","content":"go",)"
       R"("selection":{"reference":"m","effort":"high"}})"},
      {"steer request", to_json(SteerRequest{id("0f8fad5b-d9cb-469f-a165-70867728950e"), "left"}),
       R"({"request_id":"0f8fad5b-d9cb-469f-a165-70867728950e","content":"left"})"},
      {"stop request", to_json(StopRequest{id("0f8fad5b-d9cb-469f-a165-70867728950e")}),
       R"({"request_id":"0f8fad5b-d9cb-469f-a165-70867728950e"})"},
      {"scopes in scope order", to_json(ScopeSet{Scope::PetRead, Scope::ProjectsRead, Scope::ChatsRead}),
       R"(["projects:read","chats:read","pet:read"])"},
      {"settings", to_json(Settings{true, false, "", 47999}),
       R"({"enabled":true,"lan":false,"address":"","port":47999})"},
  };
  for (const WrittenCase& c : cases) EXPECT_EQ(c.written, c.expected) << c.record;
}

TEST(JsonOut, SavedTokensAreOneCompactArray) {
  SavedToken token;
  // Gives each byte its own value, so a swapped or dropped byte is visible. The 32 bytes run from
  // 0 to 31 * 8 = 248, which still fits in eight bits.
  for (std::size_t i = 0; i < token.digest.size(); ++i) token.digest[i] = static_cast<std::uint8_t>(i * 8);
  // Each member is given in a form that differs from the written one: the id is braced and upper
  // case, the name needs escapes, and usage comes before chats. The projects p2, P1, p1 come out
  // as P1, p1, p2, since upper-case letters sort before lower-case ones by byte value.
  token.principal = {id("{0F8FAD5B-D9CB-469F-A165-70867728950E}"),
                     "Phone \"A\"",
                     ScopeSet{Scope::UsageRead, Scope::ChatsRead},
                     {"p2", "P1", "p1"}};
  token.expires_at = 1767225600;
  // No tokens still gives a valid JSON document, an empty array and not an empty text.
  EXPECT_EQ(write_saved_tokens({}), "[]");
  EXPECT_EQ(write_saved_tokens({token}),
            R"([{"digest":[0,8,16,24,32,40,48,56,64,72,80,88,96,104,112,120,128,136,144,152,160,168,176,184,192,)"
            R"(200,208,216,224,232,240,248],"principal":{"credential_id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
            R"("name":"Phone \"A\"","scopes":["chats:read","usage:read"],"project_ids":["P1","p1","p2"]},)"
            R"("expires_at":1767225600}])");
}

// Two request bodies and whether their canonical texts must match.
struct SameCase {
  const char* label;
  std::string_view a;
  std::string_view b;
  bool same;
};

// The canonical text of a parsed request, or the reader's refusal.
std::string canonical_create(std::string_view body) {
  // Only fields the reader keeps can reach the result. A written request starts with a brace, so a
  // refusal cannot be mistaken for one.
  const auto request = read_create_chat_request(body);
  return request ? to_json(*request) : "refused: " + request.error();
}

TEST(JsonOut, RequestsWithEqualFieldsHaveEqualCanonicalText) {
  // The first six rows differ only in spelling: member order, white space, explicit nulls, id
  // form, array form, or an escaped é and slash against the raw bytes. The last three differ in
  // meaning. An empty title is not the same as no title, since one is written as \"\" and the
  // other as null, and an added effort changes the selection.
  const SameCase cases[] = {
      {"key order and white space",
       R"({"request_id":"0f8fad5b-d9cb-469f-a165-70867728950e","project_id":"P","title":"Remote"})",
       R"( { "title" : "Remote", "project_id":"P",
            "request_id":"0f8fad5b-d9cb-469f-a165-70867728950e" } )",
       true},
      {"explicit nulls", R"({"request_id":"0f8fad5b-d9cb-469f-a165-70867728950e","project_id":"P"})",
       R"({"request_id":"0f8fad5b-d9cb-469f-a165-70867728950e","project_id":"P","title":null,"selection":null})", true},
      {"null effort",
       R"({"request_id":"0f8fad5b-d9cb-469f-a165-70867728950e","project_id":"P","selection":{"reference":"m"}})",
       R"({"selection":{"effort":null,"reference":"m"},"project_id":"P","request_id":"0f8fad5b-d9cb-469f-a165-70867728950e"})",
       true},
      {"id forms", R"({"request_id":"0F8FAD5B-D9CB-469F-A165-70867728950E","project_id":"P"})",
       R"({"request_id":"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e","project_id":"P"})", true},
      {"array form", R"(["0f8fad5bd9cb469fa16570867728950e","P","T",null])",
       R"({"request_id":"0f8fad5b-d9cb-469f-a165-70867728950e","project_id":"P","title":"T"})", true},
      {"escaped and raw text",
       R"({"request_id":"0f8fad5bd9cb469fa16570867728950e","project_id":"P","title":"\u00e9\/"})",
       "{\"request_id\":\"0f8fad5bd9cb469fa16570867728950e\",\"project_id\":\"P\",\"title\":\"\xc3\xa9/\"}", true},
      {"another title", R"({"request_id":"0f8fad5b-d9cb-469f-a165-70867728950e","project_id":"P","title":"Remote"})",
       R"({"request_id":"0f8fad5b-d9cb-469f-a165-70867728950e","project_id":"P","title":"Other"})", false},
      {"empty title is a title", R"({"request_id":"0f8fad5b-d9cb-469f-a165-70867728950e","project_id":"P"})",
       R"({"request_id":"0f8fad5b-d9cb-469f-a165-70867728950e","project_id":"P","title":""})", false},
      {"an effort",
       R"({"request_id":"0f8fad5b-d9cb-469f-a165-70867728950e","project_id":"P","selection":{"reference":"m"}})",
       R"({"request_id":"0f8fad5b-d9cb-469f-a165-70867728950e","project_id":"P","selection":{"reference":"m","effort":"low"}})",
       false},
  };
  for (const SameCase& c : cases) {
    const std::string a = canonical_create(c.a);
    const std::string b = canonical_create(c.b);
    // Both sides must have been read before they are compared. Two bodies refused for the same
    // reason would give equal texts and pass a row that expects equality.
    EXPECT_FALSE(a.starts_with("refused")) << c.label << ": " << a;
    EXPECT_FALSE(b.starts_with("refused")) << c.label << ": " << b;
    EXPECT_EQ(a == b, c.same) << c.label << "\n" << a << "\n" << b;
  }
}

}  // namespace
}  // namespace brackmoor::remote::wire
