/*
 * Tests the vault service from the first opening to the changes made through it. A service opens
 * its vault on demand, asks an asynchronous source for the legacy key when the file needs it, and
 * shares the opened vault among callers. Listing, saving, deleting, finding and trusting host keys
 * then work on that vault. The fixture controls what these paths depend on: a clock that can move
 * or throw, a gate that holds an opening in progress, and the app lock.
 */
#include "services/vault/vault_service.h"

#include "common/async/tests/support/async_test_support.h"
#include "services/credentials/tests/support/credential_test_support.h"
#include "services/vault/tests/support/vault_test_support.h"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

namespace brackmoor::services {
namespace {

using common::CoreError;
using common::CoreErrorKind;
using common::async::CancellationToken;
using common::async::Semaphore;
using common::async::Task;
using common::async::testing::eventually;
using common::async::testing::finish;
using common::async::testing::start_here;

// The time at which the test clock starts, in milliseconds, since kObservationTrustMs is added to
// it directly.
constexpr std::int64_t kStart = 1'766'138'400'000;
constexpr std::string_view kLegacyFailure =
    "Unlock the original OS keyring to restore saved credentials. Their encrypted values are retained.";
// The part after the prefix has 40 + 3 = 43 characters, the length of a 32-byte hash in unpadded
// Base64. It includes + and / because both belong to the standard alphabet.
const std::string kFingerprint = "SHA256:" + std::string(40, 'a') + "+/9";

// Each test gets its own folder, keys and lock. The services it builds call back into this fixture
// for time and the legacy key, so they must not be used after it is gone.
class VaultOperations : public common::async::testing::AsyncTest {
 protected:
  VaultOperations() {
    // The lock has its own constant clock, so moving the vault's time in a test does not affect
    // it.
    lock = std::make_shared<PrivacyLock>(
        folder.data() / "app-lock.json", [] { return kStart; }, runtime.blocking_pool(), std::nullopt, 0);
  }

  /// The vault's clock: the test's time; throws once when asked to.
  TimeSource clock() {
    return [this] {
      // The exchange reads and clears the flag in one step, so a single call throws and the calls
      // after it get the time again.
      if (throw_next.exchange(false)) throw std::runtime_error("clock failed");
      return now.load();
    };
  }

  /// The legacy key after a permit of `gate`, or the shell's refusal.
  LegacyKeySource legacy_source() {
    // A coroutine lambda reaches its captures through the lambda object, so whoever holds this
    // source must keep it alive until the task ends.
    return [this]() -> Task<common::Result<common::crypto::SecretBytes>> {
      // Counted before the permit is awaited. A test that holds the permit can thus wait for the
      // count and know that an opening is under way and stuck here.
      ++legacy_calls;
      auto permit = co_await gate.acquire();
      if (!legacy_available) co_return std::unexpected(common::CoreError::service(std::string(kLegacyFailure)));
      co_return common::crypto::SecretBytes(legacy_key->bytes());
    };
  }

  // Every call makes a service with nothing opened yet, on the same folder and lock, so a test can
  // begin a fresh opening over an existing file.
  VaultServiceHandle service(CredentialKeyHandle with_key) {
    return std::make_shared<VaultService>(folder.data(), std::move(with_key), legacy_source(), lock,
                                          runtime.blocking_pool(), clock());
  }

  // Opens with a token that is never cancelled and returns null after recording a failure, so
  // callers check the handle first.
  SecretsVaultHandle opened(const VaultServiceHandle& vaults) {
    auto vault = run(with_secrets_vault(vaults, CancellationToken()));
    EXPECT_TRUE(vault.has_value()) << vault.error().text();
    return vault ? *vault : nullptr;
  }

  // A file in the legacy form makes the opening ask for the legacy key, which is how a test gets
  // it to stop at the gate.
  void plant_legacy() {
    folder.plant(testing::wrapper_text(testing::legacy_value(*legacy_key, testing::document_text(bj::array()))));
  }

  // Sets the locked bit and leaves the other bits of the epoch as they are, trying until the swap
  // is accepted.
  void engage_lock() {
    std::uint64_t epoch = lock->epoch();
    while (!lock->swap_epoch(epoch, epoch | kEpochLocked)) {
    }
  }

  // Returns what the save gave back, often used for its new id. After a recorded failure it
  // returns a null value, on which a later at() throws.
  bj::value save(SecretsVault& vault, std::string_view project, std::string_view input) {
    auto saved = save_vault_entry(vault, project, boost::json::parse(input));
    EXPECT_TRUE(saved.has_value()) << input << ": " << saved.error().text();
    return saved ? *saved : bj::value();
  }

  testing::VaultFolder folder;
  CredentialKeyHandle key = testing::make_key(1);
  // Differs from the master key, so a legacy value cannot be opened with the wrong one of the two.
  CredentialKeyHandle legacy_key = testing::make_key(40);
  std::shared_ptr<PrivacyLock> lock;
  // This and the flags below are atomic because the clock and the key source may run on another
  // thread than the test.
  std::atomic<std::int64_t> now{kStart};
  std::atomic<bool> throw_next{false};
  std::atomic<int> legacy_calls{0};
  std::atomic<bool> legacy_available{true};
  /// The legacy-key source waits for its one permit; a test holds it to keep an opening waiting.
  Semaphore gate{1};
};

TEST_F(VaultOperations, TwoFirstCallersShareOneOpeningAndAFailedOneIsTriedAgain) {
  plant_legacy();
  auto vaults = service(key);
  // Takes the single permit before anything starts, so the first opening cannot finish before the
  // second caller has arrived.
  std::optional<common::async::Permit> held = gate.try_acquire();
  run([&]() -> Task<void> {
    auto first = co_await start_here(with_secrets_vault(vaults, CancellationToken()));
    auto second = co_await start_here(with_secrets_vault(vaults, CancellationToken()));
    // CO_ASSERT is used inside coroutines because the plain ASSERT macros contain a return
    // statement, which a coroutine may not have.
    CO_ASSERT_TRUE(co_await eventually([&] { return legacy_calls.load() == 1; }));
    // The second caller is waiting too, though the source has been entered once: it waits for the
    // first opening instead of beginning its own.
    EXPECT_FALSE(common::async::testing::is_ready(second));
    held.reset();
    auto a = co_await finish(first);
    auto b = co_await finish(second);
    CO_ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(vaults->opened(), *a);
  }());
  // One call for two callers, and the count stays at one below because the opened vault is kept.
  EXPECT_EQ(legacy_calls.load(), 1);
  EXPECT_EQ(opened(vaults), vaults->opened());
  EXPECT_EQ(legacy_calls.load(), 1);

  // A failed opening leaves the cell empty: each caller meets the failure and the next one opens.
  auto failing = service(key);
  legacy_available = false;
  legacy_calls = 0;
  held = gate.try_acquire();
  run([&]() -> Task<void> {
    auto first = co_await start_here(with_secrets_vault(failing, CancellationToken()));
    auto second = co_await start_here(with_secrets_vault(failing, CancellationToken()));
    CO_ASSERT_TRUE(co_await eventually([&] { return legacy_calls.load() == 1; }));
    held.reset();
    // Both callers get the failure. The second does not inherit the first one's result but tries
    // for itself once the first has failed.
    for (auto* waiting : {&first, &second}) {
      auto outcome = co_await finish(*waiting);
      CO_ASSERT_TRUE(!outcome.has_value());
      EXPECT_EQ(outcome.error().text(), kLegacyFailure);
    }
  }());
  EXPECT_EQ(failing->opened(), nullptr);
  legacy_available = true;
  EXPECT_NE(opened(failing), nullptr);
  // Two failed attempts, one per caller, and then the successful one make three.
  EXPECT_EQ(legacy_calls.load(), 3);
}

TEST_F(VaultOperations, ACallerStoppedWhileTheVaultOpensGetsItsReasonAndTheNextOpensAgain) {
  plant_legacy();
  auto vaults = service(key);
  // The permit is held through both rounds, so an opening ends there by cancellation and in no
  // other way.
  std::optional<common::async::Permit> held = gate.try_acquire();
  for (const auto& [reason, text] :
       {std::pair<std::optional<std::string>, std::string>{"Stopped by you.", "Stopped by you."},
        {std::nullopt, "Cancelled."}}) {
    const int calls = legacy_calls.load();
    // A new token for each round, since the previous one has already been cancelled.
    CancellationToken scope;
    run([&]() -> Task<void> {
      auto waiting = co_await start_here(obtain_secrets_vault(vaults, scope));
      CO_ASSERT_TRUE(co_await eventually([&] { return legacy_calls.load() == calls + 1; }));
      scope.cancel(reason);
      auto outcome = co_await finish(waiting);
      CO_ASSERT_TRUE(!outcome.has_value());
      EXPECT_EQ(outcome.error().kind(), CoreErrorKind::Cancelled);
      // The caller sees the reason given to cancel, or the general text when there was none.
      EXPECT_EQ(outcome.error().text(), text);
    }());
    // A stopped opening must leave nothing behind, or the next caller would receive an unfinished
    // vault.
    EXPECT_EQ(vaults->opened(), nullptr);
  }
  held.reset();
  EXPECT_NE(opened(vaults), nullptr);
  // Two stopped openings and the one that succeeded.
  EXPECT_EQ(legacy_calls.load(), 3);
}

TEST_F(VaultOperations, ObtainingChecksTheLockAndWithoutAKeyNoProbeRuns) {
  plant_legacy();
  // The planted file is in the legacy form, yet without a master key the legacy source is not
  // asked.
  auto keyless = service(testing::absent_key());
  auto vault = run(obtain_secrets_vault(keyless, CancellationToken()));
  ASSERT_TRUE(vault.has_value());
  EXPECT_EQ(legacy_calls.load(), 0);
  // A listing without a key succeeds with no entries and describes the locked storage, so a caller
  // can show the message. The changes below fail with the same text instead.
  EXPECT_EQ(list_vault_entries(**vault, "p1", false).value(),
            boost::json::parse(R"({"entries":[],"storage":{"encrypted":false,"locked":true,"message":")" +
                               std::string(kVaultKeyringLockedText) + "\"}}"));
  for (const auto& refused :
       {save_vault_entry(**vault, "p1", boost::json::parse(R"({"tag":"t","type":"ssh","host":"h"})")),
        delete_vault_entry(**vault, "p1", "e1"), trust_host_fingerprint(**vault, "p1", "e1", kFingerprint)}) {
    EXPECT_EQ(refused.error().text(), kVaultKeyringLockedText);
  }

  engage_lock();
  auto locked = run(obtain_secrets_vault(service(key), CancellationToken()));
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error().kind(), CoreErrorKind::Service);
  EXPECT_EQ(locked.error().text(), kAppLockedText);
  // The vault obtained before the lock was engaged is refused as well, because the listing checks
  // the lock itself and does not rely on the check made when obtaining.
  EXPECT_EQ(run_vault_listing(**vault, "p1", true, CancellationToken(), *lock).error().text(), kAppLockedText);
  // The app is still locked here, so both refusals apply; the caller's own stop reason is the one
  // returned.
  CancellationToken stopped;
  stopped.cancel(std::string("Stopped by you."));
  EXPECT_EQ(run_vault_listing(**vault, "p1", true, stopped, *lock).error().text(), "Stopped by you.");
}

TEST_F(VaultOperations, AnExceptionWhileTheMutexIsHeldLeavesTheVaultUnavailable) {
  auto vault = opened(service(key));
  ASSERT_TRUE(vault);
  // Made while the clock still works, to have a real id: the refusals below then cannot come from
  // an entry that does not exist.
  const bj::value entry = save(*vault, "p1", R"({"tag":"box","type":"ssh","host":"h","password":"pw"})");
  throw_next = true;
  // The clock throws inside the save while the state is locked. The exception reaches the caller,
  // and the state, which may be half changed, is not used again.
  EXPECT_THROW((void)save_vault_entry(*vault, "p1", boost::json::parse(R"({"tag":"b2","type":"ssh","host":"h"})")),
               std::runtime_error);
  const std::string id(entry.at("id").as_string());
  // The listing and the changes fail as storage, keeping a host key as an invalid request.
  const CoreError unavailable = CoreError::storage(std::string(kVaultUnavailableText));
  // The flag was cleared by the throw, so the clock works again; the failures from here on come
  // from the vault's state.
  EXPECT_EQ(list_vault_entries(*vault, "p1", false).error(), unavailable);
  EXPECT_EQ(save_vault_entry(*vault, "p1", boost::json::parse(R"({"tag":"b3","type":"ssh","host":"h"})")).error(),
            unavailable);
  EXPECT_EQ(delete_vault_entry(*vault, "p1", id).error(), unavailable);
  EXPECT_EQ(trust_host_fingerprint(*vault, "p1", id, kFingerprint).error(), unavailable);
  EXPECT_EQ(record_observed_fingerprint(*vault, entry.as_object(), kFingerprint).error(),
            CoreError::invalid(std::string(kVaultUnavailableText)));
}

TEST_F(VaultOperations, AtFiveHundredEntriesANewOneIsRefusedAndAChangeAccepted) {
  bj::array entries;
  for (int i = 0; i < 500; ++i) {
    // Even numbers go to p1 and odd ones to p2, 250 entries each.
    entries.push_back(testing::stored_entry("e" + std::to_string(i), i % 2 ? "p2" : "p1", "t" + std::to_string(i)));
  }
  folder.plant_sealed(*key, testing::document_text(entries));
  auto vault = opened(service(key));
  ASSERT_TRUE(vault);
  const std::string before = folder.digest();
  // The limit counts the whole vault: p1 has just 250 entries, but the vault has 500. The same
  // count does not stop a change to an existing entry.
  EXPECT_EQ(
      save_vault_entry(*vault, "p1", boost::json::parse(R"({"tag":"new","type":"ssh","host":"h"})")).error().text(),
      kVaultFullText);
  EXPECT_EQ(folder.digest(), before);
  const bj::value changed = save(*vault, "p1", R"({"id":"e4","actions":"read-only checks"})");
  EXPECT_EQ(changed.at("actions"), "read-only checks");
  const bj::array listed = list_vault_entries(*vault, "p1", true).value().at("entries").as_array();
  EXPECT_EQ(listed.size(), 250u);
  // A changed entry moves to the end of the list, so e4 is now last while e0 keeps its place at
  // the front.
  EXPECT_EQ(listed.back().at("id"), "e4");
  EXPECT_EQ(listed.front().at("id"), "e0");
}

TEST_F(VaultOperations, TagsAreUniquePerProjectIgnoringCaseAndEntriesStayInTheirProject) {
  auto vault = opened(service(key));
  ASSERT_TRUE(vault);
  const bj::value prod = save(*vault, "p1", R"({"tag":"prod","type":"ssh","host":"h","password":"pw"})");
  const std::string id(prod.at("id").as_string());
  // The second tag differs in type as well, which makes no difference. The third spells its P as a
  // JSON escape, so tags are compared after parsing.
  for (const char* taken : {R"({"tag":"Prod","type":"ssh","host":"h"})", R"({"tag":"PROD","type":"https","host":"h"})",
                            "{\"tag\":\"\\u0050rod\",\"type\":\"ssh\",\"host\":\"h\"}"}) {
    EXPECT_EQ(save_vault_entry(*vault, "p1", boost::json::parse(taken)).error().text(), kDuplicateTagText) << taken;
  }
  const bj::value elsewhere = save(*vault, "p2", R"({"tag":"prod","type":"ssh","host":"h"})");
  // An entry is not compared with itself, so changing the case of its own tag is allowed.
  const bj::value renamed = save(*vault, "p1", R"({"id":")" + id + R"(","tag":"PROD"})");
  EXPECT_EQ(renamed.at("tag"), "PROD");

  const std::string before = folder.digest();
  const std::string other_id(elsewhere.at("id").as_string());
  // An id from another project gets the same answer as one that does not exist, and so does an id
  // that is not text; neither is taken as a request for a new entry.
  EXPECT_EQ(save_vault_entry(*vault, "p1", boost::json::parse(R"({"id":")" + other_id + R"(","actions":"x"})"))
                .error()
                .text(),
            kSecretNotFoundText);
  EXPECT_EQ(save_vault_entry(*vault, "p1", boost::json::parse(R"({"id":5,"actions":"x"})")).error().text(),
            kSecretNotFoundText);
  EXPECT_EQ(delete_vault_entry(*vault, "p1", other_id).error().text(), kSecretNotFoundText);
  // None of the refused requests has written the file.
  EXPECT_EQ(folder.digest(), before);
  EXPECT_EQ(list_vault_entries(*vault, "", false).error().text(),
            "Project ID must be nonempty text under 200 characters.");
  EXPECT_EQ(list_vault_entries(*vault, std::string(201, 'p'), false).error().text(),
            "Project ID must be nonempty text under 200 characters.");
  EXPECT_EQ(delete_vault_entry(*vault, "p1", id).value(), boost::json::parse(R"({"deleted":true})"));
  EXPECT_EQ(list_vault_entries(*vault, "p2", false).value().at("entries").as_array().size(), 1u);
}

TEST_F(VaultOperations, SecretsAreFoundByIdOrTrimmedTagOnlyAmongTheirProjectsEntries) {
  auto vault = opened(service(key));
  ASSERT_TRUE(vault);
  const bj::value api = save(*vault, "p1", R"({"tag":"api","type":"https","host":"h","password":"tok-1"})");
  const bj::value other = save(*vault, "p2", R"({"tag":"box","type":"ssh","host":"h","password":"pw-2"})");
  const std::string api_id(api.at("id").as_string());
  const std::string other_id(other.at("id").as_string());

  // An id, when given, decides alone: the tag is ignored, and a wrong id does not fall back on a
  // tag that would match. The tag is trimmed and compared with case, the id exactly as it stands.
  struct Case {
    std::optional<std::string> id;
    std::string tag;
    std::string_view outcome;  // the found entry's tag, or the refusal
  };
  const Case cases[] = {
      {std::nullopt, "api", "api"},
      {std::nullopt, " \t api \n", "api"},
      {std::nullopt, "API", kSecretTagNotFoundText},
      {std::nullopt, "box", kSecretTagNotFoundText},
      {std::nullopt, "", kSecretTagNotFoundText},
      {api_id, "ignored", "api"},
      {other_id, "api", kSecretNotFoundText},
      {" " + api_id, "api", kSecretNotFoundText},
  };
  for (const Case& c : cases) {
    auto found = find_project_secret(*vault, "p1", c.id, c.tag);
    if (found) {
      EXPECT_EQ(std::string_view(found->at("tag").as_string()), c.outcome) << c.tag;
      EXPECT_EQ(found->at("password"), "tok-1") << "the copy holds the secret";
      EXPECT_EQ(found->at("projectId"), "p1");
    } else {
      EXPECT_EQ(found.error().text(), c.outcome) << c.tag;
      EXPECT_EQ(found.error().kind(), CoreErrorKind::Invalid) << "a lookup refuses as an invalid request";
    }
  }
  // The lookup by tag is bound to its project too: box was not found in p1 above and is found in
  // p2.
  EXPECT_EQ(std::string_view(find_project_secret_by_tag(*vault, "p2", "box").value().at("id").as_string()), other_id);
}

TEST_F(VaultOperations, AFingerprintInTheSaveIsRefusedBeforeTheVaultIsRead) {
  auto envelope = protect_value(*key, testing::bytes_of(testing::document_text(bj::array()))).value();
  // Damages the envelope but not the wrapper, so the vault opens and any attempt to read its
  // entries fails.
  envelope[kEnvelopeOverhead] ^= 0x80;
  folder.plant(testing::wrapper_text(envelope));
  auto vault = opened(service(key));
  ASSERT_TRUE(vault);
  // Getting the fingerprint message from an unreadable vault shows that this check comes first.
  // The member's presence is enough, even with null. The next save lacks it and so meets the
  // damaged content.
  EXPECT_EQ(save_vault_entry(*vault, "p1",
                             boost::json::parse(R"({"tag":"t","type":"ssh","host":"h","hostFingerprint":null})"))
                .error()
                .text(),
            kFingerprintBeforeTestText);
  EXPECT_EQ(save_vault_entry(*vault, "p1", boost::json::parse(R"({"tag":"t","type":"ssh","host":"h"})")).error().text(),
            kVaultNotUnlockedText);
}

TEST_F(VaultOperations, AnObservedHostKeyIsTrustableForTenMinutesOnceAndOnlyForItsEndpoint) {
  auto vault = opened(service(key));
  ASSERT_TRUE(vault);
  const bj::value box = save(*vault, "p1", R"({"tag":"box","type":"sftp","host":"h","password":"pw"})");
  const bj::value web = save(*vault, "p1", R"({"tag":"web","type":"https","host":"h","password":"pw"})");
  const std::string id(box.at("id").as_string());
  // Turns a returned view back into the shape of a stored entry: the computed member goes and the
  // project is set.
  const auto stored = [&](const bj::value& view) {
    bj::object entry = view.as_object();
    entry.erase("passwordConfigured");
    entry["projectId"] = "p1";
    return entry;
  };
  const auto trust = [&](const std::string& fingerprint) {
    return trust_host_fingerprint(*vault, "p1", id, fingerprint);
  };

  ASSERT_TRUE(record_observed_fingerprint(*vault, stored(box), kFingerprint).has_value());
  // The last moment still counts: an observation exactly kObservationTrustMs old is accepted, and
  // one millisecond more, tested below, is not.
  now = kStart + kObservationTrustMs;
  const auto trusted = trust(kFingerprint);
  ASSERT_TRUE(trusted.has_value()) << trusted.error().text();
  EXPECT_EQ(trusted->at("hostFingerprint"), bj::value(kFingerprint));
  // Trusting updates the entry's change time to the current clock and leaves its creation time
  // alone.
  EXPECT_EQ(trusted->at("updatedAt"), bj::value(format_vault_time(kStart + kObservationTrustMs)));
  EXPECT_EQ(trusted->at("createdAt"), box.at("createdAt"));
  EXPECT_EQ(trust(kFingerprint).error().text(), kTestBeforeTrustText);  // the observation was consumed

  now = kStart;
  ASSERT_TRUE(record_observed_fingerprint(*vault, stored(box), kFingerprint).has_value());
  now = kStart + kObservationTrustMs + 1;
  EXPECT_EQ(trust(kFingerprint).error().text(), kTestBeforeTrustText);

  struct Refused {
    const char* why;
    bj::object observed_entry;
    std::string fingerprint;
  };
  bj::object moved = stored(box);
  moved["host"] = "other";
  bj::object other_port = stored(box);
  other_port["port"] = 2222;
  std::string one_off = kFingerprint;
  // Changes the final 9 to 8, so the fingerprint keeps its valid form and differs from the
  // observed one in value.
  one_off.back() = '8';
  const std::vector<Refused> cases = {
      {"observed on another host", moved, kFingerprint},
      {"observed on another port", other_port, kFingerprint},
      {"a fingerprint other than the observed one", stored(box), one_off},
      {"a fingerprint of the wrong form", stored(box), kFingerprint + "="},
  };
  for (const Refused& c : cases) {
    now = kStart;
    // Recorded anew with the clock set back, so neither age nor an earlier use can explain the
    // refusal. The observed fingerprint is sound in every case; what differs is the observed
    // endpoint or the fingerprint offered for trust.
    ASSERT_TRUE(record_observed_fingerprint(*vault, c.observed_entry, kFingerprint).has_value()) << c.why;
    EXPECT_EQ(trust(c.fingerprint).error().text(), kTestBeforeTrustText) << c.why;
  }
  const std::string web_id(web.at("id").as_string());
  ASSERT_TRUE(record_observed_fingerprint(*vault, stored(web), kFingerprint).has_value());
  // Even with a fresh observation an https entry cannot have a host key trusted, while the sftp
  // entry above could.
  EXPECT_EQ(trust_host_fingerprint(*vault, "p1", web_id, kFingerprint).error().text(), kTestBeforeTrustText);
  // The project is checked before the observation, so asking through p2 reports an unknown secret.
  EXPECT_EQ(trust_host_fingerprint(*vault, "p2", id, kFingerprint).error().text(), kSecretNotFoundText);

  // A save takes the observation away, and a port change empties the trusted fingerprint.
  ASSERT_TRUE(record_observed_fingerprint(*vault, stored(box), kFingerprint).has_value());
  const bj::value resaved = save(*vault, "p1", R"({"id":")" + id + R"(","actions":"checks"})");
  // Host and port are unchanged, so the fingerprint trusted earlier survives the save; the pending
  // observation does not.
  EXPECT_EQ(resaved.at("hostFingerprint"), bj::value(kFingerprint));
  EXPECT_EQ(trust(kFingerprint).error().text(), kTestBeforeTrustText);
  // The trusted key belonged to the old port, so it must not carry over to the new endpoint.
  EXPECT_EQ(save(*vault, "p1", R"({"id":")" + id + R"(","port":2222})").at("hostFingerprint"), "");
}

TEST_F(VaultOperations, ObservedFingerprintsMustHaveTheSshForm) {
  auto vault = opened(service(key));
  ASSERT_TRUE(vault);
  const bj::object entry = testing::stored_entry("e1", "p1", "t");
  const std::string body(43, 'a');
  // In order: 42 characters, 44 characters, then 43 ending in padding or in one of the two
  // URL-safe signs, and finally two wrong prefixes.
  for (const std::string& bad :
       {"SHA256:" + body.substr(1), "SHA256:" + body + "a", "SHA256:" + body.substr(1) + "=",
        "SHA256:" + body.substr(1) + "-", "SHA256:" + body.substr(1) + "_", "sha256:" + body, "MD5:xx:" + body}) {
    EXPECT_EQ(record_observed_fingerprint(*vault, entry, bad).error().text(), kInvalidObservedFingerprintText) << bad;
  }
  bj::object numbered = entry;
  numbered["id"] = 7;
  EXPECT_EQ(record_observed_fingerprint(*vault, numbered, kFingerprint).error().text(), kInvalidSecretIdText);
  // This vault has no entries, so recording does not look the entry up; it needs a textual id and
  // a well-formed fingerprint.
  EXPECT_TRUE(record_observed_fingerprint(*vault, entry, "SHA256:" + body).has_value());
}

}  // namespace
}  // namespace brackmoor::services
