/*
 * Tests how an entry's password is kept out of text and JSON shown to others. An entry yields a
 * list of secret forms, the password and the user:password pair in several encodings, sorted
 * longest first; redaction replaces each form it finds with a marker. Entry views build on this:
 * they drop the password, redact the remaining values and come in a full and a summary shape. A
 * slow, plain replacement acts as reference for random texts.
 */
#include "services/vault/vault_redaction.h"

#include "common/json/json.h"
#include "common/text/base64.h"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace brackmoor::services {
namespace {

bj::value view_json(std::string_view text) { return boost::json::parse(text); }

// Both members are always present, so an empty argument tests an empty string, not an absent
// member.
bj::value entry_with(std::string_view username, std::string_view password) {
  bj::object entry;
  entry["id"] = "e1";
  entry["projectId"] = "p1";
  entry["username"] = username;
  entry["password"] = password;
  return entry;
}

std::vector<std::string> forms_of(const bj::value& entry) { return secret_forms(entry).list(); }

TEST(SecretForms, EveryEncodingOfThePasswordAndTheJoinedPairLongestFirst) {
  // The password mixes characters that the encodings treat differently, and the empty user name
  // keeps the joined pair out of the list.
  const auto forms = forms_of(entry_with("", "a b&<>\"'~"));
  // The password has nine bytes, which Base64 turns into twelve characters without padding, so the
  // standard and URL-safe forms differ by their alphabet alone.
  const std::vector<std::string> expected_members = {
      "a b&<>\"'~",             // the text itself
      "a%20b%26%3C%3E%22'~",    // component mode keeps ' and ~
      "a%20b%26%3c%3e%22'~",    // lower-cased component
      "a+b%26%3C%3E%22%27%7E",  // form mode
      common::text::base64_encode(std::string_view("a b&<>\"'~")),
      "YSBiJjw-Iid-",              // URL-safe, unpadded
      "a b&<>\\\"'~",              // the JSON string's inside
      "a b&amp;&lt;&gt;&quot;'~",  // HTML entities, apostrophe kept
  };
  for (const std::string& form : expected_members) {
    EXPECT_NE(std::find(forms.begin(), forms.end(), form), forms.end()) << form;
  }
  // Together with the membership checks this rules out extra forms and duplicates.
  EXPECT_EQ(forms.size(), expected_members.size());
  // Longest first matters because forms contain one another: were pw1 replaced before admin:pw1,
  // the user name would be left standing beside the marker.
  for (std::size_t i = 1; i < forms.size(); ++i) EXPECT_GE(forms[i - 1].size(), forms[i].size());
}

TEST(SecretForms, NoneWithoutAPasswordAndThePairOnlyWithAUserName) {
  // A user name alone is not a secret. An absent password, one that is not text, and a value that
  // is no object give no forms either.
  EXPECT_TRUE(forms_of(entry_with("u", "")).empty());
  EXPECT_TRUE(forms_of(view_json(R"({"username":"u"})")).empty());
  EXPECT_TRUE(forms_of(view_json(R"({"password":5})")).empty());
  EXPECT_TRUE(forms_of(view_json("[1]")).empty());
  // A plain password has each form once: encodings that equal the text collapse.
  EXPECT_EQ(forms_of(entry_with("", "plain")), (std::vector<std::string>{"cGxhaW4=", "cGxhaW4", "plain"}));
  const auto joined = forms_of(entry_with("me", "pw"));
  EXPECT_NE(std::find(joined.begin(), joined.end(), "me:pw"), joined.end());
  // The pair is encoded as a whole, so its colon becomes %3A as well.
  EXPECT_NE(std::find(joined.begin(), joined.end(), "me%3Apw"), joined.end());
  EXPECT_NE(std::find(joined.begin(), joined.end(), common::text::base64_encode(std::string_view("me:pw"))),
            joined.end());
}

TEST(Redaction, ReplacesEachFormInTextsAndJson) {
  struct Case {
    const char* why;
    bj::value entry;
    std::string text;
    std::string expected;
  };
  // In aaaaa the form aa matches at 0 and 2, which leaves one a. Base64 of a text with one byte in
  // front of the password shifts the bit groups, so the password's own encoding does not occur in
  // it and the text stays.
  const std::vector<Case> cases = {
      {"a space as %20 and as +", entry_with("", "my pw"), "q=my%20pw&r=my+pw&s=my pw",
       "q=[REDACTED]&r=[REDACTED]&s=[REDACTED]"},
      {"HTML entities", entry_with("", "&<>\""), "<b>&amp;&lt;&gt;&quot;</b>", "<b>[REDACTED]</b>"},
      {"the JSON string form", entry_with("", "a\"b\\c"), R"({"p":"a\"b\\c"})", R"({"p":"[REDACTED]"})"},
      {"Base64 inside a longer text", entry_with("", "s3cr3t-pw"),
       "Authorization: Basic " + common::text::base64_encode(std::string_view("s3cr3t-pw")) + " sent",
       "Authorization: Basic [REDACTED] sent"},
      {"Base64 of another text that merely contains it stays", entry_with("", "s3cr3t-pw"),
       common::text::base64_encode(std::string_view("xs3cr3t-pw")),
       common::text::base64_encode(std::string_view("xs3cr3t-pw"))},
      {"the joined pair is one marker", entry_with("admin", "pw1"), "login admin:pw1 then pw1",
       "login [REDACTED] then [REDACTED]"},
      {"the joined pair in Basic auth", entry_with("admin", "pw1"),
       "Basic " + common::text::base64_encode(std::string_view("admin:pw1")), "Basic [REDACTED]"},
      {"non-overlapping, left to right", entry_with("", "aa"), "aaaaa", "[REDACTED][REDACTED]a"},
      {"a one-character password, last byte included", entry_with("", "x"), "axb x", "a[REDACTED]b [REDACTED]"},
      {"no password, nothing redacted", entry_with("u", ""), "u: anything", "u: anything"},
  };
  for (const Case& c : cases) {
    const SecretForms forms = secret_forms(c.entry);
    EXPECT_EQ(redact_text(c.text, forms), c.expected) << c.why;
    // The same text must come out alike when it is a JSON string and the forms are derived from
    // the entry inside the call.
    EXPECT_EQ(redact_with_entry(bj::value(c.text), c.entry), bj::value(c.expected)) << c.why;
  }
}

// Each form replaced in turn with a plain search: the oracle for the quick
// look that lets texts without a form through untouched.
std::string replaced_form_by_form(std::string text, const std::vector<std::string>& forms) {
  for (const std::string& form : forms) {
    // The search goes on behind the inserted marker. Starting again at the same place would never
    // end for a form such as A, which the marker itself contains.
    for (std::size_t at = text.find(form); at != std::string::npos; at = text.find(form, at + kRedactedMarker.size())) {
      text.replace(at, form.size(), kRedactedMarker);
    }
  }
  return text;
}

TEST(Redaction, FindsEveryFormWhereverItStandsInRandomTexts) {
  // A fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937 random(11);
  // The passwords cover a short one, a single character, a joined pair, one with characters that
  // get encoded, and a run of one letter whose matches can overlap.
  for (const auto& [user, password] : {std::pair<std::string, std::string>{"", "ab"},
                                       {"", "q"},
                                       {"me", "pw1"},
                                       {"admin", "a b&<>\"x"},
                                       {"", "zzzzzzzzzzzzzzzzzzzz"}}) {
    const bj::value entry = entry_with(user, password);
    const SecretForms forms = secret_forms(entry);
    // Texts of the forms' own bytes, with forms dropped in at random places.
    std::string alphabet;
    // Drawing from the forms' own bytes makes partial matches frequent, which is where a quick
    // look could go wrong.
    for (const std::string& form : forms.list()) alphabet += form;
    for (int round = 0; round < 400; ++round) {
      std::string text;
      // The length is a lower bound: a form dropped in last can run past it, and 0 gives an empty
      // text.
      const std::size_t length = random() % 120;
      while (text.size() < length) {
        if (random() % 6 == 0) {
          text += forms.list()[random() % forms.list().size()];
        } else {
          text += alphabet[random() % alphabet.size()];
        }
      }
      EXPECT_EQ(redact_text(text, forms), replaced_form_by_form(text, forms.list())) << password << " in " << text;
    }
  }
}

TEST(Redaction, CoversMemberNamesNumbersAndBooleans) {
  // Inside strings and member names a part is replaced, so x1234y becomes x[REDACTED]y. A number
  // must match as a whole: 1234 turns into the marker as a string, while 12345 stays a number.
  const bj::value entry = entry_with("", "1234");
  const bj::value value = view_json(R"({"a":"x1234y","1234":1,"[REDACTED]":2,"n":1234,"m":12345,"b":true,)"
                                    R"("list":["1234",[{"k1234":"v"}]],"z":null})");
  // The redacted "1234" and the later "[REDACTED]" collide: the later value takes the earlier place.
  EXPECT_EQ(redact_with_entry(value, entry),
            view_json(R"({"a":"x[REDACTED]y","[REDACTED]":2,"n":"[REDACTED]","m":12345,"b":true,)"
                      R"("list":["[REDACTED]",[{"k[REDACTED]":"v"}]],"z":null})"));
  // A boolean is compared by its JSON spelling, so the password true hides true and leaves false.
  EXPECT_EQ(redact_with_entry(view_json("[true,false]"), entry_with("", "true")), view_json(R"(["[REDACTED]",false])"));
}

TEST(EntryViews, FullAndSummaryForms) {
  const bj::value stored =
      view_json(R"({"id":"e1","projectId":"p1","tag":"prod","type":"https","host":"api.example.com","port":8443,)"
                R"("basePath":"/api/","username":"u","password":"s3cr3t-pw","authType":"basic",)"
                R"("actions":"deploy with s3cr3t-pw","hostFingerprint":"","createdAt":"c","updatedAt":"d"})");
  const bj::value full = vault_entry_view(stored, false);
  // Order is checked on its own because comparing Boost.JSON objects ignores it. Erasing a member
  // moves the last one into its place, which is why updatedAt stands where password was.
  std::vector<std::string> keys;
  for (const auto& member : full.as_object()) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "projectId", "tag", "type", "host", "port", "basePath", "username",
                                            "updatedAt", "authType", "actions", "hostFingerprint", "createdAt",
                                            "passwordConfigured"}));
  EXPECT_EQ(full.at("actions"), "deploy with [REDACTED]");
  EXPECT_EQ(full.at("passwordConfigured"), true);
  EXPECT_EQ(common::json::to_string(full).find("s3cr3t"), std::string::npos);

  // The summary leaves out the user name, the project and whether a password is set, yet its texts
  // are still redacted with the password.
  EXPECT_EQ(vault_entry_view(stored, true),
            view_json(R"({"id":"e1","tag":"prod","type":"https","host":"api.example.com","port":8443,)"
                      R"("basePath":"/api/","actions":"deploy with [REDACTED]"})"));
  // Members the stored entry lacks appear as null, so a summary has the same keys for every entry.
  EXPECT_EQ(vault_entry_view(view_json(R"({"id":"e2","password":"","username":"pw"})"), true),
            view_json(R"({"id":"e2","tag":null,"type":null,"host":null,"port":null,"basePath":null,"actions":null})"));
  // A stored passwordConfigured is overwritten with what the entry's password really says, here
  // false because there is none.
  EXPECT_EQ(vault_entry_view(view_json(R"({"id":"e3","passwordConfigured":"x","a":"b"})"), false),
            view_json(R"({"id":"e3","passwordConfigured":false,"a":"b"})"));
  EXPECT_EQ(vault_entry_view(view_json("[1]"), false), view_json("[1]"));

  const bj::array entries = view_json(R"([{"id":"1","projectId":"p1"},{"id":"2","projectId":"p2"},)"
                                      R"({"id":"3","projectId":"p1"},{"id":"4"},5])")
                                .as_array();
  // Entries without a project and values that are not objects belong to no project and are passed
  // over. The others keep their stored order.
  const bj::array listed = list_entry_views(entries, "p1", true);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].at("id"), "1");
  EXPECT_EQ(listed[1].at("id"), "3");
  EXPECT_TRUE(list_entry_views(entries, "none", false).empty());
}

}  // namespace
}  // namespace brackmoor::services
