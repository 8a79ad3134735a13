/*
 * Checks that saved tokens survive a trip through write_saved_tokens and read_saved_tokens, and
 * pins which texts the reader takes and which it refuses. Small builders paste a JSON entry
 * together from a digest, a principal and a tail, so that a case can change one part and keep the
 * rest valid. The table compares each result either with one expected token or with one exact
 * refusal text. The last test looks at text around the array, where some refusal is demanded but
 * its wording is left open.
 */
#include "remote/wire/json_out.h"
#include "remote/wire/readers.h"

#include <gtest/gtest.h>

namespace brackmoor::remote::wire {
namespace {

// The last number is 255 rather than 31, so the largest value of a byte is read too.
// expected_token() builds the same 32 bytes and has to change along with this text.
constexpr std::string_view kDigest32 =
    "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,255]";
// The same list without its last number, so the count is the one thing wrong with it.
constexpr std::string_view kDigest31 =
    "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30]";
constexpr std::string_view kCredentialId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// One saved token's text with the given parts.
std::string entry(std::string_view digest, std::string_view principal, std::string_view tail = R"("expires_at":99)") {
  // The parts are pasted in unchecked, which lets a case pass malformed or repeated JSON. The tail
  // follows the comma after the principal, so it must hold at least one member and start without a
  // comma of its own.
  return "{\"digest\":" + std::string(digest) + ",\"principal\":" + std::string(principal) + "," + std::string(tail) +
         "}";
}

// `extra` lands just before the closing brace and so has to begin with a comma: `,"name":"Other"`
// gives an object with two "name" keys.
std::string principal(std::string_view extra = "", std::string_view id = kCredentialId) {
  return "{\"credential_id\":\"" + std::string(id) + R"(","name":"Phone","scopes":["chats:read"],"project_ids":["P"])" +
         std::string(extra) + "}";
}

// The token that entry(kDigest32, principal()) stands for. The accepted cases are all compared
// with it, so the defaults of both builders and these values must stay in step.
SavedToken expected_token() {
  SavedToken token;
  // Fills bytes 0 to 30 with their own index; the last byte is set apart because it is 255.
  for (std::size_t i = 0; i < 31; ++i) token.digest[i] = static_cast<std::uint8_t>(i);
  token.digest[31] = 255;
  token.principal = {Uuid::parse(kCredentialId).value(), "Phone", ScopeSet{Scope::ChatsRead}, {"P"}};
  token.expires_at = 99;
  return token;
}

// Two tokens are written so that the separator between entries and their order are covered as well
// as the fields.
TEST(TokenFile, WrittenTokensReadBack) {
  SavedToken a = expected_token();
  SavedToken b = expected_token();
  // From here the second token is made to differ from the first in every field. Its name needs
  // escaping for the quotes and carries a letter outside ASCII, and its project list is empty.
  b.digest.fill(7);
  b.principal = {Uuid::random_v4(), "Tablet \u00e9 \"x\"", ScopeSet{Scope::PetRead}, {}};
  // The largest unsigned 64-bit number. A double cannot hold it exactly, so the comparison fails
  // if the expiry passes through floating point on the way.
  b.expires_at = 18446744073709551615ULL;
  const std::vector<SavedToken> tokens{a, b};
  EXPECT_EQ(read_saved_tokens(write_saved_tokens(tokens)), tokens);
  // An empty array is a valid file with no tokens, not a refusal.
  EXPECT_EQ(read_saved_tokens("[]"), std::vector<SavedToken>{});
}

// The text is an owned string because most cases are concatenated at run time; the refusal only
// views a literal.
struct FileCase {
  const char* label;
  std::string text;
  std::string_view refusal;  // empty: loads as expected_token()
};

// Unknown keys are skipped whatever they hold, even when repeated, while a known key may appear
// once and its value must have the exact type. Records may also come as arrays with their fields
// in order.
TEST(TokenFile, ReadsLenientlyAsToKeysAndStrictlyAsToValues) {
  const std::string ok = entry(kDigest32, principal());
  // The digest cases replace the first number only: kDigest32.substr(2) drops "[0", so "[256" in
  // front of it gives [256,1,2,...,255]. That is still 32 numbers, so the refusal must come from
  // the value and not from the length.
  const FileCase cases[] = {
      {"the plain entry", "[" + ok + "]", ""},
      {"white space after the array", "[" + ok + "]\n\t \r\n", ""},
      {"unknown keys at every level, of any value",
       "[" +
           entry(kDigest32, principal(R"(,"device":{"a":1,"a":2}, "note":null)"),
                 R"("expires_at":99,"label":[1,{"x":true,"x":false}],"label2":"y")") +
           "]",
       ""},
      {"an unknown key given twice", "[" + entry(kDigest32, principal(R"(,"z":1,"z":2)")) + "]", ""},
      {"other id forms", "[" + entry(kDigest32, principal("", "urn:uuid:0F8FAD5B-D9CB-469F-A165-70867728950E")) + "]",
       ""},
      {"simple id form", "[" + entry(kDigest32, principal("", "0f8fad5bd9cb469fa16570867728950e")) + "]", ""},
      {"repeated scopes and project ids collapse",
       "[" +
           entry(kDigest32, std::string(R"({"credential_id":")") + std::string(kCredentialId) +
                                R"(","name":"Phone","scopes":["chats:read","chats:read"],"project_ids":["P","P"]})") +
           "]",
       ""},
      {"array forms of the records",
       "[[" + std::string(kDigest32) + R"(,[")" + std::string(kCredentialId) +
           R"(","Phone",["chats:read"],["P"]],99]])",
       ""},
      // Refusals.
      {"a digest of 31 numbers", "[" + entry(kDigest31, principal()) + "]",
       "invalid length 31, expected an array of 32 bytes"},
      {"a digest byte of 256", "[" + entry("[256" + std::string(kDigest32.substr(2)), principal()) + "]",
       "invalid value: integer `256`, expected u8"},
      {"a digest byte of 1.0", "[" + entry("[1.0" + std::string(kDigest32.substr(2)), principal()) + "]",
       "invalid type: floating point `1.0`, expected u8"},
      {"a digest as text", "[" + entry("\"00ff\"", principal()) + "]",
       "invalid type: string \"00ff\", expected an array of 32 bytes"},
      {"a known key given twice", "[" + entry(kDigest32, principal(), R"("expires_at":99,"expires_at":99)") + "]",
       "duplicate field `expires_at`"},
      {"a principal key given twice", "[" + entry(kDigest32, principal(R"(,"name":"Other")")) + "]",
       "duplicate field `name`"},
      {"no project ids",
       "[" +
           entry(kDigest32, std::string(R"({"credential_id":")") + std::string(kCredentialId) +
                                R"(","name":"Phone","scopes":["pet:read"]})") +
           "]",
       "missing field `project_ids`"},
      {"no expiry", "[" + entry(kDigest32, principal(), R"("expiry":99)") + "]", "missing field `expires_at`"},
      {"an expiry of 1.0", "[" + entry(kDigest32, principal(), R"("expires_at":1.0)") + "]",
       "invalid type: floating point `1.0`, expected u64"},
      {"a negative expiry", "[" + entry(kDigest32, principal(), R"("expires_at":-5)") + "]",
       "invalid value: integer `-5`, expected u64"},
      {"an unknown scope",
       "[" +
           entry(kDigest32, std::string(R"({"credential_id":")") + std::string(kCredentialId) +
                                R"(","name":"Phone","scopes":["chats:write"],"project_ids":["P"]})") +
           "]",
       "unknown variant `chats:write`, expected one of `projects:read`, `models:read`, `chats:read`, `chats:create`, "
       "`messages:send`, `chats:steer`, `chats:stop`, `usage:read`, `pet:read`"},
      {"an id that is no UUID", "[" + entry(kDigest32, principal("", "phone-1")) + "]",
       "invalid value: string \"phone-1\", expected a formatted UUID string"},
      {"a repeat inside the array forms",
       "[[" + std::string(kDigest32) + R"(,{"name":"A","name":"B","credential_id":")" + std::string(kCredentialId) +
           R"(","scopes":[],"project_ids":[]},99]])",
       "duplicate field `name`"},
      {"a short principal array",
       "[" + entry(kDigest32, "[\"" + std::string(kCredentialId) + R"(","Phone",["chats:read"]])") + "]",
       "invalid length 3, expected struct Principal with 4 elements"},
      {"an object for the file", "{\"tokens\":[" + ok + "]}", "invalid type: map, expected a sequence"},
      {"an entry of another kind", "[" + ok + ",7]", "invalid type: integer `7`, expected struct SavedToken"},
  };
  // One token serves all accepted cases: skipped keys, other id forms and collapsed repeats must
  // leave no trace in what is loaded.
  const std::vector<SavedToken> expected{expected_token()};
  for (const FileCase& c : cases) {
    const auto read = read_saved_tokens(c.text);
    if (c.refusal.empty()) {
      // The error is asked for only when the read failed, as a successful result holds none.
      EXPECT_EQ(read, expected) << c.label << ": " << (read ? "" : read.error());
    } else {
      // A text that loads against expectation shows up as "loaded" beside the refusal that was
      // due, instead of asking a good result for its error.
      EXPECT_EQ(read ? "loaded" : read.error(), c.refusal) << c.label;
    }
  }
}

TEST(TokenFile, TextAfterTheArrayRefuses) {
  const std::string ok = "[" + entry(kDigest32, principal()) + "]";
  // Three texts go on after the closing bracket, one never closes the array, one is empty, and one
  // puts a UTF-8 byte order mark before a valid array. White space after the array is different
  // and loads, as the table above shows.
  for (const std::string& text : {ok + "x", ok + "[]", ok + ",", std::string("[") + entry(kDigest32, principal()),
                                  std::string(""), std::string("\xef\xbb\xbf") + ok}) {
    const auto read = read_saved_tokens(text);
    EXPECT_FALSE(read.has_value()) << text;
    if (!read) {
      // Only a reason of some kind is required here, so the parser's wording can change without
      // breaking this test.
      EXPECT_FALSE(read.error().empty()) << text;
    }
  }
}

}  // namespace
}  // namespace brackmoor::remote::wire
