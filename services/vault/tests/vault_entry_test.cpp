/*
 * Pins down how vault entries are validated, normalised and updated, and how the small helpers
 * beside the validator treat odd input. Most tests feed JSON text through validate(), which parses
 * it and calls validate_vault_entry with a fixed project and time, and then compare the refusal
 * sentence or the stored members. The last test runs the same URLs through Node and needs it
 * installed. The tests share constants and helpers but no changing state, so their order does not
 * matter.
 */
#include "services/vault/vault_entry.h"

#include "common/json/json.h"
#include "common/os/tests/temp_dir.h"
#include "common/text/text.h"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace brackmoor::services {
namespace {

// The clock is passed in as text, so results are exact. The later time is an hour on, which lets a
// test tell the moment of an update from the moment of creation.
constexpr std::string_view kNow = "2026-12-19T10:00:00.000Z";
constexpr std::string_view kLater = "2026-12-19T11:00:00.000Z";

// Throws on malformed JSON, so a typing error in a table cannot pass for a refusal by the
// validator.
bj::value entry_json(std::string_view text) { return boost::json::parse(text); }

// The view points into `value`, which must outlive it.
std::string_view text(const bj::value& value) { return value.as_string(); }

// A null `existing` asks for a new entry; otherwise the input is an update to it. The project is
// "p1" in both cases.
common::Result<bj::object> validate(std::string_view input, const bj::object* existing = nullptr,
                                    std::string_view now = kNow) {
  return validate_vault_entry(entry_json(input), existing, "p1", now);
}

// Holds plain pointers and views, so the long inputs below are named strings that live until the
// loop ends.
struct Refusal {
  const char* input;
  std::string_view error;
};

// An input may have several faults, but the error names just one, so the rows also fix the order
// of the checks: "{}" lacks everything and is told about the type, and an ssh entry without a tag
// is told about the tag.
TEST(VaultEntryValidation, RefusesWithTheFirstFailingStepsSentence) {
  // 65 characters, one too many. The sentence says "under 64", yet a tag of exactly 64 is accepted
  // in the next test.
  const std::string long_tag = R"({"type":"ssh","host":"h","tag":")" + std::string(65, 't') + "\"}";
  // The overlong inputs are otherwise complete, so that the length is the one thing left to
  // refuse.
  const std::string long_user = R"({"type":"ssh","host":"h","tag":"t","username":")" + std::string(513, 'u') + "\"}";
  const std::string long_password =
      R"({"type":"ssh","host":"h","tag":"t","password":")" + std::string(16'001, 'p') + "\"}";
  const std::string long_actions =
      R"({"type":"ssh","host":"h","tag":"t","actions":")" + std::string(8'001, 'a') + "\"}";
  // One character past the 2048 that the host sentence names.
  const std::string long_host = R"({"type":"ssh","tag":"t","host":")" + std::string(2'049, 'h') + "\"}";
  const std::vector<Refusal> cases = {
      {"[]", kSupplyEntryText},
      {R"("ssh")", kSupplyEntryText},
      {"{}", "Connection type must be nonempty text under 10 characters."},
      {R"({"type":"   "})", "Connection type must be nonempty text under 10 characters."},
      {R"({"type":"SSH","tag":"t","host":"h"})", kChooseTypeText},
      {R"({"type":"ftp","tag":"t","host":"h"})", kChooseTypeText},
      {R"({"type":"ssh","host":"h"})", "Secret tag must be nonempty text under 64 characters."},
      {long_tag.c_str(), "Secret tag must be nonempty text under 64 characters."},
      {R"({"type":"ssh","tag":"-prod","host":"h"})", kTagCharactersText},
      {R"({"type":"ssh","tag":"_prod","host":"h"})", kTagCharactersText},
      {R"({"type":"ssh","tag":"pr/od","host":"h"})", kTagCharactersText},
      {R"({"type":"ssh","tag":"a\u0007b","host":"h"})", "Secret tag must be nonempty text under 64 characters."},
      {R"({"type":"ssh","tag":"t"})", "Host must be nonempty text under 2048 characters."},
      {long_host.c_str(), "Host must be nonempty text under 2048 characters."},
      {R"({"type":"https","tag":"t","host":"https://"})", kInvalidHostUrlText},
      {R"({"type":"ftps","tag":"t","host":"ftp://files.example.com"})", kMismatchedHostUrlText},
      {R"({"type":"https","tag":"t","host":"https://u:p@h.example"})", kMismatchedHostUrlText},
      {R"({"type":"https","tag":"t","host":"https://u@h.example"})", kMismatchedHostUrlText},
      {R"({"type":"https","tag":"t","host":"https://h.example/?q=1"})", kMismatchedHostUrlText},
      {R"({"type":"https","tag":"t","host":"https://h.example/?"})", kMismatchedHostUrlText},
      {R"({"type":"https","tag":"t","host":"https://h.example/#f"})", kMismatchedHostUrlText},
      {R"({"type":"sftp","tag":"t","host":"sftp:///only/a/path"})", kInvalidHostText},
      {R"({"type":"ssh","tag":"t","host":"user@h"})", kHostWithoutPathText},
      {R"({"type":"ssh","tag":"t","host":"h/path"})", kHostWithoutPathText},
      {R"({"type":"ssh","tag":"t","host":"a..b"})", kHostWithoutPathText},
      {R"({"type":"ssh","tag":"t","host":"a b"})", kHostWithoutPathText},
      {R"({"type":"ssh","tag":"t","host":"[::1]"})", kHostWithoutPathText},
      {R"({"type":"ssh","tag":"t","host":"h?x"})", kHostWithoutPathText},
      {R"({"type":"ssh","tag":"t","host":"h\\x"})", kHostWithoutPathText},
      {R"({"type":"ssh","tag":"t","host":"h","port":"0"})", kInvalidPortText},
      {R"({"type":"ssh","tag":"t","host":"h","port":0})", kInvalidPortText},
      {R"({"type":"ssh","tag":"t","host":"h","port":"65536"})", kInvalidPortText},
      {R"({"type":"ssh","tag":"t","host":"h","port":65536})", kInvalidPortText},
      {R"({"type":"ssh","tag":"t","host":"h","port":-1})", kInvalidPortText},
      {R"({"type":"ssh","tag":"t","host":"h","port":22.5})", kInvalidPortText},
      {R"({"type":"ssh","tag":"t","host":"h","port":22.0})", kInvalidPortText},
      {R"({"type":"ssh","tag":"t","host":"h","port":2e1})", kInvalidPortText},
      {R"({"type":"ssh","tag":"t","host":"h","port":true})", kInvalidPortText},
      {R"({"type":"ssh","tag":"t","host":"h","port":[22]})", kInvalidPortText},
      {R"({"type":"ssh","tag":"t","host":"h","port":" 22"})", kInvalidPortText},
      {R"({"type":"ssh","tag":"t","host":"h","port":"-22"})", kInvalidPortText},
      {R"({"type":"ssh","tag":"t","host":"h","port":"+"})", kInvalidPortText},
      {R"({"type":"ssh","tag":"t","host":"h","port":"99999999999999999999999"})", kInvalidPortText},
      {R"({"type":"https","tag":"t","host":"https://h.example:0"})", kInvalidPortText},
      {R"({"type":"ssh","tag":"t","host":"h","basePath":"a/b"})", kInvalidBasePathText},
      {R"({"type":"ssh","tag":"t","host":"h","basePath":"/a/../b"})", kInvalidBasePathText},
      {R"({"type":"ssh","tag":"t","host":"h","basePath":"/a/.."})", kInvalidBasePathText},
      {R"({"type":"ssh","tag":"t","host":"h","basePath":"/a?b"})", kInvalidBasePathText},
      {R"({"type":"ssh","tag":"t","host":"h","basePath":"/a#b"})", kInvalidBasePathText},
      {R"({"type":"ssh","tag":"t","host":"h","basePath":"/a\\b"})", kInvalidBasePathText},
      {R"({"type":"ssh","tag":"t","host":"h","basePath":"/a\tb"})", kInvalidBasePathText},
      {long_user.c_str(), kInvalidUsernameText},
      {R"({"type":"ssh","tag":"t","host":"h","username":"a\u001fb"})", kInvalidUsernameText},
      {R"({"type":"ssh","tag":"t","host":"h","password":null})", kInvalidPasswordText},
      {R"({"type":"ssh","tag":"t","host":"h","password":5})", kInvalidPasswordText},
      {R"({"type":"ssh","tag":"t","host":"h","password":"a\nb"})", kInvalidPasswordText},
      {R"({"type":"ssh","tag":"t","host":"h","password":"a\rb"})", kInvalidPasswordText},
      {R"({"type":"ssh","tag":"t","host":"h","password":"a\u0000b"})", kInvalidPasswordText},
      {long_password.c_str(), kInvalidPasswordText},
      {long_actions.c_str(), kInvalidActionsText},
      {R"({"type":"ssh","tag":"t","host":"h","actions":"a\u0000b"})", kInvalidActionsText},
      {R"({"type":"https","tag":"t","host":"h","authType":"BASIC"})", kInvalidAuthTypeText},
      {R"({"type":"https","tag":"t","host":"h","authType":"digest"})", kInvalidAuthTypeText},
  };
  for (const Refusal& c : cases) {
    const auto result = validate(c.input);
    // Stops at the first row that is accepted, since error() below needs a refusal.
    ASSERT_FALSE(result.has_value()) << c.input;
    EXPECT_EQ(result.error().text(), c.error) << c.input;
  }
}

// The members that validation may rewrite or fill in, as they should be stored.
struct Accepted {
  const char* input;
  std::string_view type, host;
  std::int64_t port;
  std::string_view base_path, auth_type;
};

TEST(VaultEntryValidation, NormalisesWhatItAccepts) {
  // 62 letters and one surrogate pair: 64 UTF-16 units, but 66 bytes in UTF-8. A limit counted in
  // bytes would refuse this tag.
  const std::string tag_of_64 = R"({"type":"ssh","host":"h","tag":")" + std::string(62, 't') + "\\ud801\\udc00\"}";
  const std::vector<Accepted> cases = {
      {R"({"type":" ssh ","tag":"t","host":"H.Example"})", "ssh", "h.example", 22, "/", "password"},
      {tag_of_64.c_str(), "ssh", "h", 22, "/", "password"},
      {R"({"type":"https","tag":"t","host":"HTTPS://API.Example.COM:8443/api/"})", "https", "api.example.com", 8443,
       "/api/", "bearer"},
      {R"({"type":"https","tag":"t","host":"https://api.example.com:8443/api/","port":22})", "https", "api.example.com",
       22, "/api/", "bearer"},
      {R"({"type":"https","tag":"t","host":"https://api.example.com:8443/api/","port":null,"basePath":null})", "https",
       "api.example.com", 443, "/", "bearer"},
      {R"({"type":"https","tag":"t","host":"https://api.example.com:443/"})", "https", "api.example.com", 443, "/",
       "bearer"},
      {R"({"type":"sftp","tag":"t","host":"sftp://[::1]"})", "sftp", "::1", 22, "/", "password"},
      {R"({"type":"sftp","tag":"t","host":"sftp://[2001:DB8::1]:2222/srv/"})", "sftp", "2001:db8::1", 2222, "/srv/",
       "password"},
      {R"({"type":"ftps","tag":"t","host":"ftps://Files.Example/x/./y"})", "ftps", "files.example", 21, "/x/y",
       "password"},
      {R"({"type":"ssh","tag":"t","host":"h:2222"})", "ssh", "h:2222", 22, "/", "password"},
      {R"({"type":"ssh","tag":"t","host":"\u00c9COLE.example"})", "ssh", "\u00e9cole.example", 22, "/", "password"},
      {R"({"type":"ssh","tag":"t","host":"h","port":""})", "ssh", "h", 22, "/", "password"},
      {R"({"type":"ftps","tag":"t","host":"h","port":null})", "ftps", "h", 21, "/", "password"},
      {R"({"type":"ssh","tag":"t","host":"h","port":"+22"})", "ssh", "h", 22, "/", "password"},
      {R"({"type":"ssh","tag":"t","host":"h","port":65535})", "ssh", "h", 65535, "/", "password"},
      {R"({"type":"ssh","tag":"t","host":"h","port":"0022"})", "ssh", "h", 22, "/", "password"},
      {R"({"type":"ssh","tag":"t","host":"h","basePath":""})", "ssh", "h", 22, "/", "password"},
      {R"({"type":"ssh","tag":"t","host":"h","basePath":"/a/./b//"})", "ssh", "h", 22, "/a/b/", "password"},
      {R"({"type":"ssh","tag":"t","host":"h","basePath":"/a//b/./c/"})", "ssh", "h", 22, "/a/b/c/", "password"},
      {R"({"type":"ssh","tag":"t","host":"h","basePath":"/a/b"})", "ssh", "h", 22, "/a/b", "password"},
      {R"({"type":"ssh","tag":"t","host":"h","basePath":"//"})", "ssh", "h", 22, "/", "password"},
      {R"({"type":"ssh","tag":"t","host":"h","basePath":"/a/..b/"})", "ssh", "h", 22, "/a/..b/", "password"},
      {R"({"type":"https","tag":"t","host":"h","username":"u"})", "https", "h", 443, "/", "basic"},
      {R"({"type":"https","tag":"t","host":"h","authType":"none"})", "https", "h", 443, "/", "none"},
      {R"({"type":"ssh","tag":"t","host":"h","authType":"bearer"})", "ssh", "h", 22, "/", "password"},
  };
  for (const Accepted& c : cases) {
    const auto result = validate(c.input);
    ASSERT_TRUE(result.has_value()) << c.input << ": " << result.error().text();
    EXPECT_EQ(text(result->at("type")), c.type) << c.input;
    EXPECT_EQ(text(result->at("host")), c.host) << c.input;
    // Compares with an integer, so a port sent as text has to be stored as a number: "0022" and
    // "+22" both become 22.
    EXPECT_EQ(result->at("port"), c.port) << c.input;
    EXPECT_EQ(text(result->at("basePath")), c.base_path) << c.input;
    // For https the default depends on the username: "basic" with one, "bearer" without. An ssh
    // entry gets "password" even when "bearer" was sent.
    EXPECT_EQ(text(result->at("authType")), c.auth_type) << c.input;
  }
}

TEST(VaultEntryValidation, TagsStartWithALetterOrNumberOfAnyScript) {
  // The superscript two counts as a number though it is no decimal digit. The padded tag passes
  // although its first character is a space.
  for (const char* tag : {"prod", "Prod 2.x_y-z", "\u00e9t\u00e9", "\u0416\u0443\u043a", "7 seas", "\u00b2nd",
                          "\u4e2d\u6587", "  padded  "}) {
    // to_string adds the quotes and any escapes, so the tag can be joined into the JSON text as it
    // is.
    const auto result = validate(R"({"type":"ssh","host":"h","tag":)" + common::json::to_string(bj::value(tag)) + "}");
    EXPECT_TRUE(result.has_value()) << tag;
  }
}

TEST(VaultEntryValidation, WritesFourteenMembersInOrderForANewEntry) {
  // The input sends its own id, project and times, plus an unknown member. None of them may reach
  // the result, or a caller could choose an entry's identity.
  const auto result =
      validate(R"({"tag":"prod","type":"https","host":"h","username":"u","password":"pw","actions":"a","id":"ignored",)"
               R"("projectId":"other","createdAt":"x","updatedAt":"y","extra":1})");
  ASSERT_TRUE(result.has_value()) << result.error().text();
  std::vector<std::string> keys;
  // Boost.JSON objects iterate in the order of insertion, so this compares the written order as
  // well as the names.
  for (const auto& member : *result) keys.emplace_back(member.key());
  EXPECT_EQ(keys, std::vector<std::string>(std::begin(kVaultEntryMembers), std::end(kVaultEntryMembers)));
  const std::string id(result->at("id").as_string());
  EXPECT_NE(id, "ignored");
  EXPECT_EQ(id.size(), 36u);
  // In the 8-4-4-4-12 form of a UUID, index 14 is the first digit of the third group, which holds
  // the version: 8 + 1 + 4 + 1 = 14.
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(result->at("projectId"), "p1");
  EXPECT_EQ(result->at("password"), "pw");
  EXPECT_EQ(result->at("hostFingerprint"), "");
  EXPECT_EQ(text(result->at("createdAt")), kNow);
  EXPECT_EQ(text(result->at("updatedAt")), kNow);
}

TEST(VaultEntryValidation, AnUpdateKeepsWhatItDoesNotSendAndResetsTheFingerprintOnAnEndpointChange) {
  // A new entry starts with an empty fingerprint, so one is put in by hand below; without it,
  // keeping and resetting would look the same.
  auto first = validate(R"({"tag":"box","type":"ssh","host":"h","username":"u","password":"pw","actions":"a"})");
  ASSERT_TRUE(first.has_value());
  (*first)["hostFingerprint"] = "SHA256:" + std::string(43, 'f');
  const bj::object existing = *first;

  struct Update {
    const char* input;
    bool keeps_fingerprint;
  };
  // Type, host and port make up the endpoint, and changing one of them drops the fingerprint. The
  // last row sends the port as the text "22", which normalises to the stored 22, so nothing has
  // changed and the fingerprint stays. A new username does not count as a change of endpoint.
  for (const Update& u : {Update{R"({"actions":"read-only checks"})", true}, Update{R"({"username":"v"})", true},
                          Update{R"({"port":2222})", false}, Update{R"({"host":"other"})", false},
                          Update{R"({"type":"sftp"})", false}, Update{R"({"port":"22"})", true}}) {
    const auto updated = validate(u.input, &existing, kLater);
    ASSERT_TRUE(updated.has_value()) << u.input << ": " << updated.error().text();
    // None of the updates sends these four, so each must come through from the existing entry.
    for (std::string_view key : {"id", "createdAt", "password", "tag"}) {
      EXPECT_EQ(updated->at(key), existing.at(key)) << u.input << " " << key;
    }
    EXPECT_EQ(text(updated->at("updatedAt")), kLater) << u.input;
    EXPECT_EQ(updated->at("hostFingerprint"), u.keeps_fingerprint ? existing.at("hostFingerprint") : bj::value(""))
        << u.input;
  }
  // Compares the whole entry, so a side effect on a member that the loop does not look at would
  // show up here.
  const auto actions_only = validate(R"({"actions":"read-only checks"})", &existing, kLater);
  bj::object expected = existing;
  expected["actions"] = "read-only checks";
  expected["updatedAt"] = kLater;
  EXPECT_EQ(*actions_only, expected);
}

TEST(VaultEntryHelpers, TextsTimesAndRemovals) {
  const bj::value values[] = {bj::value(true),  bj::value(12),      bj::value(1.5),
                              bj::value(" s "), bj::value(nullptr), bj::value(bj::array())};
  // Booleans, numbers and strings become text, with the spaces of " s " kept. Null and the array
  // give the fallback "d", as does the null pointer below.
  const char* texts[] = {"true", "12", "1.5", " s ", "d", "d"};
  for (std::size_t i = 0; i < std::size(values); ++i) EXPECT_EQ(value_text(&values[i], "d"), texts[i]);
  EXPECT_EQ(value_text(nullptr, "d"), "d");

  // Times are milliseconds since 1970 in UTC, written with three decimals. The last one shows that
  // the year grows to five digits instead of being cut.
  EXPECT_EQ(format_vault_time(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(format_vault_time(1'766'138'400'123), "2025-12-19T10:00:00.123Z");
  EXPECT_EQ(format_vault_time(253'402'300'800'000), "10000-01-01T00:00:00.000Z");

  // Exactly 200 characters pass and 201 fail, although the sentence says "under 200".
  const bj::value exact(std::string(200, 'x'));
  EXPECT_TRUE(required_vault_text(&exact, "Project ID", 200).has_value());
  const bj::value over(std::string(201, 'x'));
  EXPECT_EQ(required_vault_text(&over, "Project ID", 200).error().text(),
            "Project ID must be nonempty text under 200 characters.");

  bj::array entries = entry_json(R"([{"id":"a","projectId":"p"},{"id":"b","projectId":"p"},{"id":"a","projectId":"q"},)"
                                 R"({"projectId":"p"},{"id":null,"projectId":"p"},{"id":1,"projectId":"p"}])")
                          .as_array();
  // Works on a copy, since the project removals further down need all six entries.
  bj::array by_id = entries;
  remove_entries_with_id(by_id, entry_json(R"({"id":"a"})").as_object());
  // Removal by id ignores the project: "a" goes from both "p" and "q", which leaves four of six.
  EXPECT_EQ(by_id.size(), 4u);
  remove_entries_with_id(by_id, entry_json(R"({})").as_object());  // a missing id is null
  // The entry without an id and the one whose id is null both match, which leaves "b" and the
  // number 1.
  EXPECT_EQ(by_id.size(), 2u);
  // This removal looks at the project as well, so the "a" of project "q" stays.
  EXPECT_EQ(remove_project_entry(entries, "p", "a"), 1u);
  // The text "1" does not match the number 1, so nothing is removed and five entries remain.
  EXPECT_EQ(remove_project_entry(entries, "p", "1"), 0u);
  EXPECT_EQ(entries.size(), 5u);
}

// The validator's URL hosts against Node's WHATWG URL: each accepted URL's
// host (brackets stripped, lower-cased) and explicit port as Node sees them.
TEST(VaultEntryValidation, UrlHostsAgreeWithNode) {
  const std::vector<std::pair<std::string, std::string>> urls = {
      {"https", "HTTPS://API.Example.COM:8443/api/"},
      {"https", "https://api.example.com:443/"},
      {"sftp", "sftp://[::1]"},
      {"sftp", "sftp://[2001:DB8::1]:2222/srv/"},
      {"ftps", "ftps://Files.Example/x/./y"},
      {"ssh", "ssh://Host-1.example:2200"},
      {"https", "https://\u00c9COLE.example/"},
      {"https", "https://127.1:8443"},
  };
  common::os::testing::TempDir dir;
  bj::array list;
  for (const auto& [type, url] : urls) list.emplace_back(url);
  // The URLs travel in a file, so none of them has to be quoted for the shell.
  const auto input = dir / "urls.json";
  common::os::testing::write_plain(input, common::json::to_string(list));
  // With -e there is no script path, so process.argv[1] is already the first argument, the file's
  // name.
  const std::string command =
      "node -e 'const urls = JSON.parse(require(\"fs\").readFileSync(process.argv[1], \"utf8\"));"
      "console.log(JSON.stringify(urls.map(u => { const x = new URL(u); return [x.hostname, x.port]; })))' " +
      input.string();
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  // The output was read to its end first, so node cannot be stuck on a full pipe. A nonzero status
  // also covers a shell that found no node.
  ASSERT_EQ(::pclose(pipe), 0) << "node is needed (the nodejs package)";
  const bj::array answers = entry_json(output).as_array();
  ASSERT_EQ(answers.size(), urls.size());
  for (std::size_t i = 0; i < urls.size(); ++i) {
    const auto& [type, url] = urls[i];
    // No port member is sent, so the port must come from the URL itself.
    const auto result =
        validate(R"({"tag":"t","type":")" + type + R"(","host":)" + common::json::to_string(bj::value(url)) + "}");
    ASSERT_TRUE(result.has_value()) << url << ": " << result.error().text();
    std::string host(answers[i].as_array()[0].as_string());
    // Node keeps the brackets of an IPv6 host: "[::1]" has five characters, and the three from
    // index 1 are "::1".
    if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
    const std::string port(answers[i].as_array()[1].as_string());
    // Node lower-cases hosts for https but not for schemes it has no special rules for, such as
    // ftps, so its answer is lowered before comparing.
    EXPECT_EQ(text(result->at("host")), common::text::to_lower(host)) << url;
    // Node gives an empty port when the URL has none or names its scheme's default, as with 443
    // for https; there is then no number to compare.
    if (!port.empty()) {
      EXPECT_EQ(result->at("port"), std::stoll(port)) << url;
    }
  }
}

}  // namespace
}  // namespace brackmoor::services
