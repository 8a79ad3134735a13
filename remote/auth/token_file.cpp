/*
 * Moves the live tokens between the authentication state and their file. Loading runs from private
 * storage through the JSON reader into a new state, and writing goes the other way; each step's
 * failure ends the call with that step's text.
 */
#include "remote/auth/token_file.h"

#include "remote/wire/json_out.h"
#include "remote/wire/readers.h"
#include "services/storage/private_storage.h"

#include <utility>

namespace brackmoor::remote {

using common::CoreError;

common::Result<std::vector<SavedToken>> read_remote_tokens(const std::filesystem::path& data_dir) {
  auto text = services::read_private_file(data_dir / kTokenFileName, kTokenFileLimit);
  if (!text) return std::unexpected(CoreError::storage(std::move(text.error())));
  // The result has two layers: an error above, and here a read that succeeded but found no file.
  if (!*text) return std::vector<SavedToken>{};
  auto tokens = wire::read_saved_tokens(**text);
  if (!tokens) return std::unexpected(CoreError::storage(std::move(tokens.error())));
  return std::move(*tokens);
}

common::Status write_remote_tokens(const std::filesystem::path& data_dir, const std::vector<SavedToken>& tokens) {
  const std::string text = wire::write_saved_tokens(tokens);
  auto written = services::write_private_file(data_dir / kTokenFileName, std::string_view(text));
  if (!written) return std::unexpected(CoreError::storage(std::move(written.error())));
  return {};
}

common::Result<std::shared_ptr<RemoteAuthState>> load_remote_auth_state(const std::filesystem::path& data_dir,
                                                                        AuthClock clock) {
  auto tokens = read_remote_tokens(data_dir);
  // Keeps the text but changes the kind from storage to invalid.
  if (!tokens) return std::unexpected(CoreError::invalid(tokens.error().text()));
  auto state = std::make_shared<RemoteAuthState>(std::move(clock));
  // A value here means refusal; the new state is then dropped, so no caller gets a partly filled
  // one.
  if (std::optional<AuthFailure> refused = state->load_saved_tokens(*tokens)) {
    return std::unexpected(CoreError::invalid(auth_failure_text(*refused)));
  }
  return state;
}

}  // namespace brackmoor::remote
