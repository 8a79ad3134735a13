/*
 * Holds remote-access credentials in memory and decides whether a request is let in, by a bearer
 * token or by a session cookie with a matching CSRF value. One lock guards all tables: credentials
 * by digest, an index from credential id to digest, armed pairings, sessions and the failure logs.
 * issue_token files a credential at once; arm_pairing files a one-time code, which pair trades for
 * a session. Each operation that takes the lock prunes first, so what a lookup then finds is still
 * live. collect_live_tokens and load_saved_tokens turn steady-clock deadlines into Unix expiry
 * times and back, because a steady clock has no meaning outside the running system.
 */
#include "remote/auth/auth_state.h"

#include "common/crypto/crypto.h"
#include "common/text/control_characters.h"
#include "common/text/text.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <utility>

namespace brackmoor::remote {
namespace {

namespace crypto = common::crypto;
namespace text = common::text;
using namespace std::chrono_literals;

// Equal to 365 days. The limit applies when a token is issued, when a pairing is armed and when
// saved tokens are loaded.
constexpr std::chrono::seconds kLongestLifetime{31'536'000};
constexpr std::chrono::seconds kFailureWindow{300};
constexpr std::size_t kMaxNameBytes = 80;
constexpr std::size_t kMaxProjectIds = 256;
constexpr std::size_t kMaxProjectIdBytes = 256;
constexpr std::size_t kMaxAuthorizationBytes = 512;
constexpr std::size_t kMaxCookieHeaderBytes = 4096;
constexpr std::size_t kMaxCookieValueChars = 128;
constexpr std::size_t kPeerFailureLimit = 5;
constexpr std::size_t kGlobalFailureLimit = 30;
constexpr std::string_view kBearerScheme = "Bearer ";
constexpr std::string_view kSessionCookie = "qmx_session";
constexpr std::string_view kCsrfCookie = "qmx_csrf";

// Values made by mint_bearer_value, prefix included, must fit this alphabet and length, or
// parse_auth_cookies would refuse the very cookies that pair handed out.
bool is_cookie_value(std::string_view value) {
  if (value.empty() || value.size() > kMaxCookieValueChars) return false;
  return std::ranges::all_of(value, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Matches the output of pairing_code_of, which pads with leading zeros; a code typed without them
// is malformed.
bool is_pairing_code(std::string_view code) {
  return code.size() == 8 && std::ranges::all_of(code, [](char c) { return c >= '0' && c <= '9'; });
}

bool digests_equal(const Digest& a, const Digest& b) { return crypto::constant_time_eq(a, b); }

template <class Map, class Pred>
void erase_where(Map& map, Pred pred) {
  // erase returns the next valid iterator, so the loop survives removals. The predicate runs once
  // per entry, which revoke_credential relies on for its side effect.
  for (auto it = map.begin(); it != map.end();) {
    it = pred(*it) ? map.erase(it) : std::next(it);
  }
}

// Works from the front because failures are appended at the back, and stops at the first one still
// inside the window. A failure exactly 300 seconds old is dropped.
template <class Instant>
void drop_old_failures(std::deque<Instant>& log, Instant now) {
  while (!log.empty() && now - log.front() >= kFailureWindow) log.pop_front();
}

}  // namespace

ApiError api_error_of(AuthFailure failure) noexcept {
  switch (failure) {
    case AuthFailure::AuthenticationRequired:
      return errors::authentication_required;
    case AuthFailure::PrivacyLocked:
      return errors::privacy_locked;
    case AuthFailure::RateLimited:
      return errors::rate_limited;
    case AuthFailure::InvalidInput:
      return errors::invalid_input;
    case AuthFailure::Capacity:
      return errors::capacity;
  }
  // Reached only by a value that is none of the enumerators. With no default case in the switch, a
  // compiler can warn when a new enumerator is left out.
  return errors::internal_error;
}

std::string auth_failure_text(AuthFailure failure) { return api_error_text(api_error_of(failure)); }

Digest credential_digest(std::string_view value) { return crypto::sha256(value); }

// Joins two random UUIDs after the prefix. A version 4 UUID has 122 random bits, so the value
// carries 244.
std::string mint_bearer_value(std::string_view prefix) {
  std::string value(prefix);
  value += Uuid::random_v4().simple();
  value += Uuid::random_v4().simple();
  return value;
}

// The two kinds of empty result differ: nullopt means the header is refused, while an AuthCookies
// without values means that neither cookie was sent.
std::optional<AuthCookies> parse_auth_cookies(std::optional<std::string_view> header) {
  AuthCookies cookies;
  if (!header) return cookies;
  if (header->size() > kMaxCookieHeaderBytes) return std::nullopt;
  std::string_view rest = *header;
  while (true) {
    const std::size_t end = rest.find(';');
    const std::string_view piece = text::trim(rest.substr(0, end));
    // Pieces without "=" and cookies of other names are ignored: "a=1; qmx_session=x; flag" gives
    // the session "x" and no CSRF value.
    if (const std::size_t equals = piece.find('='); equals != std::string_view::npos) {
      const std::string_view name = text::trim(piece.substr(0, equals));
      const std::string_view value = text::trim(piece.substr(equals + 1));
      std::optional<std::string>* slot = name == kSessionCookie ? &cookies.session
                                         : name == kCsrfCookie  ? &cookies.csrf
                                                                : nullptr;
      if (slot) {
        // A second cookie of the same name refuses the whole header, so there is no question of
        // which one counts.
        if (slot->has_value() || !is_cookie_value(value)) return std::nullopt;
        slot->emplace(value);
      }
    }
    // Must leave before the next line: npos + 1 wraps to 0, so nothing would be removed and the
    // loop would never end.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return cookies;
}

bool csrf_equal(std::string_view a, std::string_view b) noexcept {
  const std::size_t longest = std::max(a.size(), b.size());
  // The length difference goes in first. Without it, a string and the same string with a zero byte
  // appended would match, as the shorter one is padded with zeros below.
  std::size_t difference = a.size() ^ b.size();
  // Runs to the longer length with no early exit, so the number of rounds does not tell where the
  // first difference lies.
  for (std::size_t i = 0; i < longest; ++i) {
    const auto x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0u;
    const auto y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0u;
    difference |= x ^ y;
  }
  return difference == 0;
}

std::string pairing_code_of(const Uuid& draw) {
  // The 16 bytes as one big-endian number, reduced modulo 10^8 byte by byte.
  std::uint64_t rest = 0;
  // If all bytes are 0 but the last two, 1 and 2, `rest` becomes 1 and then 1 * 256 + 2 = 258,
  // giving the code "00000258". The largest intermediate value is 25,599,999,999, which needs more
  // than 32 bits.
  for (std::uint8_t byte : draw.bytes) rest = (rest * 256 + byte) % 100'000'000u;
  std::string code(8, '0');
  for (std::size_t i = code.size(); i-- > 0; rest /= 10) code[i] = static_cast<char>('0' + rest % 10);
  return code;
}

// The one set of rules for issued tokens, armed pairings and saved tokens, so a change here also
// decides which saved tokens still load. The size limits count bytes, not characters.
std::optional<AuthFailure> validate_token_request(std::string_view name, const ScopeSet& scopes,
                                                  const std::set<std::string, std::less<>>& project_ids,
                                                  std::chrono::nanoseconds lifetime) {
  const bool name_ok = name.size() <= kMaxNameBytes && !text::is_blank(name) && !text::has_control_character(name);
  const bool lifetime_ok = lifetime > 0ns && lifetime <= kLongestLifetime;
  const bool projects_ok =
      project_ids.size() <= kMaxProjectIds && std::ranges::all_of(project_ids, [](const std::string& id) {
        return !id.empty() && id.size() <= kMaxProjectIdBytes && !text::has_control_character(id);
      });
  const std::vector<Scope> members = scopes.members();
  // PetRead alone is valid without projects; as soon as another scope is present, at least one
  // project id is required. An empty scope set is refused either way.
  const bool needs_projects = std::ranges::any_of(members, [](Scope scope) { return scope != Scope::PetRead; });
  const bool scope_ok = !members.empty() && (!needs_projects || !project_ids.empty());
  if (name_ok && lifetime_ok && projects_ok && scope_ok) return std::nullopt;
  return AuthFailure::InvalidInput;
}

// Deadlines use the steady clock, so setting the system time neither extends nor ends a
// credential. Unix time serves only for the expiry of saved tokens.
AuthClock system_auth_clock() {
  return AuthClock{
      .steady = [] { return std::chrono::steady_clock::now(); },
      .unix_seconds =
          [] {
            const auto since = std::chrono::system_clock::now().time_since_epoch();
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
            // A system time before 1970 gives 0 instead of wrapping into a huge unsigned number.
            return seconds > 0 ? static_cast<std::uint64_t>(seconds) : std::uint64_t{0};
          },
  };
}

std::size_t RemoteAuthState::DigestHash::operator()(const Digest& digest) const noexcept {
  // The keys are SHA-256 digests already; their first bytes spread evenly.
  std::size_t hash = 0;
  // Copied bytewise because a byte array need not be aligned for size_t.
  std::memcpy(&hash, digest.data(), sizeof hash);
  return hash;
}

RemoteAuthState::RemoteAuthState(AuthClock clock) : clock_(std::move(clock)) {}

void RemoteAuthState::Tables::prune(Instant now) {
  // Credentials go first, since the next line drops the index entries whose credential is gone. In
  // the other order, an expired credential would leave its id in the index until the next prune.
  // An entry counts as expired at its deadline, not after it.
  erase_where(credentials, [now](const auto& entry) { return entry.second.deadline <= now; });
  erase_where(index, [this](const auto& entry) { return !credentials.contains(entry.second); });
  erase_where(pairings, [now](const auto& entry) { return entry.second.deadline <= now; });
  erase_where(sessions, [now](const auto& entry) { return entry.second.deadline <= now; });
  // Peers whose log has run empty are removed, so the map does not keep growing with addresses
  // seen once.
  for (auto it = peer_failures.begin(); it != peer_failures.end();) {
    drop_old_failures(it->second, now);
    it = it->second.empty() ? peer_failures.erase(it) : std::next(it);
  }
  drop_old_failures(failures, now);
}

// The limits are reached, not passed: after 5 failures inside the window the peer's sixth attempt
// is refused, and after 30 from all peers together everyone's is.
bool RemoteAuthState::Tables::attempts_limited(const IpAddress& peer) const {
  if (failures.size() >= kGlobalFailureLimit) return true;
  const auto log = peer_failures.find(peer);
  return log != peer_failures.end() && log->second.size() >= kPeerFailureLimit;
}

// A later success clears neither log; failures leave them by age alone.
void RemoteAuthState::Tables::record_failure(const IpAddress& peer, Instant now) {
  failures.push_back(now);
  peer_failures[peer].push_back(now);
}

std::expected<Authenticated, AuthFailure> RemoteAuthState::authenticate(std::optional<std::string_view> authorization,
                                                                        std::optional<std::string_view> cookie,
                                                                        std::optional<std::string_view> csrf_header) {
  // Both paths answer every refusal alike, so the caller does not learn which check failed.
  const auto refused = std::unexpected(AuthFailure::AuthenticationRequired);
  if (authorization) {
    // A request that sends both an Authorization header and a cookie is refused instead of one
    // being picked. The size limit includes the scheme, whose spelling must match exactly.
    if (!authorization->starts_with(kBearerScheme) || authorization->size() > kMaxAuthorizationBytes || cookie) {
      return refused;
    }
    const std::string_view token = text::trim(authorization->substr(kBearerScheme.size()));
    if (token.empty() || token.find_first_of(" \t\n\f\r") != std::string_view::npos) return refused;
    // The tables are keyed by digest, so the value is hashed before the lookup. Doing it ahead of
    // the lock keeps the locked part to table work.
    const Digest digest = credential_digest(token);
    const Instant now = clock_.steady();
    const auto tables = tables_.lock();
    tables->prune(now);
    const auto found = tables->credentials.find(digest);
    if (found == tables->credentials.end()) return refused;
    return Authenticated{found->second.principal, false};
  }

  const std::optional<AuthCookies> cookies = parse_auth_cookies(cookie);
  if (!cookies || !cookies->session || !cookies->csrf || !csrf_header) return refused;
  // The header must repeat the CSRF cookie; its digest must then also match the one stored with
  // the session, so a matching pair made up by the client is not enough.
  if (!csrf_equal(*cookies->csrf, *csrf_header)) return refused;
  const Digest session_digest = credential_digest(*cookies->session);
  const Digest csrf_digest = credential_digest(*csrf_header);
  const Instant now = clock_.steady();
  const auto tables = tables_.lock();
  tables->prune(now);
  const auto found = tables->sessions.find(session_digest);
  // The index check ties a session to its credential: once the credential's id has left the index,
  // the session is refused.
  if (found == tables->sessions.end() || !digests_equal(found->second.csrf_digest, csrf_digest) ||
      !tables->index.contains(found->second.credential_id)) {
    return refused;
  }
  return Authenticated{found->second.principal, true};
}

std::expected<PairedSession, AuthFailure> RemoteAuthState::pair(const IpAddress& peer, std::string_view code) {
  // A malformed code is not turned away here. It runs on to the lookup branch, so it is counted as
  // a failure like a wrong one.
  const bool well_formed = is_pairing_code(code);
  const Digest code_digest = well_formed ? credential_digest(code) : Digest{};
  const Instant now = clock_.steady();
  const auto tables = tables_.lock();
  tables->prune(now);
  // Comes before the lookup, so a limited peer is refused even with the right code, and that code
  // stays armed.
  if (tables->attempts_limited(peer)) return std::unexpected(AuthFailure::RateLimited);
  const auto found = well_formed ? tables->pairings.find(code_digest) : tables->pairings.end();
  if (found == tables->pairings.end() || found->second.deadline <= now) {
    if (found != tables->pairings.end()) tables->pairings.erase(found);
    tables->record_failure(peer, now);
    return std::unexpected(AuthFailure::AuthenticationRequired);
  }
  // The code is spent from here on, whether or not a session can be made.
  const Pairing pairing = std::move(found->second);
  tables->pairings.erase(found);

  // The reported lifetime is cut to whole seconds, 90.5 becoming 90, so it does not outlast the
  // deadline kept here.
  PairedSession paired{mint_bearer_value(kSessionPrefix), mint_bearer_value(kCsrfPrefix),
                       std::chrono::duration_cast<std::chrono::seconds>(pairing.session_lifetime)};
  const Digest session_digest = credential_digest(paired.session_value);
  const Digest csrf_digest = credential_digest(paired.csrf_value);
  if (tables->credentials.size() >= kMaxCredentials || tables->sessions.size() >= kMaxSessions) {
    return std::unexpected(AuthFailure::Capacity);
  }
  const Instant deadline = now + pairing.session_lifetime;
  const Uuid credential_id = pairing.principal.credential_id;
  // All three entries are written under one lock and belong together. Credential and session share
  // digest and deadline, so they expire at once, and the shared digest is how collect_live_tokens
  // recognises a credential that belongs to a session.
  tables->index[credential_id] = session_digest;
  tables->credentials[session_digest] = Credential{pairing.principal, deadline};
  tables->sessions[session_digest] = Session{pairing.principal, deadline, csrf_digest, credential_id};
  return paired;
}

std::expected<IssuedToken, AuthFailure> RemoteAuthState::issue_token(
    std::string_view name, const ScopeSet& scopes, const std::set<std::string, std::less<>>& project_ids,
    std::chrono::nanoseconds lifetime) {
  if (auto failure = validate_token_request(name, scopes, project_ids, lifetime)) return std::unexpected(*failure);
  // The plain token exists only in the returned value; the tables keep its digest, so it cannot be
  // shown again later.
  IssuedToken issued{Uuid::random_v4(), mint_bearer_value(kTokenPrefix)};
  const Digest digest = credential_digest(issued.token);
  const Instant now = clock_.steady();
  const auto tables = tables_.lock();
  tables->prune(now);
  // Checked after pruning, so expired credentials do not take up capacity.
  if (tables->credentials.size() >= kMaxCredentials) return std::unexpected(AuthFailure::Capacity);
  tables->index[issued.id] = digest;
  tables->credentials[digest] =
      Credential{Principal{issued.id, std::string(name), scopes, project_ids}, now + lifetime};
  return issued;
}

std::expected<ArmedPairing, AuthFailure> RemoteAuthState::arm_pairing(
    std::string_view name, std::chrono::nanoseconds window, std::chrono::nanoseconds session_lifetime,
    const ScopeSet& scopes, const std::set<std::string, std::less<>>& project_ids) {
  if (auto failure = validate_token_request(name, scopes, project_ids, session_lifetime)) {
    return std::unexpected(*failure);
  }
  if (window <= 0ns || window > kLongestPairingWindow) return std::unexpected(AuthFailure::InvalidInput);
  // The id is fixed when the pairing is armed and passes to the session, so the id returned here
  // revokes the pairing before the code is used and the session after.
  const Uuid credential_id = Uuid::random_v4();
  const auto tables = tables_.lock();
  const Instant now = clock_.steady();
  tables->prune(now);
  if (tables->credentials.size() >= kMaxCredentials || tables->pairings.size() >= kMaxPairings) {
    return std::unexpected(AuthFailure::Capacity);
  }
  std::string code;
  Digest digest;
  // Draws again while the code is already armed; otherwise the assignment below would replace
  // another pairing that is still waiting.
  do {
    code = pairing_code_of(Uuid::random_v4());
    digest = credential_digest(code);
  } while (tables->pairings.contains(digest));
  tables->pairings[digest] =
      Pairing{Principal{credential_id, std::string(name), scopes, project_ids}, now + window, session_lifetime};
  return ArmedPairing{credential_id, std::move(code)};
}

bool RemoteAuthState::revoke_credential(const Uuid& id) {
  const Instant now = clock_.steady();
  const auto tables = tables_.lock();
  tables->prune(now);
  // Becomes true for a live credential, a session's included, or for a pairing whose code is still
  // unused. An unknown or expired id gives false.
  bool held = false;
  if (const auto entry = tables->index.find(id); entry != tables->index.end()) {
    tables->credentials.erase(entry->second);
    tables->index.erase(entry);
    held = true;
  }
  // Sessions sit in their own table, so erasing the credential does not remove them; they are
  // found by the credential id each one carries.
  erase_where(tables->sessions, [&id](const auto& entry) { return entry.second.credential_id == id; });
  erase_where(tables->pairings, [&id, &held](const auto& entry) {
    const bool match = entry.second.principal.credential_id == id;
    held = held || match;
    return match;
  });
  return held;
}

std::vector<SavedToken> RemoteAuthState::collect_live_tokens() {
  const Instant now = clock_.steady();
  const std::uint64_t unix_now = clock_.unix_seconds();
  const auto tables = tables_.lock();
  tables->prune(now);
  std::vector<SavedToken> tokens;
  tokens.reserve(tables->credentials.size());
  for (const auto& [digest, credential] : tables->credentials) {
    // A digest also present in `sessions` belongs to a paired session, and those are left out:
    // only issued tokens are saved.
    if (tables->sessions.contains(digest)) continue;
    // Pruning left only deadlines after `now`, so the rest is not negative and the unsigned cast
    // cannot wrap. It is cut to whole seconds: with 90.7 seconds left at Unix time 1000, the token
    // is saved with expiry 1090.
    const auto remaining = std::chrono::duration_cast<std::chrono::seconds>(credential.deadline - now);
    tokens.push_back(
        SavedToken{digest, credential.principal, unix_now + static_cast<std::uint64_t>(remaining.count())});
  }
  return tokens;
}

std::optional<AuthFailure> RemoteAuthState::load_saved_tokens(const std::vector<SavedToken>& tokens) {
  if (tokens.size() > kMaxCredentials) return AuthFailure::Capacity;
  const std::uint64_t unix_now = clock_.unix_seconds();
  const Instant now = clock_.steady();
  // Every entry is checked before any is filed: a refused file leaves nothing behind.
  std::vector<std::pair<const SavedToken*, std::chrono::seconds>> live;
  // A credential id or a digest named twice would leave a token that the
  // index does not reach, and so one that no revocation could end.
  std::unordered_set<Uuid, UuidHash> ids;
  std::unordered_set<Digest, DigestHash> digests;
  for (const SavedToken& token : tokens) {
    // Expired entries are skipped before the other checks, so they neither cause a refusal nor
    // claim an id or digest. It also keeps the subtraction below from wrapping.
    if (token.expires_at <= unix_now) continue;
    if (!ids.insert(token.principal.credential_id).second || !digests.insert(token.digest).second) {
      return AuthFailure::InvalidInput;
    }
    const std::uint64_t remaining = token.expires_at - unix_now;
    // Compared while still unsigned, so a huge expiry is refused before the cast to a signed count
    // could make it negative.
    if (remaining > static_cast<std::uint64_t>(kLongestLifetime.count())) return AuthFailure::InvalidInput;
    const std::chrono::seconds lifetime{static_cast<std::int64_t>(remaining)};
    const Principal& principal = token.principal;
    if (auto failure = validate_token_request(principal.name, principal.scopes, principal.project_ids, lifetime)) {
      return failure;
    }
    // Keeps a pointer into the caller's vector, which stays unchanged for the whole call.
    live.emplace_back(&token, lifetime);
  }
  const auto tables = tables_.lock();
  tables->prune(now);
  for (const auto& [token, lifetime] : live) {
    tables->index[token->principal.credential_id] = token->digest;
    // Puts the deadline back on the steady clock: an expiry of 1090 loaded at Unix time 1000 ends
    // 90 seconds from `now`.
    tables->credentials[token->digest] = Credential{token->principal, now + lifetime};
  }
  return std::nullopt;
}

}  // namespace brackmoor::remote
