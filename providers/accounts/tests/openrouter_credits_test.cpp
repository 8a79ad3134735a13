// The credit check's reading of OpenRouter's replies, its failure kinds,
// the account key and the entry the desktop shows.
#include "providers/accounts/openrouter_credits.h"

#include "common/json/json.h"
#include "common/testing/json_text.h"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace brackmoor::providers {
namespace {

using common::testing::parse;

// Gives either the number or the text of the error kind, so one table of strings can cover good
// and bad replies.
std::string balance_text(const std::string& reply) {
  auto balance = parse_credit_balance(parse(reply));
  return balance ? fmt::format("{}", *balance) : std::string(credit_error_kind_text(balance.error()));
}

std::string budget_text(const std::string& reply) {
  auto reading = parse_key_budget(parse(reply));
  if (!reading) return std::string(credit_error_kind_text(reading.error()));
  switch (reading->kind) {
    case KeyBudgetReading::Kind::Unlimited:
      return "unlimited reset=" + reading->reset.value_or("none");
    // The reply named no limit, so a question mark is printed instead of the limit field.
    case KeyBudgetReading::Kind::LimitedWithoutLimit:
      return fmt::format("{} of ? reset={}", reading->remaining, reading->reset.value_or("none"));
    case KeyBudgetReading::Kind::Limited:
      return fmt::format("{} of {} reset={}", reading->remaining, reading->limit, reading->reset.value_or("none"));
  }
  // Reached only by a value outside the three kinds; without it the function could run off its
  // end, which is undefined behaviour.
  return "";
}

// 1 − 2.25 gives −1.25, so an overdrawn account is a valid reading. 0.0000015 is 1.5 millionths,
// which rounds to 2 and prints as 2e-06. A number sent as text, an absent field or a value as
// large as 1e12 on either side, negative included, makes the whole reply invalid.
TEST(CreditReplies, BalanceIsCreditsMinusUsageRoundedToSixDecimals) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"data":{"total_credits":10,"total_usage":2.5}})", "7.5"},
      {R"({"data":{"total_credits":1,"total_usage":2.25}})", "-1.25"},
      {R"({"data":{"total_credits":0.0000015,"total_usage":0}})", "2e-06"},
      {R"({"data":{"total_credits":"10","total_usage":2.5}})", "invalid-response"},
      {R"({"data":{"total_credits":1e12,"total_usage":0}})", "invalid-response"},
      {R"({"data":{"total_credits":10,"total_usage":-1e12}})", "invalid-response"},
      {R"({"data":{"total_credits":10}})", "invalid-response"},
      {R"({"data":[]})", "invalid-response"},
      {"[]", "invalid-response"},
  };
  for (const auto& [reply, expected] : cases) EXPECT_EQ(balance_text(reply), expected) << reply;
}

// A null limit_remaining means unlimited only if the limit is null or absent; beside a limit of 20
// it contradicts itself and is invalid. An absent limit_remaining is always invalid. A remaining
// amount without a limit is accepted and prints as "3 of ?".
TEST(CreditReplies, KeyBudgetByItsRemainingAndLimit) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"data":{"limit":20,"limit_remaining":7.5,"limit_reset":"monthly"}})", "7.5 of 20 reset=monthly"},
      {R"({"data":{"limit":null,"limit_remaining":null}})", "unlimited reset=none"},
      {R"({"data":{"limit_remaining":null}})", "unlimited reset=none"},
      {R"({"data":{"limit":20,"limit_remaining":null}})", "invalid-response"},
      {R"({"data":{"limit_remaining":3}})", "3 of ? reset=none"},
      {R"({"data":{"limit":"20","limit_remaining":3}})", "invalid-response"},
      {R"({"data":{"limit":20}})", "invalid-response"},
      {R"({"data":{"limit":20,"limit_remaining":"3"}})", "invalid-response"},
      {R"({"data":{"limit":20,"limit_remaining":1e12}})", "invalid-response"},
      // A bad reset period is no reset period, never a bad reading.
      {R"({"data":{"limit_remaining":3,"limit_reset":"per month"}})", "3 of ? reset=none"},
      {R"({"data":{"limit_remaining":3,"limit_reset":"abcdefghijklmnopq"}})", "3 of ? reset=none"},
      {R"({"data":{"limit_remaining":3,"limit_reset":"abcdefghijklmnop"}})", "3 of ? reset=abcdefghijklmnop"},
      {R"({"data":{"limit_remaining":3,"limit_reset":30}})", "3 of ? reset=none"},
      {R"({"data":{"limit_remaining":3,"limit_reset":""}})", "3 of ? reset="},
  };
  // The reset rows fix the length rule: 16 letters are kept and 17 are dropped. Empty text is kept
  // as a present value, which prints as "reset=" and not as "reset=none".
  for (const auto& [reply, expected] : cases) EXPECT_EQ(budget_text(reply), expected) << reply;
}

TEST(CreditReplies, FetchFailuresBecomeTheirKinds) {
  // Builds an error that carries an HTTP status. The kind is given only for the redirect, whose
  // status alone does not decide the result.
  auto status = [](std::uint16_t code, ProviderErrorKind kind = ProviderErrorKind::HttpStatus) {
    return ModelApiError{"x", code, kind};
  };
  // The two transport failures share their kind and have no status, so only the message separates
  // a reply that was cut off from being offline. Rewording "response ended early." where it is
  // produced would change the result. Statuses 401, 403 and 429 have kinds of their own, while 500
  // becomes unavailable.
  const std::vector<std::pair<ModelApiError, std::string_view>> cases = {
      {status(401), "unauthorized"},
      {status(403), "forbidden"},
      {status(429), "rate-limited"},
      {status(500), "unavailable"},
      {status(302, ProviderErrorKind::Redirected), "redirect"},
      {ModelApiError{"OpenRouter: connection refused", std::nullopt, ProviderErrorKind::TransportFailure}, "offline"},
      {ModelApiError{"OpenRouter: response ended early.", std::nullopt, ProviderErrorKind::TransportFailure},
       "invalid-response"},
      {ModelApiError{"x", std::nullopt, ProviderErrorKind::MalformedJson}, "invalid-response"},
      {ModelApiError{"x", std::nullopt, ProviderErrorKind::LimitExceeded}, "unavailable"},
      {ModelApiError{"x", std::nullopt, ProviderErrorKind::RequestCancelled}, "cancelled"},
      {ModelApiError{"x", std::nullopt, ProviderErrorKind::TimedOut}, "timeout"},
  };
  for (const auto& [error, kind] : cases) EXPECT_EQ(credit_error_kind_text(credit_error_of(error)), kind) << error.message;
}

/// Credential services over a table: owner → (has, revision).
struct TableCredentials {
  // An owner that is not listed has revision 0.
  std::map<std::string, std::uint64_t> revisions;
  // Owners that have a credential although no stored text exists for it.
  std::set<std::string> session_only;

  // The callbacks point back to this table, so it must outlive them, and a later change to it
  // shows in the next call. The account test builds the credentials once and relies on that. The
  // reveal callback stays unset, as eligibility and the account key need only the other two.
  CreditCredentials credentials() {
    CreditCredentials out;
    out.has_credential = [this](std::string_view owner, const std::optional<std::string>& stored) {
      return (stored && !stored->empty()) || session_only.contains(std::string(owner));
    };
    out.revision = [this](std::string_view owner) {
      auto found = revisions.find(std::string(owner));
      return found == revisions.end() ? std::uint64_t{0} : found->second;
    };
    return out;
  }
};

// Has both an API key and a Management Key, so each test removes or replaces just the part it is
// about.
AccountConnection openrouter(std::string url = "https://openrouter.ai/api/v1") {
  AccountConnection connection{.id = "or", .name = "OR", .kind = "openrouter", .protocol = "chat", .mode = "cloud",
                               .url = std::move(url), .command = "", .extra = {}};
  connection.extra["encryptedKey"] = "sealed-api";
  connection.extra["encryptedManagementKey"] = "sealed-management";
  return connection;
}

TEST(CreditAccounts, EligibilityAndTheAccountKeyFollowTheConnectionAndItsKeys) {
  TableCredentials table;
  const CreditCredentials credentials = table.credentials();
  const std::string official = "https://openrouter.ai/api/v1";
  AccountConnection local = openrouter();
  local.mode = "local";
  AccountConnection keyless = openrouter();
  keyless.id = "keyless";
  // With no stored text and no session-only entry, has_credential answers false and the connection
  // is left out.
  keyless.extra.erase("encryptedKey");
  // Trailing slashes do not count when the address is compared with the official one, so this
  // connection stays eligible.
  AccountConnection slashes = openrouter("https://openrouter.ai/api/v1//");
  slashes.id = "slashes";
  const auto eligible = eligible_openrouter_connections(credentials, {openrouter(), local, keyless, slashes}, official);
  std::vector<std::string> ids;
  for (const auto& connection : eligible) ids.push_back(connection.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"or", "slashes"}));

  const std::string key = provider_account_key(credentials, openrouter());
  // The key is hexadecimal text of a 256-bit hash, so its length does not depend on the
  // connection.
  EXPECT_EQ(key.size(), 64U);
  AccountConnection renamed = openrouter();
  // The name is only shown, so renaming a connection keeps its key and with it the stored record.
  renamed.name = "Other";
  EXPECT_EQ(provider_account_key(credentials, renamed), key);
  AccountConnection new_management = openrouter();
  new_management.extra["encryptedManagementKey"] = "sealed-other";
  EXPECT_NE(provider_account_key(credentials, new_management), key);
  // The Management Key has an owner name of its own, the connection id with a prefix. Its revision
  // changes the account key even though the stored text stays the same.
  table.revisions["openrouter-management:or"] = 3;
  const std::string bumped = provider_account_key(credentials, openrouter());
  EXPECT_NE(bumped, key);
  // Compared with the bumped key because the Management Key's revision is still 3; only the API
  // key's revision differs between the two.
  table.revisions["or"] = 1;
  EXPECT_NE(provider_account_key(credentials, openrouter()), bumped);
  // The last byte says whether a Management Key exists; the texts alone cannot.
  AccountConnection without = openrouter();
  without.extra.erase("encryptedManagementKey");
  // Both keys below are built with no stored Management Key text and the same revisions. Only the
  // answer of has_credential differs, true before the clear and false after it.
  table.session_only.insert("openrouter-management:or");
  const std::string session_key = provider_account_key(credentials, without);
  table.session_only.clear();
  EXPECT_NE(provider_account_key(credentials, without), session_key);
}

// Fills the amounts and times whatever the state says, so a case with an unknown balance also
// proves that the leftover 7.5 is not shown. The times 100, 200 and 300 differ so that a mix-up
// between balance, key and record would be seen. No reset period is set, so it appears as null.
OpenRouterCreditsRecord record(bool management, bool balance_known, std::uint8_t balance_error,
                               OpenRouterCreditsRecord::KeyKind key_kind, std::uint8_t key_error) {
  OpenRouterCreditsRecord out;
  out.management_key = management;
  out.balance_known = balance_known;
  out.balance = 7.5;
  out.balance_checked_at = 100;
  out.balance_error = balance_error;
  out.key_kind = key_kind;
  out.remaining = 3;
  out.limit = 20;
  out.key_checked_at = 200;
  out.key_error = key_error;
  out.name = "OR";
  out.checked_at = 300;
  return out;
}

TEST(CreditEntry, ShowsEachPartByItsStateWithTheBalanceMessageFirst) {
  using Kind = OpenRouterCreditsRecord::KeyKind;
  // An error is stored as one byte, either a kind's number or this value for no error.
  constexpr std::uint8_t kNone = kNoCreditError;
  constexpr auto k401 = static_cast<std::uint8_t>(CreditErrorKind::Unauthorized);
  constexpr auto k429 = static_cast<std::uint8_t>(CreditErrorKind::RateLimited);
  const std::string head = R"({"provider":"or","name":"OR","protocol":"openrouter","kind":"openrouter-credits",)"
                           R"("checkedAt":300,)";
  const std::string m401 = "OpenRouter rejected the Management Key (HTTP 401). Replace it in the connection settings.";
  const std::string k401_text = "OpenRouter rejected the API key (HTTP 401). Check the key in the connection settings.";
  const std::string limiting = "OpenRouter is limiting credit checks (HTTP 429). The next check will retry.";
  // Without a Management Key the balance is unconfigured. With one, an unknown balance is pending,
  // or an error once a check has failed, while a known balance stays known and turns stale on
  // failure. The key budget follows the same pattern.
  const std::vector<std::pair<OpenRouterCreditsRecord, std::string>> cases = {
      {record(false, false, kNone, Kind::Limited, kNone),
       head + R"("managementKey":false,"balance":{"status":"unconfigured"},"keyBudget":{"status":"finite",)"
              R"("remainingUsd":3.0,"limitUsd":20.0,"reset":null,"checkedAt":200,"stale":false,"error":null},)"
              R"("windows":[],"error":null,"canAutoContinue":false})"},
      {record(true, false, kNone, Kind::Unknown, kNone),
       head + R"("managementKey":true,"balance":{"status":"pending"},"keyBudget":{"status":"pending"},)"
              R"("windows":[],"error":null,"canAutoContinue":false})"},
      {record(true, false, k401, Kind::Unknown, k401),
       head + R"("managementKey":true,"balance":{"status":"error","error":")" + m401 +
           R"(","errorKind":"unauthorized"},"keyBudget":{"status":"error","error":")" + k401_text +
           R"(","errorKind":"unauthorized"},"windows":[],"error":")" + m401 + R"(","canAutoContinue":false})"},
      {record(true, true, k429, Kind::Unlimited, kNone),
       head + R"("managementKey":true,"balance":{"status":"known","usd":7.5,"checkedAt":100,"stale":true,"error":")" +
           limiting + R"("},"keyBudget":{"status":"none","checkedAt":200,"stale":false,"error":null},)"
                      R"("windows":[],"error":")" +
           limiting + R"(","canAutoContinue":false})"},
      {record(true, true, kNone, Kind::LimitedWithoutLimit, k429),
       head + R"("managementKey":true,"balance":{"status":"known","usd":7.5,"checkedAt":100,"stale":false,)"
              R"("error":null},"keyBudget":{"status":"finite","remainingUsd":3.0,"limitUsd":null,"reset":null,)"
              R"("checkedAt":200,"stale":true,"error":")" +
           limiting + R"("},"windows":[],"error":")" + limiting + R"(","canAutoContinue":false})"},
  };
  for (const auto& [stored, expected] : cases) {
    EXPECT_EQ(common::json::to_string(credit_entry_json("or", stored)), expected);
  }
}

TEST(CreditEntry, EveryKindHasItsTexts) {
  // Listed in the order of the enumerators, because the loop casts each index to a kind. Records
  // store these numbers, so a kind inserted in the middle would change the meaning of those that
  // follow.
  const std::vector<std::string_view> kinds = {"unauthorized", "forbidden", "rate-limited", "unavailable", "offline",
                                               "timeout", "redirect", "invalid-response", "locked", "cancelled"};
  for (std::size_t code = 0; code < kinds.size(); ++code) {
    const auto kind = static_cast<CreditErrorKind>(code);
    EXPECT_EQ(credit_error_kind_text(kind), kinds[code]);
    EXPECT_FALSE(balance_error_message(kind).empty());
    EXPECT_FALSE(key_budget_error_message(kind).empty());
  }
  // Locked has no balance text of its own and gets the general one, while other kinds name the
  // cause.
  EXPECT_EQ(balance_error_message(CreditErrorKind::Locked), "OpenRouter credit check failed.");
  EXPECT_EQ(key_budget_error_message(CreditErrorKind::Forbidden),
            "OpenRouter refused the API key metadata request (HTTP 403).");
  EXPECT_EQ(balance_error_message(CreditErrorKind::Timeout), "OpenRouter did not answer the credit check in time.");
}

}  // namespace
}  // namespace brackmoor::providers
