/*
 * Exercises sealing and opening of saved connection data under a master key, with an app lock and
 * a legacy key as further inputs. The fixture's make joins a key handle to a query that reads a
 * shared lock flag and to a legacy source that counts its runs. Tests then seal with protect, open
 * with unprotect, and compare plaintexts or error kinds. Since the flag and the counter live in
 * the fixture, a test can change the lock after an object exists and see when the legacy key was
 * fetched.
 */
#include "cloud/records/credential_protection.h"
#include "services/credentials/tests/support/credential_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace brackmoor::cloud {
namespace {

namespace st = services::testing;
using common::crypto::SecretBytes;

// A lock the test engages and releases, and a legacy-key source it counts.
struct ProtectionFixture : ::testing::Test {
  std::shared_ptr<std::atomic<bool>> locked = std::make_shared<std::atomic<bool>>(false);
  int legacy_fetches = 0;

  AppLockQuery lock_query() const {
    // The closure copies the shared pointer, so the flag lives as long as the query does, and it
    // loads the flag on each call, so a later store is seen by objects already made.
    return [locked = locked] { return locked->load(); };
  }
  LegacyKeyRead legacy_source(std::optional<std::uint8_t> first) {
    // This closure holds a bare pointer to the fixture for the counter, so it must not run after
    // the test has ended.
    return [this, first]() -> common::Result<SecretBytes> {
      ++legacy_fetches;
      if (!first) return std::unexpected(common::CoreError::service("not available"));
      return SecretBytes(st::key_bytes(*first));
    };
  }
  std::shared_ptr<const EngineCredentialProtection> make(services::CredentialKeyHandle key,
                                                         std::optional<std::uint8_t> legacy_first = std::nullopt) {
    return new_engine_credential_protection(std::move(key), lock_query(), legacy_source(legacy_first));
  }
};

using EngineProtection = ProtectionFixture;

CloudErrorKind kind_of(const CloudError& error) { return error.kind(); }

TEST_F(EngineProtection, IsAvailableOnlyWithAMasterKeyWhileTheAppIsUnlocked) {
  struct Case {
    bool key;
    bool lock;
    bool available;
  };
  for (const Case& c :
       {Case{true, false, true}, Case{true, true, false}, Case{false, false, false}, Case{false, true, false}}) {
    // The flag is set before make, so the locked rows also cover an object created while the app
    // is locked.
    locked->store(c.lock);
    const auto protection = make(c.key ? st::make_key(1) : st::absent_key());
    EXPECT_EQ(protection->is_available(), c.available) << c.key << c.lock;
    EXPECT_EQ(protection->storage_label(), "OS-protected");
  }
}

TEST_F(EngineProtection, SealsAnEnvelopeThatAnotherObjectWithTheSameKeyOpens) {
  const std::string plaintext = R"([{"id":"c1","token":"t\u00e9"}])";
  auto sealed = make(st::make_key(7))->protect(st::bytes_of(plaintext));
  ASSERT_TRUE(sealed.has_value());
  // This has to stop the test on failure, because taking the first four bytes of a shorter span is
  // undefined.
  ASSERT_EQ(sealed->size(), plaintext.size() + services::kEnvelopeOverhead);
  EXPECT_EQ(st::text_of(std::span(*sealed).first(4)), "QMX2");
  EXPECT_EQ(make(st::make_key(7))->unprotect(*sealed).value(), plaintext);
  // Sealing the same text twice under one key must give different bytes, so an envelope cannot be
  // compared to a fixed expected value.
  EXPECT_NE(*make(st::make_key(7))->protect(st::bytes_of(plaintext)), *sealed);
}

TEST_F(EngineProtection, RefusesAllWorkWhileTheAppIsLockedEvenWithAKey) {
  const auto protection = make(st::make_key(7));
  // Sealed before locking, so the refusal to open it below can only come from the lock and not
  // from bad bytes.
  const auto sealed = protection->protect(st::bytes_of("[]")).value();
  locked->store(true);
  EXPECT_FALSE(protection->is_available());
  EXPECT_EQ(kind_of(protection->protect(st::bytes_of("[]")).error()), CloudErrorKind::AppLocked);
  EXPECT_EQ(kind_of(protection->unprotect(sealed).error()), CloudErrorKind::AppLocked);
  // The same object works again once unlocked: being refused leaves no lasting state in it.
  locked->store(false);
  EXPECT_EQ(protection->unprotect(sealed).value(), "[]");
}

TEST_F(EngineProtection, WithoutAMasterKeySealingAsksForTheKeyring) {
  const auto protection = make(st::absent_key());
  EXPECT_EQ(kind_of(protection->protect(st::bytes_of("[]")).error()), CloudErrorKind::KeyringLocked);
  const auto sealed = make(st::make_key(7))->protect(st::bytes_of("[]")).value();
  // The two directions fail differently without a key: sealing reports KeyringLocked, while
  // opening an intact envelope reports ConnectionsUnreadable.
  EXPECT_EQ(kind_of(protection->unprotect(sealed).error()), CloudErrorKind::ConnectionsUnreadable);
}

TEST_F(EngineProtection, AnythingThatDoesNotOpenIsUnreadableConnections) {
  const auto protection = make(st::make_key(7));
  const auto sealed = protection->protect(st::bytes_of("[1,2,3]")).value();
  std::vector<std::vector<std::uint8_t>> damaged;
  damaged.push_back(make(st::make_key(8))->protect(st::bytes_of("[1,2,3]")).value());  // another key
  // Each copy differs from a good envelope by a single bit; offset 5 lies beyond the four marker
  // bytes, so checking the marker alone would not catch it.
  for (std::size_t at : {std::size_t{5}, std::size_t{20}, sealed.size() - 1}) {
    auto copy = sealed;
    copy[at] ^= 0x01;
    damaged.push_back(std::move(copy));
  }
  damaged.push_back(std::vector<std::uint8_t>(sealed.begin(), sealed.begin() + 31));
  damaged.push_back({});
  damaged.push_back(make(st::make_key(7))->protect(st::bytes_of("\xff\xfe")).value());  // not UTF-8 inside
  for (const auto& bytes : damaged) {
    EXPECT_EQ(kind_of(protection->unprotect(bytes).error()), CloudErrorKind::ConnectionsUnreadable) << bytes.size();
  }
}

TEST_F(EngineProtection, ALegacyValueOpensOnlyWithTheLegacyKeyFetchedWhenTheObjectIsMade) {
  const auto legacy_key = st::make_key(40);
  const auto legacy = st::legacy_value(*legacy_key, R"([{"id":"old"}])");
  const auto with_key = make(st::make_key(7), 40);
  // The count is already 1 before anything is opened, and still 1 after two opens, so the key is
  // fetched while the object is made and then kept.
  EXPECT_EQ(legacy_fetches, 1);
  EXPECT_EQ(with_key->unprotect(legacy).value(), R"([{"id":"old"}])");
  EXPECT_EQ(with_key->unprotect(legacy).value(), R"([{"id":"old"}])");
  EXPECT_EQ(legacy_fetches, 1);

  const auto without_key = make(st::make_key(7));
  // A source that fails is still asked once, and its failure does not stop the object from being
  // made; it only shows when a legacy value is opened.
  EXPECT_EQ(legacy_fetches, 2);
  EXPECT_EQ(kind_of(without_key->unprotect(legacy).error()), CloudErrorKind::ConnectionsUnreadable);
  const auto wrong_key = make(st::make_key(7), 41);
  EXPECT_EQ(kind_of(wrong_key->unprotect(legacy).error()), CloudErrorKind::ConnectionsUnreadable);
}

}  // namespace
}  // namespace brackmoor::cloud
