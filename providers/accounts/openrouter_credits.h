// One OpenRouter connection's credit state: which connections qualify, the
// key that names the account with its stored keys, the two questions asked
// (the account balance with the Management Key, the API key's budget with
// the API key), how their failures are told apart, and the entry the
// desktop shows.
#pragma once

#include "common/async/cancellation_token.h"
#include "common/async/task.h"
#include "providers/accounts/limit_records.h"
#include "providers/client/provider_request.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brackmoor::providers {

/// How a request part failed; the number is the stored code.
enum class CreditErrorKind : std::uint8_t {
  Unauthorized = 0,
  Forbidden = 1,
  RateLimited = 2,
  Unavailable = 3,
  Offline = 4,
  Timeout = 5,
  Redirect = 6,
  InvalidResponse = 7,
  Locked = 8,
  Cancelled = 9,
};
/// The stored code of "no error".
inline constexpr std::uint8_t kNoCreditError = 255;

/// "unauthorized", "forbidden", …
std::string_view credit_error_kind_text(CreditErrorKind kind);
std::string_view balance_error_message(CreditErrorKind kind);
std::string_view key_budget_error_message(CreditErrorKind kind);

/// The API key's spending budget (the /key reply).
struct KeyBudgetReading {
  enum class Kind : std::uint8_t { LimitedWithoutLimit, Limited, Unlimited };
  Kind kind = Kind::Unlimited;
  double remaining = 0;
  double limit = 0;
  std::optional<std::string> reset;
};

/// The balance part: a balance, no Management Key (nothing asked), or a failure.
struct NoManagementKey {};
using BalanceReading = std::variant<double, NoManagementKey, CreditErrorKind>;
using KeyBudgetOutcome = std::variant<KeyBudgetReading, CreditErrorKind>;

/// total_credits − total_usage of the /credits reply, rounded to six decimals.
std::expected<double, CreditErrorKind> parse_credit_balance(const boost::json::value& reply);
std::expected<KeyBudgetReading, CreditErrorKind> parse_key_budget(const boost::json::value& reply);
/// The credit kind of a failed fetch.
CreditErrorKind credit_error_of(const ModelApiError& error);

/// The credential services as the credit checks need them; the engine hands
/// them in over its keeper. A record is its owner and stored text.
struct CreditCredentials {
  std::function<bool(std::string_view owner, const std::optional<std::string>& stored)> has_credential;
  std::function<std::uint64_t(std::string_view owner)> revision;
  /// The secret (empty when none), or a failure.
  std::function<common::async::Task<std::optional<std::string>>(std::string owner, std::optional<std::string> stored)>
      reveal;
};

/// "openrouter-management:" and the connection id: the Management Key's owner.
std::string management_key_credential_name(std::string_view connection_id);
/// The member `key` of the connection when it is a text.
std::optional<std::string> stored_text(const AccountConnection& connection, std::string_view key);
bool has_management_key(const CreditCredentials& credentials, const AccountConnection& connection);

/// Kind "openrouter", mode "cloud" and the official base (trailing "/" removed).
bool is_official_openrouter(const AccountConnection& connection, std::string_view official_base);
/// The official OpenRouter connections that have an API key, in order.
std::vector<AccountConnection> eligible_openrouter_connections(const CreditCredentials& credentials,
                                                               std::vector<AccountConnection> connections,
                                                               std::string_view official_base);
/// SHA-256 hex over the connection's id, kind, mode, base and both stored
/// keys (each as a little-endian length and its bytes), both revisions and
/// whether it has a Management Key.
std::string provider_account_key(const CreditCredentials& credentials, const AccountConnection& connection);

/// Asks OpenRouter one question: GET "/credits" (`credits`) or "/key" with
/// the key, watched by the token.
class CreditFetcher {
 public:
  virtual ~CreditFetcher() = default;
  virtual common::async::Task<std::expected<boost::json::value, CreditErrorKind>> fetch_credit_json(
      bool credits, std::string key, common::async::CancellationToken token) = 0;
};

/// The fetcher over the model client: 15 seconds a request, 65,536 bytes of
/// a reply, 4,096 of an error body, no redirects.
std::shared_ptr<CreditFetcher> http_credit_fetcher(HttpClient client, std::string base);

/// The two parts of a check; the revealed key is wiped whole afterwards.
common::async::Task<KeyBudgetOutcome> check_key_budget(const CreditCredentials& credentials, CreditFetcher& fetcher,
                                                       AccountConnection connection,
                                                       common::async::CancellationToken token);
common::async::Task<BalanceReading> check_balance(const CreditCredentials& credentials, CreditFetcher& fetcher,
                                                  AccountConnection connection, common::async::CancellationToken token);

/// The stored credit state of one connection.
struct OpenRouterCreditsRecord {
  bool balance_known = false;
  double balance = 0;
  std::int64_t balance_checked_at = 0;
  enum class KeyKind : std::uint8_t { Unknown, LimitedWithoutLimit, Limited, Unlimited };
  KeyKind key_kind = KeyKind::Unknown;
  double limit = 0;
  std::optional<std::string> reset;
  double remaining = 0;
  std::int64_t key_checked_at = 0;
  std::string account_key;
  std::string name;
  std::int64_t checked_at = 0;
  bool management_key = false;
  std::uint8_t key_error = kNoCreditError;
  std::uint8_t balance_error = kNoCreditError;
};

/// The credit entry the snapshot lists for `connection_id`.
boost::json::object credit_entry_json(std::string_view connection_id, const OpenRouterCreditsRecord& record);

}  // namespace brackmoor::providers
