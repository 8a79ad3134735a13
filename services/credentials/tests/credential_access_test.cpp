/*
 * Exercises the keeper that turns a provider's secret into a stored text when a master key is
 * present, and into a session entry when it is not. Tests build an access through the fixture,
 * whose two callbacks (the access check and the legacy key fetch) read atomics that a test may
 * flip between calls. Secrets go in by protect_credential and come back by reveal_credential and
 * by the reader, which differ in how they say "no secret". Counters in the callbacks show how
 * often the keeper asked, and revisions show whether an operation counted as a change.
 */
#include "services/credentials/credential_access.h"

#include "common/async/notifier.h"
#include "common/async/tests/support/async_test_support.h"
#include "common/text/base64.h"
#include "services/credentials/tests/support/credential_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brackmoor::services {
namespace {

using common::CoreError;
using common::CoreErrorKind;
using common::Result;
using common::async::Task;
using common::async::testing::finish;
using common::async::testing::start_here;
using common::crypto::SecretBytes;
using common::text::base64_decode;
using common::text::base64_encode;
using testing::absent_key;
using testing::bytes_of;
using testing::key_bytes;
using testing::legacy_value;
using testing::make_key;

// Compared as a whole error, so the keeper has to pass the source's refusal on unchanged.
const CoreError kFetchFailed = CoreError::service(
    "Unlock the original OS keyring to restore saved credentials. Their encrypted values are retained.");

// Without `encrypted_key` the record carries no stored text, so only a session entry can supply a
// secret.
CredentialRecord record(std::string owner, std::optional<std::string> encrypted_key = std::nullopt) {
  return CredentialRecord{std::move(owner), std::move(encrypted_key)};
}

/// A successful answer with or without a text.
Result<std::optional<std::string>> some(std::string text) { return std::optional<std::string>(std::move(text)); }
// A success that holds nothing, not an error: protecting gives it when there is no text to store,
// the reader when there is no secret.
Result<std::optional<std::string>> none() { return std::optional<std::string>(); }

// Seals with protect_value directly, past the keeper, so it leaves no session entry and moves no
// revision. `key` must be present, or value() throws.
std::string stored_envelope(const CredentialKey& key, std::string_view secret) {
  return base64_encode(protect_value(key, bytes_of(secret)).value());
}

// The callbacks read these members through `this` at each call, so a test can lock access or cut
// off the legacy key for an access it already holds. Accesses must therefore not be used after the
// fixture is gone.
class CredentialAccessTest : public common::async::testing::AsyncTest {
 protected:
  /// The access check: says yes for `allowed_checks` calls, then as `allowed`.
  bool check() {
    // Counted before the decision, so refused checks count too.
    ++checks;
    // With `allowed` false and a budget of 1, the first check passes and the second is refused,
    // which places the lock in the middle of one operation. The test and the decrement are
    // separate steps, so budgets suit operations run one at a time.
    if (allowed_checks > 0) {
      --allowed_checks;
      return true;
    }
    return allowed.load();
  }

  CredentialAccessHandle make_access(CredentialKeyHandle key) {
    auto source = [this]() -> Task<Result<SecretBytes>> {
      // Counted before the wait and the failure, so this is the number of attempts, not of keys
      // delivered.
      ++fetches;
      // Parks the fetch at the gate, so that a second caller can arrive while the first is still
      // waiting.
      if (hold_fetch) co_await fetch_gate.wait();
      if (!legacy_available) co_return std::unexpected(kFetchFailed);
      // The same bytes as make_key(40), the key the legacy records in these tests are sealed
      // under.
      co_return SecretBytes(key_bytes(40));
    };
    return new_credential_access(std::move(key), source, [this] { return check(); });
  }

  // Drives the coroutine to its end. "No secret" comes back here as an empty string.
  Result<std::string> reveal(CredentialAccess& access, const CredentialRecord& r) {
    return run(reveal_credential(access, r));
  }
  // Takes the access by its reader interface, where "no secret" is an empty optional and so stays
  // distinct from an empty text.
  Result<std::optional<std::string>> read(CredentialReader& reader, const CredentialRecord& r) {
    return run(reader.reveal(r));
  }

  // Bytes 7 to 38, different from the legacy key's 40 to 71, so a value opened under the wrong one
  // of the two fails.
  CredentialKeyHandle key = make_key(7);
  std::atomic<bool> allowed{true};
  std::atomic<int> allowed_checks{0};
  std::atomic<int> checks{0};
  std::atomic<int> fetches{0};
  std::atomic<bool> legacy_available{true};
  std::atomic<bool> hold_fetch{false};
  common::async::Notifier fetch_gate;
};

TEST_F(CredentialAccessTest, WithoutAMasterKeySecretsLiveOnlyForTheSession) {
  auto access = make_access(absent_key());
  const auto provider = record("openai");
  EXPECT_FALSE(has_credential(*access, provider));

  // An empty answer tells the caller there is nothing to store; the secret is held by the access
  // alone.
  EXPECT_EQ(protect_credential(*access, "openai", "sk-session"), none());
  EXPECT_TRUE(has_credential(*access, provider));
  EXPECT_EQ(reveal(*access, provider), "sk-session");
  EXPECT_EQ(read(*access, provider), some("sk-session"));
  // Replacing keeps only the newest secret.
  EXPECT_EQ(protect_credential(*access, "openai", "sk-newer"), none());
  EXPECT_EQ(reveal(*access, provider), "sk-newer");

  clear_session_credentials(*access);
  EXPECT_FALSE(has_credential(*access, provider));
  EXPECT_EQ(reveal(*access, provider), "");
  EXPECT_EQ(read(*access, provider), none());
}

TEST_F(CredentialAccessTest, AnAbsentSecretForgetsTheSessionEntry) {
  auto access = make_access(absent_key());
  ASSERT_TRUE(protect_credential(*access, "openai", "sk-session").has_value());
  // Taken after protecting, so the comparison below sees only the change made by forgetting.
  const auto before = credential_revision(*access, "openai");
  // No secret is a valid request to forget, unlike an empty string, which is kept as an entry.
  EXPECT_EQ(protect_credential(*access, "openai", std::nullopt), none());
  EXPECT_FALSE(has_credential(*access, record("openai")));
  EXPECT_NE(credential_revision(*access, "openai"), before);

  ASSERT_TRUE(protect_credential(*access, "mistral", "m-key").has_value());
  forget_session_credential(*access, "mistral");
  EXPECT_EQ(reveal(*access, record("mistral")), "");
}

TEST_F(CredentialAccessTest, WithAMasterKeySecretsBecomeStoredTexts) {
  auto access = make_access(key);
  const auto first = protect_credential(*access, "openai", "sk-live").value();
  const auto second = protect_credential(*access, "openai", "sk-live").value();
  ASSERT_TRUE(first && second);
  // Each envelope gets a fresh random nonce, so sealing the same secret twice gives different
  // texts.
  EXPECT_NE(*first, *second);
  const auto envelope = base64_decode(*first).value();
  // "sk-live" is 7 bytes, so the envelope is 32 + 7 = 39.
  EXPECT_EQ(envelope.size(), kEnvelopeOverhead + 7);
  EXPECT_EQ(std::string(envelope.begin(), envelope.begin() + 4), "QMX2");
  // Nothing is kept in memory: only the record knows the secret.
  EXPECT_FALSE(has_credential(*access, record("openai")));
  for (const auto& stored : {*first, *second}) {
    const auto provider = record("openai", std::string(stored));
    EXPECT_TRUE(has_credential(*access, provider));
    EXPECT_EQ(reveal(*access, provider), "sk-live");
    EXPECT_EQ(read(*access, provider), some("sk-live"));
  }
}

TEST_F(CredentialAccessTest, StoredTextsThatCountAsNone) {
  auto access = make_access(key);
  // A record member that is no JSON text reaches this keeper as none.
  const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
      {"missing", std::nullopt},
      {"empty text", std::string()},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    const auto provider = record("openai", value);
    EXPECT_FALSE(has_credential(*access, provider));
    EXPECT_EQ(reveal(*access, provider), "");
    EXPECT_EQ(read(*access, provider), none());
  }
  // An empty value lacks the "QMX2" magic and would count as legacy if it were opened, so this
  // shows that it was turned away earlier.
  EXPECT_EQ(fetches.load(), 0);
}

TEST_F(CredentialAccessTest, ASessionEntryWinsOverTheStoredText) {
  auto access = make_access(absent_key());
  ASSERT_TRUE(protect_credential(*access, "openai", "from-session").has_value());
  // Without the key this envelope could not be opened; the entry is used first.
  EXPECT_EQ(reveal(*access, record("openai", std::string(stored_envelope(*key, "from-record")))), "from-session");
  // This text would be refused as undecodable if it were looked at, so the entry must win before
  // any decoding.
  EXPECT_EQ(reveal(*access, record("openai", std::string("not base64!"))), "from-session");
}

TEST_F(CredentialAccessTest, RefusesStoredTextsItCannotOpen) {
  auto access = make_access(key);
  auto tampered = base64_decode(stored_envelope(*key, "sk-live")).value();
  // The last byte belongs to the ciphertext; one flipped bit there makes the GCM tag check fail.
  tampered.back() ^= 0x01;
  struct Case {
    const char* name;
    std::string stored;
    CoreError error;
  };
  // The error kind separates the two stages: a text that is too long or not Base64 is an invalid
  // argument, while a decoded value that does not open is a service error. In the "unpadded" case
  // 7 bytes encode to 12 characters ending in "==", and the cut to 10 removes just that padding.
  const std::vector<Case> cases = {
      // Over the limit it is refused before decoding (this text would not decode).
      {"128,001 bytes", std::string(128'001, 'A'), CoreError::invalid(std::string(kStoredCredentialTooLargeText))},
      {"not Base64", "QMX2!!", CoreError::invalid(std::string(kStoredCredentialUndecodableText))},
      {"unpadded", base64_encode(std::string_view("QMX2abc")).substr(0, 10),
       CoreError::invalid(std::string(kStoredCredentialUndecodableText))},
      {"tampered envelope", base64_encode(tampered), CoreError::service(std::string(kUnprotectFailedText))},
      {"another master key", stored_envelope(*make_key(8), "sk-live"),
       CoreError::service(std::string(kUnprotectFailedText))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto provider = record("openai", std::string(c.stored));
    EXPECT_EQ(reveal(*access, provider).error(), c.error);
    EXPECT_EQ(read(*access, provider).error(), c.error);
  }
  // The master key's own refusal passes through as a Service error.
  auto keyless = make_access(absent_key());
  EXPECT_EQ(reveal(*keyless, record("openai", std::string(stored_envelope(*key, "sk-live")))).error(),
            CoreError::service(std::string(kUnlockKeyringText)));
}

TEST_F(CredentialAccessTest, AStoredTextAtTheSizeLimitIsRead) {
  auto access = make_access(key);
  // 96,000 envelope bytes are exactly 128,000 Base64 characters.
  const std::string secret(96'000 - kEnvelopeOverhead, 's');
  // The secret is 96,000 - 32 = 95,968 bytes, so the envelope is 96,000. That divides by 3, giving
  // 96,000 / 3 * 4 = 128,000 characters without padding.
  const auto stored = stored_envelope(*key, secret);
  // Ties the arithmetic to the constant. With the 128,001-byte refusal above, it fixes the limit
  // as inclusive.
  ASSERT_EQ(stored.size(), kStoredCredentialLimit);
  EXPECT_EQ(reveal(*access, record("big", std::string(stored))), secret);
}

TEST_F(CredentialAccessTest, LegacyValuesNeedTheLegacyKeyFetchedOnce) {
  auto access = make_access(key);
  const auto legacy = record("old", std::string(base64_encode(legacy_value(*make_key(40), "old-secret"))));
  const auto current = record("new", std::string(stored_envelope(*key, "new-secret")));

  // Failures come first, while no key has been kept yet; after a success the source would not be
  // asked again.
  legacy_available = false;
  EXPECT_EQ(reveal(*access, legacy).error(), kFetchFailed);
  EXPECT_EQ(reveal(*access, legacy).error(), kFetchFailed);
  EXPECT_EQ(fetches.load(), 2);  // a failed fetch leaves the cell empty
  EXPECT_EQ(reveal(*access, current), "new-secret");
  EXPECT_EQ(fetches.load(), 2);  // current values never ask for it

  legacy_available = true;
  // The third attempt is the first to succeed, so earlier failures must not have been remembered.
  EXPECT_EQ(reveal(*access, legacy), "old-secret");
  legacy_available = false;  // kept from the first success
  EXPECT_EQ(reveal(*access, legacy), "old-secret");
  EXPECT_EQ(read(*access, legacy), some("old-secret"));
  // Two failed attempts and one success; the later reads used the kept key although the source was
  // refusing again.
  EXPECT_EQ(fetches.load(), 3);
}

TEST_F(CredentialAccessTest, ConcurrentFirstUsersShareOneFetch) {
  auto access = make_access(key);
  const auto legacy = record("old", std::string(base64_encode(legacy_value(*make_key(40), "old-secret"))));
  // Set before either reveal starts, or the first fetch could finish before the second caller
  // arrives.
  hold_fetch = true;
  // The closure is a temporary that lives until the whole run statement ends, so its reference
  // captures stay valid while the coroutine is suspended.
  run([&]() -> Task<void> {
    auto first = co_await start_here(reveal_credential(*access, legacy));
    auto second = co_await start_here(reveal_credential(*access, legacy));
    // Waits until a fetch is really parked before waking it. The CO_ form is needed because the
    // plain ASSERT macros use `return`, which a coroutine may not contain.
    CO_ASSERT_TRUE(co_await common::async::testing::eventually([&] { return fetch_gate.waiting() == 1; }));
    // Wakes a single waiter. Both reveals have to complete from this one fetch.
    fetch_gate.notify_one();
    EXPECT_EQ(co_await finish(first), "old-secret");
    EXPECT_EQ(co_await finish(second), "old-secret");
  }());
  EXPECT_EQ(fetches.load(), 1);
}

// Each block builds its own access but shares the fixture's flags and counters, so it sets the
// ones it depends on first.
TEST_F(CredentialAccessTest, TheLockIsCheckedBeforeAndAfterTheCryptography) {
  const CoreError locked = CoreError::locked();
  {
    SCOPED_TRACE("locked from the start, session entry");
    auto access = make_access(absent_key());
    ASSERT_TRUE(protect_credential(*access, "openai", "sk-session").has_value());
    allowed = false;
    EXPECT_EQ(reveal(*access, record("openai")).error(), locked);
    EXPECT_EQ(read(*access, record("openai")).error(), locked);
    EXPECT_EQ(protect_credential(*access, "openai", "other").error(), locked);
    allowed = true;
    // The refused calls changed nothing: the entry outlived the lock and was not replaced by
    // "other".
    EXPECT_EQ(reveal(*access, record("openai")), "sk-session");
  }
  {
    SCOPED_TRACE("locked while a stored value was opened");
    auto access = make_access(key);
    allowed = false;
    // The check before opening uses up the budget and passes; the one after falls through to
    // `allowed` and refuses, so the opened secret is not handed out.
    allowed_checks = 1;
    // Earlier blocks have already counted checks.
    checks = 0;
    EXPECT_EQ(reveal(*access, record("openai", std::string(stored_envelope(*key, "sk-live")))).error(), locked);
    EXPECT_EQ(checks.load(), 2);
  }
  {
    SCOPED_TRACE("locked while a secret was being protected: nothing is kept");
    auto access = make_access(absent_key());
    allowed = false;
    allowed_checks = 1;
    checks = 0;
    EXPECT_EQ(protect_credential(*access, "openai", "sk-session").error(), locked);
    EXPECT_EQ(checks.load(), 2);
    // Access is open again before looking, so a lock cannot account for the missing entry.
    allowed = true;
    EXPECT_FALSE(has_credential(*access, record("openai")));
    // Still the value of an owner never touched: a refusal at the second check comes before any
    // revision change.
    EXPECT_EQ(credential_revision(*access, "openai"), 0u);
  }
  {
    SCOPED_TRACE("locked while a secret was being sealed");
    auto access = make_access(key);
    allowed = false;
    allowed_checks = 1;
    EXPECT_EQ(protect_credential(*access, "openai", "sk-live").error(), locked);
    allowed = true;
    EXPECT_EQ(credential_revision(*access, "openai"), 0u);
  }
}

// Runs without a master key, so an accepted secret shows up as a session entry. Every case has an
// owner of its own, which keeps the checks for "no entry" and revision 0 independent of the other
// cases.
TEST_F(CredentialAccessTest, ChecksOwnersAndSecretLengths) {
  auto access = make_access(absent_key());
  const std::string astral = "\xF0\x9F\x94\x91";  // two UTF-16 code units
  std::string astral_5000;
  // 5,000 characters of two units each make exactly 10,000 UTF-16 units but 20,000 UTF-8 bytes, so
  // a limit counted in bytes would wrongly refuse this text.
  for (int i = 0; i < 5000; ++i) astral_5000 += astral;
  const auto invalid_owner = CoreError::invalid(std::string(kInvalidCredentialOwnerText));
  const auto invalid_key = CoreError::invalid(std::string(common::kInvalidApiKeyText));
  struct Case {
    const char* name;
    std::string owner;
    std::string secret;
    std::optional<CoreError> error;
  };
  const std::vector<Case> cases = {
      {"owner of 200 bytes", std::string(200, 'o'), "k", std::nullopt},
      {"owner of 201 bytes", std::string(201, 'o'), "k", invalid_owner},
      {"empty owner", "", "k", invalid_owner},
      {"10,000 ASCII characters", "a", std::string(10'000, 'k'), std::nullopt},
      {"10,001 ASCII characters", "b", std::string(10'001, 'k'), invalid_key},
      {"5,000 characters beyond the BMP", "c", astral_5000, std::nullopt},
      {"one more unit", "d", astral_5000 + "k", invalid_key},
      {"empty secret", "e", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = protect_credential(*access, c.owner, c.secret);
    // A refusal must leave no trace: no entry and no revision.
    if (c.error) {
      EXPECT_EQ(result.error(), *c.error);
      EXPECT_EQ(credential_revision(*access, c.owner), 0u);
      EXPECT_FALSE(has_credential(*access, record(c.owner)));
    } else {
      EXPECT_EQ(result, none());
      EXPECT_TRUE(has_credential(*access, record(c.owner)));
    }
  }
  // The empty owner is refused even without a secret.
  EXPECT_EQ(protect_credential(*access, "", std::nullopt).error(), invalid_owner);
}

TEST_F(CredentialAccessTest, RevisionsMoveWithEveryChange) {
  auto access = make_access(key);
  EXPECT_EQ(credential_revision(*access, "openai"), 0u);

  ASSERT_TRUE(protect_credential(*access, "openai", "sk-1").has_value());
  const auto after_protect = credential_revision(*access, "openai");
  // Only the order of revisions is tested, not the step. The revision moves here although no
  // session entry is kept under a master key.
  EXPECT_GT(after_protect, 0u);
  EXPECT_EQ(credential_revision(*access, "anthropic"), 0u);

  // Forgetting an owner that has no entry still counts as a change.
  forget_session_credential(*access, "anthropic");
  const auto anthropic = credential_revision(*access, "anthropic");
  EXPECT_GT(anthropic, 0u);
  EXPECT_EQ(credential_revision(*access, "openai"), after_protect);

  // Moves the revision without touching any secret.
  bump_credential_revision(*access, "openai");
  const auto bumped = credential_revision(*access, "openai");
  EXPECT_GT(bumped, after_protect);

  // A global bump moves every owner, including ones never seen.
  clear_session_credentials(*access);
  EXPECT_GT(credential_revision(*access, "openai"), bumped);
  EXPECT_GT(credential_revision(*access, "anthropic"), anthropic);
  EXPECT_GT(credential_revision(*access, "never-seen"), 0u);

  // Failures change nothing.
  const auto before_failure = credential_revision(*access, "openai");
  // One character over the limit, so the call is refused before anything changes.
  ASSERT_FALSE(protect_credential(*access, "openai", std::string(10'001, 'k')).has_value());
  EXPECT_EQ(credential_revision(*access, "openai"), before_failure);
}

// The management key's record (its owner read by the core) is kept apart
// from the provider's own.
TEST_F(CredentialAccessTest, TheManagementKeyHasARecordOfItsOwn) {
  // The prefix is part of the owner, which makes this a different owner from "or-1".
  const std::string owner = "openrouter-management:or-1";
  const auto without = record(owner);

  auto access = make_access(key);
  const auto management = record(owner, stored_envelope(*key, "mgmt-secret"));
  EXPECT_TRUE(has_credential(*access, management));
  EXPECT_EQ(reveal(*access, management), "mgmt-secret");

  // Without the stored text only a session entry of its owner gives a secret.
  auto keyless = make_access(absent_key());
  EXPECT_EQ(reveal(*keyless, without), "");
  ASSERT_TRUE(protect_credential(*keyless, owner, "typed-in").has_value());
  EXPECT_TRUE(has_credential(*keyless, without));
  EXPECT_EQ(reveal(*keyless, without), "typed-in");
  // Entries are found by the whole owner, so the secret typed in for the prefixed owner does not
  // answer for the bare one.
  EXPECT_EQ(reveal(*keyless, record("or-1")), "");
}

}  // namespace
}  // namespace brackmoor::services
