// remote-tokens.json in the data folder: the live bearer tokens that outlast
// a run of the server, read before it listens and written after each issue
// or revocation, both through private storage.
#pragma once

#include "common/errors/core_error.h"
#include "remote/auth/auth_state.h"
#include "remote/wire/records.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace brackmoor::remote {

inline constexpr std::string_view kTokenFileName = "remote-tokens.json";
/// The largest token file read.
inline constexpr std::uint64_t kTokenFileLimit = 512'000;

/// The saved tokens of the data folder: none when the file is missing; a
/// storage error with private storage's text when it can't be read, or with
/// the reader's message when it does not parse.
common::Result<std::vector<SavedToken>> read_remote_tokens(const std::filesystem::path& data_dir);

/// Replaces the file with `tokens` as one compact array; a storage error with
/// private storage's text when it can't be written.
common::Status write_remote_tokens(const std::filesystem::path& data_dir, const std::vector<SavedToken>& tokens);

/// A new authentication state holding the data folder's saved tokens; an
/// invalid error with the read's text, or with a refused load's as
/// auth_failure_text gives it.
common::Result<std::shared_ptr<RemoteAuthState>> load_remote_auth_state(const std::filesystem::path& data_dir,
                                                                        AuthClock clock = system_auth_clock());

}  // namespace brackmoor::remote
