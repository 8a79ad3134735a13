/*
 * Turns one OpenRouter connection into two independent readings, the account balance and the API
 * key's budget, and writes the JSON entry that shows them. A check reveals the stored secret,
 * hands it to the fetcher, wipes its own copy and parses the reply. A failure on that path becomes
 * a CreditErrorKind, and the table of texts turns the kind into words only when an entry is
 * written. The connection helpers choose which connections qualify and digest their identity, so
 * that a change of keys shows as a different account key. No reading is kept between calls; the
 * record is handed in by the caller.
 */
#include "providers/accounts/openrouter_credits.h"

#include "common/crypto/crypto.h"
#include "providers/api/provider_endpoint.h"
#include "providers/client/discovery.h"

#include <boost/json/array.hpp>

#include <array>
#include <chrono>
#include <cmath>
#include <utility>

namespace brackmoor::providers {

namespace {

namespace bj = boost::json;

constexpr std::string_view kManagementKeyPrefix = "openrouter-management:";
constexpr double kCreditMagnitude = 1e12;
constexpr std::size_t kResetPeriodBytes = 16;

// One failure kind as shown: its short name, then the message for the balance part and the one for
// the key budget part. The two differ where the remedy depends on which key was refused.
struct KindTexts {
  std::string_view kind;
  std::string_view balance;
  std::string_view key_budget;
};

constexpr std::string_view kCheckFailed = "OpenRouter credit check failed.";
// Indexed by the numeric value of CreditErrorKind, so the rows must stay in the order of the enum
// and a new kind needs its row at the same position.
constexpr std::array<KindTexts, 10> kKindTexts = {{
    {"unauthorized", "OpenRouter rejected the Management Key (HTTP 401). Replace it in the connection settings.",
     "OpenRouter rejected the API key (HTTP 401). Check the key in the connection settings."},
    {"forbidden", "OpenRouter refused the Management Key (HTTP 403). The account balance requires a Management Key.",
     "OpenRouter refused the API key metadata request (HTTP 403)."},
    {"rate-limited", "OpenRouter is limiting credit checks (HTTP 429). The next check will retry.",
     "OpenRouter is limiting credit checks (HTTP 429). The next check will retry."},
    {"unavailable", kCheckFailed, kCheckFailed},
    {"offline", "OpenRouter could not be reached. Check your connection.",
     "OpenRouter could not be reached. Check your connection."},
    {"timeout", "OpenRouter did not answer the credit check in time.",
     "OpenRouter did not answer the credit check in time."},
    {"redirect", "OpenRouter answered with a redirect, which is not followed.",
     "OpenRouter answered with a redirect, which is not followed."},
    {"invalid-response", "OpenRouter returned an unexpected credit response.",
     "OpenRouter returned an unexpected credit response."},
    {"locked", kCheckFailed, kCheckFailed},
    {"cancelled", kCheckFailed, kCheckFailed},
}};

// The kind must be one of the ten listed. The stored code for "no error", 255, has no row, so
// callers test for it before they ask for a text.
const KindTexts& texts_of(CreditErrorKind kind) { return kKindTexts[static_cast<std::size_t>(kind)]; }

/// A credit figure: a finite JSON number below 1e12 in magnitude.
std::optional<double> credit_number(const bj::value* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  const double number = value->to_number<double>();
  if (!std::isfinite(number) || std::fabs(number) >= kCreditMagnitude) return std::nullopt;
  return number;
}

// Returns the "data" object inside the reply, or null when the reply is no object or the member is
// missing or of another type. The pointer points into the reply and is valid only as long as the
// reply is.
const bj::object* data_of(const bj::value& reply) {
  const bj::object* object = reply.if_object();
  const bj::value* data = object != nullptr ? object->if_contains("data") : nullptr;
  return data != nullptr ? data->if_object() : nullptr;
}

// Accepts a short word of ASCII letters, digits and underscores: "monthly" passes, "per month" is
// dropped for its space. A refused text only leaves the period out; it doesn't fail the budget
// reading.
std::optional<std::string> reset_period(const bj::value* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const std::string_view text = value->get_string();
  if (text.size() > kResetPeriodBytes) return std::nullopt;
  for (char c : text) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!allowed) return std::nullopt;
  }
  return std::string(text);
}

// The length goes in front of the text so that neighbouring fields can't run together: "ab","c"
// and "a","bc" would otherwise give the same input. The eight length bytes are written lowest
// first by shifting, which makes them independent of the machine's byte order; a length of 258
// gives 2, 1 and six zeros.
void append_sized(std::string& digest_input, std::string_view text) {
  std::uint64_t size = text.size();
  for (int i = 0; i < 8; ++i) digest_input.push_back(static_cast<char>((size >> (8 * i)) & 0xFF));
  digest_input.append(text);
}

void append_u64(std::string& digest_input, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) digest_input.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::string_view without_trailing_slashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

// Carries a credit question over the discovery request. Client and base are fixed at construction,
// while the key, the token and the endpoint belong to a single call.
class HttpCreditFetcher final : public CreditFetcher {
 public:
  HttpCreditFetcher(HttpClient client, std::string base) : client_(std::move(client)), base_(std::move(base)) {}

  common::async::Task<std::expected<bj::value, CreditErrorKind>> fetch_credit_json(
      bool credits, std::string key, common::async::CancellationToken token) override {
    ProviderEndpoint endpoint =
        new_provider_endpoint("openrouter-credits", "OpenRouter", "openrouter", true, WireStyle::Chat, base_);
    ProviderFetchOptions options;
    options.cancellation = std::move(token);
    options.response_bytes = 65'536;
    options.error_body_bytes = 4'096;
    options.time_limit = std::chrono::seconds(15);
    std::optional<std::string> credential;
    // An empty key is sent as no credential at all, not as an empty one.
    if (!key.empty()) credential = std::move(key);
    auto reply = co_await fetch_discovery_json(client_, std::move(endpoint), std::move(credential),
                                               credits ? "/credits" : "/key", std::nullopt, std::move(options));
    if (!reply) co_return std::unexpected(credit_error_of(reply.error()));
    co_return std::move(*reply);
  }

 private:
  HttpClient client_;
  std::string base_;
};

/// Reveals the secret of (owner, stored); none when it is locked or empty.
common::async::Task<std::optional<std::string>> revealed_key(const CreditCredentials& credentials, std::string owner,
                                                             std::optional<std::string> stored) {
  auto secret = co_await credentials.reveal(std::move(owner), std::move(stored));
  if (!secret || secret->empty()) {
    if (secret) common::crypto::wipe_string(*secret);
    co_return std::nullopt;
  }
  co_return std::move(secret);
}

}  // namespace

std::string_view credit_error_kind_text(CreditErrorKind kind) { return texts_of(kind).kind; }
std::string_view balance_error_message(CreditErrorKind kind) { return texts_of(kind).balance; }
std::string_view key_budget_error_message(CreditErrorKind kind) { return texts_of(kind).key_budget; }

// Both figures must be present and valid; a missing one makes the reply invalid and is not read as
// zero. The result may be negative when usage exceeds the credits.
std::expected<double, CreditErrorKind> parse_credit_balance(const boost::json::value& reply) {
  const bj::object* data = data_of(reply);
  if (data == nullptr) return std::unexpected(CreditErrorKind::InvalidResponse);
  const auto credits = credit_number(data->if_contains("total_credits"));
  const auto usage = credit_number(data->if_contains("total_usage"));
  if (!credits || !usage) return std::unexpected(CreditErrorKind::InvalidResponse);
  // Rounding removes the binary noise of the subtraction: 10.5 less 3.1234567 is 7.3765433, which
  // scales to 7376543.3, rounds to 7376543 and comes back as 7.376543.
  return std::round((*credits - *usage) * 1'000'000.0) / 1'000'000.0;
}

// The pair of limit_remaining and limit decides the kind. Null with no limit is Unlimited, a
// number with no limit is LimitedWithoutLimit, and two numbers are Limited. A limit that is absent
// counts the same as a null one, but limit_remaining has to be present.
std::expected<KeyBudgetReading, CreditErrorKind> parse_key_budget(const boost::json::value& reply) {
  const bj::object* data = data_of(reply);
  if (data == nullptr) return std::unexpected(CreditErrorKind::InvalidResponse);
  const bj::value* remaining = data->if_contains("limit_remaining");
  if (remaining == nullptr) return std::unexpected(CreditErrorKind::InvalidResponse);
  const bj::value* limit = data->if_contains("limit");
  const bool no_limit = limit == nullptr || limit->is_null();
  KeyBudgetReading reading;
  reading.reset = reset_period(data->if_contains("limit_reset"));
  if (remaining->is_null()) {
    // A cap without a remaining amount contradicts itself, so it is refused and not shown as
    // unlimited.
    if (!no_limit) return std::unexpected(CreditErrorKind::InvalidResponse);
    reading.kind = KeyBudgetReading::Kind::Unlimited;
    return reading;
  }
  const auto left = credit_number(remaining);
  if (!left) return std::unexpected(CreditErrorKind::InvalidResponse);
  reading.remaining = *left;
  if (no_limit) {
    reading.kind = KeyBudgetReading::Kind::LimitedWithoutLimit;
    return reading;
  }
  const auto cap = credit_number(limit);
  if (!cap) return std::unexpected(CreditErrorKind::InvalidResponse);
  reading.kind = KeyBudgetReading::Kind::Limited;
  reading.limit = *cap;
  return reading;
}

// Translates the client's failure into the kinds shown here. Transport failures are told apart by
// the wording of the message, so this depends on the client's phrase "response ended early"; with
// other wording such a reply would count as Offline. HTTP statuses other than 401, 403 and 429,
// for instance 500, end as Unavailable.
CreditErrorKind credit_error_of(const ModelApiError& error) {
  switch (error.kind) {
    case ProviderErrorKind::TransportFailure:
      // A reply cut short is a bad answer, not a missing connection.
      if (error.message.find("response ended early") != std::string::npos) return CreditErrorKind::InvalidResponse;
      return CreditErrorKind::Offline;
    case ProviderErrorKind::HttpStatus:
      if (error.status == 401) return CreditErrorKind::Unauthorized;
      if (error.status == 403) return CreditErrorKind::Forbidden;
      if (error.status == 429) return CreditErrorKind::RateLimited;
      return CreditErrorKind::Unavailable;
    case ProviderErrorKind::Redirected:
      return CreditErrorKind::Redirect;
    case ProviderErrorKind::ConnectionEnded:
    case ProviderErrorKind::MalformedJson:
      return CreditErrorKind::InvalidResponse;
    case ProviderErrorKind::RequestCancelled:
      return CreditErrorKind::Cancelled;
    case ProviderErrorKind::TimedOut:
      return CreditErrorKind::Timeout;
    default:
      return CreditErrorKind::Unavailable;
  }
}

// The Management Key is filed under an owner of its own, because the bare connection id already
// owns the API key. For the connection "c1" the owner is "openrouter-management:c1".
std::string management_key_credential_name(std::string_view connection_id) {
  return std::string(kManagementKeyPrefix) + std::string(connection_id);
}

// A member of another type counts as absent, so callers handle one case for both.
std::optional<std::string> stored_text(const AccountConnection& connection, std::string_view key) {
  const bj::value* value = connection.extra.if_contains(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

bool has_management_key(const CreditCredentials& credentials, const AccountConnection& connection) {
  return credentials.has_credential(management_key_credential_name(connection.id),
                                    stored_text(connection, "encryptedManagementKey"));
}

bool is_official_openrouter(const AccountConnection& connection, std::string_view official_base) {
  // Slashes are stripped from both sides, so a url that differs from the official base only in its
  // trailing slashes still matches. Otherwise the comparison is exact, letter case included.
  return connection.kind == "openrouter" && connection.mode == "cloud" &&
         without_trailing_slashes(connection.url) == without_trailing_slashes(official_base);
}

std::vector<AccountConnection> eligible_openrouter_connections(const CreditCredentials& credentials,
                                                               std::vector<AccountConnection> connections,
                                                               std::string_view official_base) {
  // Only the API key is required here. A connection without a Management Key stays in the list,
  // and check_balance answers NoManagementKey for it. The remaining connections keep their order.
  std::erase_if(connections, [&](const AccountConnection& connection) {
    return !is_official_openrouter(connection, official_base) ||
           !credentials.has_credential(connection.id, stored_text(connection, "encryptedKey"));
  });
  return connections;
}

// Field order and encoding are part of the key: changing either gives every connection a new
// digest, and keys stored in earlier records no longer match. The url goes in without its trailing
// slashes, so adding one doesn't make another account.
std::string provider_account_key(const CreditCredentials& credentials, const AccountConnection& connection) {
  std::string input;
  append_sized(input, connection.id);
  append_sized(input, connection.kind);
  append_sized(input, connection.mode);
  append_sized(input, without_trailing_slashes(connection.url));
  append_sized(input, stored_text(connection, "encryptedKey").value_or(""));
  append_sized(input, stored_text(connection, "encryptedManagementKey").value_or(""));
  // The revisions cover both owners, so the digest also moves when a credential's revision changes
  // while the stored texts in the connection stay the same.
  append_u64(input, credentials.revision(connection.id));
  append_u64(input, credentials.revision(management_key_credential_name(connection.id)));
  input.push_back(has_management_key(credentials, connection) ? '\x01' : '\x00');
  return common::crypto::sha256_hex(input);
}

std::shared_ptr<CreditFetcher> http_credit_fetcher(HttpClient client, std::string base) {
  return std::make_shared<HttpCreditFetcher>(std::move(client), std::move(base));
}

// Credentials and fetcher are references used after suspension, so the caller keeps them alive
// until the task has finished. The connection is taken by value and needs no such care.
common::async::Task<KeyBudgetOutcome> check_key_budget(const CreditCredentials& credentials, CreditFetcher& fetcher,
                                                       AccountConnection connection,
                                                       common::async::CancellationToken token) {
  auto key = co_await revealed_key(credentials, connection.id, stored_text(connection, "encryptedKey"));
  if (!key) co_return CreditErrorKind::Locked;
  // The fetch takes its own copy; ours is wiped whole as soon as it is sent.
  auto reply = co_await fetcher.fetch_credit_json(false, *key, std::move(token));
  // Comes before the reply is examined, so the early returns for a failed fetch or an unreadable
  // reply leave no revealed key behind in this variable.
  common::crypto::wipe_string(*key);
  if (!reply) co_return reply.error();
  auto reading = parse_key_budget(*reply);
  if (!reading) co_return reading.error();
  co_return std::move(*reading);
}

common::async::Task<BalanceReading> check_balance(const CreditCredentials& credentials, CreditFetcher& fetcher,
                                                  AccountConnection connection, common::async::CancellationToken token) {
  // Asked first, so that a connection without a Management Key is told apart from one whose key
  // can't be revealed: the former gives NoManagementKey, the latter Locked. Neither sends a
  // request.
  if (!has_management_key(credentials, connection)) co_return NoManagementKey{};
  auto key = co_await revealed_key(credentials, management_key_credential_name(connection.id),
                                   stored_text(connection, "encryptedManagementKey"));
  if (!key) co_return CreditErrorKind::Locked;
  auto reply = co_await fetcher.fetch_credit_json(true, *key, std::move(token));
  common::crypto::wipe_string(*key);
  if (!reply) co_return reply.error();
  auto balance = parse_credit_balance(*reply);
  if (!balance) co_return balance.error();
  co_return *balance;
}

// Builds the entry from the record alone. The two parts are judged separately, so one can be known
// while the other is pending or failed. A part that was read before keeps its last figures after a
// failed check and is marked stale, with the failure's message beside them.
boost::json::object credit_entry_json(std::string_view connection_id, const OpenRouterCreditsRecord& record) {
  using KeyKind = OpenRouterCreditsRecord::KeyKind;
  const bool balance_failed = record.balance_error != kNoCreditError;
  const bool key_failed = record.key_error != kNoCreditError;
  // These casts are made even when the code is "no error"; the results may be used only behind the
  // matching failed flag, since they index the table of texts.
  const auto balance_kind = static_cast<CreditErrorKind>(record.balance_error);
  const auto key_kind = static_cast<CreditErrorKind>(record.key_error);

  bj::object balance;
  // The order of the tests matters: without a Management Key the part is "unconfigured" even if
  // the record still holds an earlier balance. With a balance of 7.5 known and error code 1
  // stored, the last branch gives "known", 7.5 and stale, with the HTTP 403 message.
  if (!record.management_key) {
    balance["status"] = "unconfigured";
  } else if (!record.balance_known && !balance_failed) {
    balance["status"] = "pending";
  } else if (!record.balance_known) {
    balance["status"] = "error";
    balance["error"] = balance_error_message(balance_kind);
    balance["errorKind"] = credit_error_kind_text(balance_kind);
  } else {
    balance["status"] = "known";
    balance["usd"] = record.balance;
    balance["checkedAt"] = record.balance_checked_at;
    balance["stale"] = balance_failed;
    balance["error"] = balance_failed ? bj::value(balance_error_message(balance_kind)) : bj::value(nullptr);
  }

  bj::object budget;
  // Made once, because three of the branches below and the entry's overall error all use it; null
  // stands for a key check without failure.
  const bj::value key_message = key_failed ? bj::value(key_budget_error_message(key_kind)) : bj::value(nullptr);
  if (record.key_kind == KeyKind::Unknown && !key_failed) {
    budget["status"] = "pending";
  } else if (record.key_kind == KeyKind::Unknown) {
    budget["status"] = "error";
    budget["error"] = key_message;
    budget["errorKind"] = credit_error_kind_text(key_kind);
  } else if (record.key_kind == KeyKind::Unlimited) {
    // An unlimited key reports "none" and carries no amounts, so a reader must look at the status
    // before it looks for remainingUsd.
    budget["status"] = "none";
    budget["checkedAt"] = record.key_checked_at;
    budget["stale"] = key_failed;
    budget["error"] = key_message;
  } else {
    budget["status"] = "finite";
    budget["remainingUsd"] = record.remaining;
    // Null marks a key that has a remaining amount but whose cap was not given, so the record's
    // default limit of 0 is not mistaken for a real cap.
    budget["limitUsd"] = record.key_kind == KeyKind::Limited ? bj::value(record.limit) : bj::value(nullptr);
    budget["reset"] = record.reset ? bj::value(*record.reset) : bj::value(nullptr);
    budget["checkedAt"] = record.key_checked_at;
    budget["stale"] = key_failed;
    budget["error"] = key_message;
  }

  bj::object entry;
  entry["provider"] = connection_id;
  entry["name"] = record.name;
  entry["protocol"] = "openrouter";
  entry["kind"] = "openrouter-credits";
  entry["checkedAt"] = record.checked_at;
  entry["managementKey"] = record.management_key;
  entry["balance"] = std::move(balance);
  entry["keyBudget"] = std::move(budget);
  entry["windows"] = bj::array();
  // The entry has room for one message: when both parts failed, the balance's is shown here, and
  // the key's can still be read in its own part.
  entry["error"] = balance_failed ? bj::value(balance_error_message(balance_kind))
                   : key_failed   ? key_message
                                  : bj::value(nullptr);
  entry["canAutoContinue"] = false;
  return entry;
}

}  // namespace brackmoor::providers
