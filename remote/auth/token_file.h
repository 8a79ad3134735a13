// remote-tokens.json in the data folder: the live bearer tokens that outlast
// a run of the server, read before it listens and written after each issue
// or revocation, both through private storage.
#pragma once

#include "remote/auth/auth_state.h"
#include "remote/wire/records.h"

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace brackmoor::remote {

inline constexpr std::string_view kTokenFileName = "remote-tokens.json";
/// The largest token file read.
inline constexpr std::uint64_t kTokenFileLimit = 512'000;

/// The saved tokens of the data folder: none when the file is missing;
/// private storage's text when it can't be read, the reader's message when
/// it does not parse.
std::expected<std::vector<SavedToken>, std::string> read_remote_tokens(const std::filesystem::path& data_dir);

/// Replaces the file with `tokens` as one compact array; private storage's
/// text when it can't be written.
std::expected<void, std::string> write_remote_tokens(const std::filesystem::path& data_dir,
                                                     const std::vector<SavedToken>& tokens);

/// A new authentication state holding the data folder's saved tokens: the
/// read's failure, or a refused load as auth_failure_text gives it.
std::expected<std::shared_ptr<RemoteAuthState>, std::string> load_remote_auth_state(
    const std::filesystem::path& data_dir, AuthClock clock = system_auth_clock());

}  // namespace brackmoor::remote
