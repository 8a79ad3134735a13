#include "remote/auth/token_file.h"

#include "remote/wire/json_out.h"
#include "remote/wire/readers.h"
#include "services/storage/private_storage.h"

#include <utility>

namespace brackmoor::remote {

std::expected<std::vector<SavedToken>, std::string> read_remote_tokens(const std::filesystem::path& data_dir) {
  auto text = services::read_private_file(data_dir / kTokenFileName, kTokenFileLimit);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::vector<SavedToken>{};
  return wire::read_saved_tokens(**text);
}

std::expected<void, std::string> write_remote_tokens(const std::filesystem::path& data_dir,
                                                     const std::vector<SavedToken>& tokens) {
  const std::string text = wire::write_saved_tokens(tokens);
  return services::write_private_file(data_dir / kTokenFileName, std::string_view(text));
}

std::expected<std::shared_ptr<RemoteAuthState>, std::string> load_remote_auth_state(
    const std::filesystem::path& data_dir, AuthClock clock) {
  auto tokens = read_remote_tokens(data_dir);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  auto state = std::make_shared<RemoteAuthState>(std::move(clock));
  if (std::optional<AuthFailure> refused = state->load_saved_tokens(*tokens)) {
    return std::unexpected(auth_failure_text(*refused));
  }
  return state;
}

}  // namespace brackmoor::remote
