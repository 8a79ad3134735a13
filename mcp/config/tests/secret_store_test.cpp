/*
 * Drives the credential-backed secret store through seal, open and forget, with run() completing
 * each task. With a master key, seal returns text that the caller must hand back to open; without
 * one it returns nothing and the store itself remembers the part by id.
 */
#include "mcp/config/private_config.h"

#include "common/async/tests/support/async_test_support.h"
#include "services/credentials/tests/support/credential_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

namespace brackmoor::mcp {
namespace {

using common::async::Task;

class SecretStoreTest : public common::async::testing::AsyncTest {
 protected:
  std::shared_ptr<McpSecretStore> store(services::CredentialKeyHandle key) {
    auto no_legacy = []() -> Task<common::Result<common::crypto::SecretBytes>> {
      // The legacy source fails, so the handle passed to store() is the one key a test can get.
      co_return std::unexpected(common::CoreError::service("no legacy key"));
    };
    // The flag is read at each call, so a test can lock the store after making it.
    credentials_ = services::new_credential_access(std::move(key), no_legacy, [this] { return !locked_.load(); });
    return new_credential_secret_store(credentials_);
  }

  services::CredentialAccessHandle credentials_;
  std::atomic<bool> locked_{false};
};

const PrivateConfig kSecret{.args = {"--token", "abcd"}, .env = {{"TOKEN", "tok-1234"}}, .headers = {}};

TEST_F(SecretStoreTest, SealsUnderTheMasterKeyAndOpensWhatItSealed) {
  auto secrets = store(services::testing::make_key(7));
  auto sealed = run(secrets->seal("srv", kSecret)).value();
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->find("tok-1234"), std::string::npos);
  EXPECT_EQ(run(secrets->open("srv", sealed)).value(), kSecret);
  EXPECT_EQ(run(secrets->open("srv", std::string("not base64!"))).error(),
            "MCP credentials could not be unlocked. Re-enter them in Configuration.");
  // No sealed text and nothing remembered is not an error but an empty part.
  EXPECT_EQ(run(secrets->open("srv", std::nullopt)).value(), PrivateConfig{});
  locked_ = true;
  EXPECT_EQ(run(secrets->open("srv", sealed)).error(),
            "MCP credentials could not be unlocked. Re-enter them in Configuration.");
  // Open turns the lock into the re-enter text, while seal passes on the lock's own message.
  EXPECT_EQ(run(secrets->seal("srv", kSecret)).error(), "Wrenhollow is locked.");
}

TEST_F(SecretStoreTest, WithoutAMasterKeyThePartLivesOnlyForThisRun) {
  auto secrets = store(services::testing::absent_key());
  // An empty optional is still success: there is nothing to save.
  EXPECT_EQ(run(secrets->seal("srv", kSecret)).value(), std::nullopt);
  EXPECT_EQ(run(secrets->open("srv", std::nullopt)).value(), kSecret);
  ASSERT_TRUE(run(secrets->forget("srv", std::nullopt)));
  // Forgotten, as after a restart: it opens empty, which no longer matches its entry's summary.
  const PrivateConfig reopened = run(secrets->open("srv", std::nullopt)).value();
  EXPECT_EQ(reopened, PrivateConfig{});
  McpServerConfig config;
  config.argument_count = 2;
  config.env_keys = {"TOKEN"};
  // Two arguments and the name TOKEN agree with kSecret, but not with the empty part.
  EXPECT_TRUE(matches_summary(kSecret, config));
  EXPECT_FALSE(matches_summary(reopened, config));
}

}  // namespace
}  // namespace brackmoor::mcp
