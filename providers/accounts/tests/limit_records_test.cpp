// The allowance windows read back from their JSON form, the account key of a
// program connection and the entry of a stored record.
#include "providers/accounts/limit_records.h"

#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "common/testing/json_text.h"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brackmoor::providers {
namespace {

using common::testing::parse;

// Prints each window as [id remaining minutes resetsAt scope]. Unreadable input gives "fails" and
// a valid empty list gives empty text, so the two results stay apart. Labels are not printed.
std::string windows_text(const std::string& json) {
  auto windows = read_limit_windows(parse(json));
  if (!windows) return "fails";
  std::string text;
  for (const ReadWindow& window : *windows) {
    text += fmt::format("[{} {} {} {} {}]", window.id, window.remaining, window.minutes,
                        window.resets_at ? fmt::format("{}", *window.resets_at) : "none", window.scope);
  }
  return text;
}

// An object is read by key and ignores unknown keys; an array is read by position as id,
// remaining, minutes, resetsAt, scope, and a sixth element fails. Absent minutes read as 0 and an
// absent or null resetsAt as none, but a wrong type fails. One bad window fails the whole list, so
// a good first window is not returned alone.
TEST(LimitWindows, ReadBackByKeyOrPositionOrFailWhole) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"([{"id":"five_hour","remaining":60,"minutes":300,"label":"Five-hour","resetsAt":1500,"scope":""}])",
       "[five_hour 60 300 1500 ]"},
      {R"([{"id":"w","remaining":1.5,"other":true}])", "[w 1.5 0 none ]"},
      {R"([{"id":"w","remaining":1,"resetsAt":null,"scope":"opus"}])", "[w 1 0 none opus]"},
      {R"([{"id":"w","remaining":1,"resetsAt":1.5e12}])", "[w 1 0 1500000000000 ]"},
      {R"([["w",5],["v",6,60,7,"s"]])", "[w 5 0 none ][v 6 60 7 s]"},
      {R"([["w",5,60,7,"s","x"]])", "fails"},
      {R"([{"id":"w","remaining":null}])", "fails"},
      {R"([{"id":"w","remaining":1},{"remaining":1}])", "fails"},
      {R"([{"id":"w","remaining":1,"minutes":"60"}])", "fails"},
      {R"([{"id":"w","remaining":1,"scope":5}])", "fails"},
      {R"({"id":"w","remaining":1})", "fails"},
      {"[]", ""},
  };
  // Streams the input so that a failure names the row it came from.
  for (const auto& [json, expected] : cases) EXPECT_EQ(windows_text(json), expected) << json;
}

AccountConnection program(std::string protocol = "codex") {
  return AccountConnection{.id = "p1", .name = "Codex", .kind = "codex", .protocol = std::move(protocol),
                           .mode = "local", .url = "", .command = "/usr/bin/codex", .extra = {}};
}

TEST(LimitsAccountKey, HashesIdProtocolCommandAndATextCodexHome) {
  AccountConnection plain = program();
  // The hash is taken over compact JSON text with the parts in this order, and an absent codexHome
  // counts as empty text. Changing the order or spacing would give every account a new key.
  EXPECT_EQ(limits_account_key(plain), common::crypto::sha256_hex(R"(["p1","codex","/usr/bin/codex",""])"));
  AccountConnection numbered = program();
  // A codexHome that is not text counts as absent, so the key equals the plain one.
  numbered.extra["codexHome"] = 5;
  EXPECT_EQ(limits_account_key(numbered), limits_account_key(plain));
  AccountConnection homed = program();
  // The value is /h"x, and the quote is escaped in the hashed text. Without the escape a quote
  // could end one part early and make different accounts look alike.
  homed.extra["codexHome"] = "/h\"x";
  EXPECT_EQ(limits_account_key(homed), common::crypto::sha256_hex(R"(["p1","codex","/usr/bin/codex","/h\"x"])"));
  AccountConnection renamed = program();
  renamed.name = "Other";
  EXPECT_EQ(limits_account_key(renamed), limits_account_key(plain));
  AccountConnection moved = program();
  moved.command = "/opt/codex";
  EXPECT_NE(limits_account_key(moved), limits_account_key(plain));
}

TEST(LimitEntry, MayContinueOnlyWithAnIdentityReadableWindowsAndNoError) {
  AccountLimitRecord good;
  good.provider = "p1";
  good.name = "Codex";
  good.protocol = "codex";
  good.checked_at = 5;
  good.windows_json = parse(R"([{"id":"codex:primary","remaining":75.0}])");
  // The record holds the windows twice, as raw JSON and as read values, and both are filled from
  // the same text here.
  good.windows = *read_limit_windows(good.windows_json);
  good.identity = "abc";
  // Compared as text, so the order of the fields and the form of the numbers, such as 75.0, are
  // part of the expectation.
  EXPECT_EQ(common::json::to_string(account_limit_entry_json(good)),
            R"({"provider":"p1","name":"Codex","protocol":"codex","checkedAt":5,)"
            R"("windows":[{"id":"codex:primary","remaining":75.0}],"credits":null,"error":null,"canAutoContinue":true})");
  // Each copy breaks one condition and keeps the others: no identity, an error, or windows that
  // cannot be read.
  AccountLimitRecord anonymous = good;
  anonymous.identity.reset();
  AccountLimitRecord failed = good;
  failed.error = std::string(kUsageUnavailableText);
  AccountLimitRecord unreadable = good;
  // A null remaining makes read_limit_windows fail, so the read list is emptied to match.
  unreadable.windows_json = parse(R"([{"id":"w","remaining":null}])");
  unreadable.windows.clear();
  for (const AccountLimitRecord* record : {&anonymous, &failed, &unreadable}) {
    EXPECT_FALSE(account_limit_entry_json(*record).at("canAutoContinue").as_bool());
  }
  // Windows that cannot be read are still passed on in their raw form; only the flag changes.
  EXPECT_EQ(account_limit_entry_json(unreadable).at("windows"), unreadable.windows_json);
}

TEST(AccountLimitProviders, KeepsTheProgramAccountsInOrder) {
  // The entries differ only in protocol, so that alone decides. "chat" and "devin-acp" are
  // dropped, and "Codex" shows that the match is case-sensitive.
  std::vector<AccountConnection> all = {program("codex"), program("chat"), program("claude-native"),
                                        program("devin-acp"), program("Codex")};
  // A separate id shows that the second result is the third entry of the input.
  all[2].id = "p3";
  std::vector<std::string> kept;
  for (const auto& connection : account_limit_providers(all)) kept.push_back(connection.id + ":" + connection.protocol);
  EXPECT_EQ(kept, (std::vector<std::string>{"p1:codex", "p3:claude-native"}));
}

}  // namespace
}  // namespace brackmoor::providers
