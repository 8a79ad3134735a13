/*
 * Builds the credential keeper and the wired Git host that the tests share. Failures throw,
 * because these helpers return plain handles and have no other way to report an error.
 */
#include "engine/git/tests/support/git_host_fixture.h"

#include "common/crypto/crypto.h"

#include <stdexcept>

namespace brackmoor::engine::git_unit::testing {

services::CredentialAccessHandle test_credentials(bool with_key, std::function<bool()> allowed) {
  // The key is the same 32 bytes each time, so a value encrypted by one keeper can be read by
  // another built here.
  auto key = services::new_credential_key(
      with_key ? std::optional(common::crypto::SecretBytes(std::vector<std::uint8_t>(32, 7))) : std::nullopt);
  if (!key) throw std::runtime_error("no credential key");
  return services::new_credential_access(
      *key,
      []() -> Task<common::Result<common::crypto::SecretBytes>> {
        co_return std::unexpected(common::CoreError::service("no legacy key"));
      },
      std::move(allowed));
}

GitHostHandle test_git_host(const std::filesystem::path& data_dir, services::CredentialAccessHandle credentials,
                            std::shared_ptr<core::CoreHandleCell> cell, common::async::BlockingPool& pool) {
  // The pool is handed over by address and must outlive the host. Credentials and core cell are
  // moved in.
  auto wired = wire_git_service({.data_dir = data_dir,
                                 .executable = std::nullopt,
                                 .transport = nullptr,
                                 .credentials = std::move(credentials),
                                 .core_cell = std::move(cell),
                                 .blocking_pool = &pool,
                                 .hosting = std::nullopt,
                                 .log = {}});
  if (!wired) throw std::runtime_error(wired.error().display());
  return *wired;
}

}  // namespace brackmoor::engine::git_unit::testing
