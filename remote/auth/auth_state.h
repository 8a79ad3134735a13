// What the remote server knows of its callers: live tokens and the sessions
// of paired browsers (both in the credential table), the credential index,
// armed pairing codes and the failed pairing attempts. Secrets are kept only
// as SHA-256 digests. One lock guards every table; each operation prunes
// what has expired before it looks.
#pragma once

#include "common/async/guarded.h"
#include "remote/wire/api_error.h"
#include "remote/wire/ip_address.h"
#include "remote/wire/records.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace brackmoor::remote {

/// The failures of authentication and of the desktop's token work, in order.
enum class AuthFailure : std::uint8_t {
  AuthenticationRequired,
  PrivacyLocked,
  RateLimited,
  InvalidInput,
  Capacity,
};
ApiError api_error_of(AuthFailure failure) noexcept;
/// "capacity (503 Service Unavailable)".
std::string auth_failure_text(AuthFailure failure);

/// SHA-256 of the text's bytes.
Digest credential_digest(std::string_view text);
/// The prefix and two new random version-4 UUIDs in simple form.
std::string mint_bearer_value(std::string_view prefix);

inline constexpr std::string_view kTokenPrefix = "qmx_";
inline constexpr std::string_view kSessionPrefix = "qmx_session_";
inline constexpr std::string_view kCsrfPrefix = "qmx_csrf_";

/// The two authentication cookies of a Cookie header.
struct AuthCookies {
  std::optional<std::string> session;
  std::optional<std::string> csrf;
};
/// None when the header must be refused: over 4,096 bytes, a bad value or a
/// repeat of either cookie. No header gives no cookies.
std::optional<AuthCookies> parse_auth_cookies(std::optional<std::string_view> header);

/// Equal texts, compared without an early exit.
bool csrf_equal(std::string_view a, std::string_view b) noexcept;

/// The 8-digit pairing code a random UUID gives: its bytes read as one
/// big-endian 128-bit number, modulo 100,000,000, with leading zeros.
std::string pairing_code_of(const Uuid& draw);

/// The token checks of a token or a pairing principal; `lifetime` may hold
/// a fraction of a second.
std::optional<AuthFailure> validate_token_request(std::string_view name, const ScopeSet& scopes,
                                                  const std::set<std::string, std::less<>>& project_ids,
                                                  std::chrono::nanoseconds lifetime);

/// The clocks the state reads; the defaults are the system's.
struct AuthClock {
  std::function<std::chrono::steady_clock::time_point()> steady;
  /// Whole Unix seconds, 0 before 1970.
  std::function<std::uint64_t()> unix_seconds;
};
/// The system's clocks.
AuthClock system_auth_clock();

struct Authenticated {
  Principal principal;
  /// By session cookie rather than bearer token.
  bool via_session = false;
};

struct IssuedToken {
  Uuid id;
  std::string token;
};

struct ArmedPairing {
  Uuid id;
  std::string code;
};

/// What a successful pairing hands the browser.
struct PairedSession {
  std::string session_value;
  std::string csrf_value;
  std::chrono::seconds lifetime{};
};

/// Fixed values of the desktop's actions and of pairing.
inline constexpr std::chrono::seconds kTokenLifetime{2'592'000};
inline constexpr std::chrono::seconds kPairingWindow{300};
inline constexpr std::chrono::seconds kSessionLifetime{86'400};
inline constexpr std::chrono::seconds kLongestPairingWindow{900};
inline constexpr std::size_t kMaxCredentials = 256;
inline constexpr std::size_t kMaxPairings = 128;
inline constexpr std::size_t kMaxSessions = 512;

class RemoteAuthState {
 public:
  explicit RemoteAuthState(AuthClock clock = system_auth_clock());

  /// The request's credentials (each header's text, none when absent or not
  /// visible ASCII): a bearer token when Authorization is there, else the
  /// session cookie with its CSRF header. Every refusal is AuthenticationRequired.
  std::expected<Authenticated, AuthFailure> authenticate(std::optional<std::string_view> authorization,
                                                         std::optional<std::string_view> cookie,
                                                         std::optional<std::string_view> csrf_header);

  /// POST /api/v1/pair after its body was read: a malformed or wrong code
  /// counts as a failure of the peer (AuthenticationRequired), a limited peer
  /// gets RateLimited, full tables Capacity.
  std::expected<PairedSession, AuthFailure> pair(const IpAddress& peer, std::string_view code);

  /// Files a new bearer token (token checks, at most 256 credentials).
  std::expected<IssuedToken, AuthFailure> issue_token(std::string_view name, const ScopeSet& scopes,
                                                      const std::set<std::string, std::less<>>& project_ids,
                                                      std::chrono::nanoseconds lifetime);
  /// Arms a pairing code (token checks with the session lifetime, a window
  /// up to 900 s, fewer than 256 credentials and 128 pairings).
  std::expected<ArmedPairing, AuthFailure> arm_pairing(std::string_view name, std::chrono::nanoseconds window,
                                                       std::chrono::nanoseconds session_lifetime,
                                                       const ScopeSet& scopes,
                                                       const std::set<std::string, std::less<>>& project_ids);

  /// Removes the credential, its sessions and its pending pairings; true
  /// when the index held it or a pending pairing carried it.
  bool revoke_credential(const Uuid& id);
  /// The live tokens (no sessions), expires_at in whole Unix seconds.
  std::vector<SavedToken> collect_live_tokens();
  /// Files the tokens read from remote-tokens.json before the server
  /// listens: more than 256 entries Capacity; expired ones dropped; one that
  /// fails the token checks with its remaining lifetime InvalidInput.
  std::optional<AuthFailure> load_saved_tokens(const std::vector<SavedToken>& tokens);

 private:
  using Instant = std::chrono::steady_clock::time_point;
  struct DigestHash {
    std::size_t operator()(const Digest& digest) const noexcept;
  };
  struct Credential {
    Principal principal;
    Instant deadline;
  };
  struct Pairing {
    Principal principal;
    Instant deadline;
    std::chrono::nanoseconds session_lifetime;
  };
  struct Session {
    Principal principal;
    Instant deadline;
    Digest csrf_digest;
    Uuid credential_id;
  };

  // What the lock guards.
  struct Tables {
    void prune(Instant now);
    bool attempts_limited(const IpAddress& peer) const;
    void record_failure(const IpAddress& peer, Instant now);

    std::unordered_map<Digest, Credential, DigestHash> credentials;
    std::unordered_map<Uuid, Digest, UuidHash> index;
    std::unordered_map<Digest, Pairing, DigestHash> pairings;
    std::unordered_map<Digest, Session, DigestHash> sessions;
    std::deque<Instant> failures;
    std::unordered_map<IpAddress, std::deque<Instant>, IpAddressHash> peer_failures;
  };

  AuthClock clock_;
  common::async::Guarded<Tables> tables_;
};

}  // namespace brackmoor::remote
