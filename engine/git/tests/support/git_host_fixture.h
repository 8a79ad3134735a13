// The engine's Git host over a test's core: a credential keeper with or
// without a master key and an access check the test controls.
#pragma once

#include "engine/git/git_host.h"

#include <filesystem>
#include <functional>

namespace brackmoor::engine::git_unit::testing {

/// A keeper with a fixed master key (or none) and no legacy key.
services::CredentialAccessHandle test_credentials(bool with_key, std::function<bool()> allowed);

/// The host as the start wires it, with the program searched for.
GitHostHandle test_git_host(const std::filesystem::path& data_dir, services::CredentialAccessHandle credentials,
                            std::shared_ptr<core::CoreHandleCell> cell, common::async::BlockingPool& pool);

}  // namespace brackmoor::engine::git_unit::testing
