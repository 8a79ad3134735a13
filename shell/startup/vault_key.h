// The vault key in the Secret Service: read, or created on first use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::shell {

/// The key's service attribute.
inline constexpr std::string_view kVaultKeyService = "Brackmoor Live";
/// The key's account attribute.
inline constexpr std::string_view kVaultKeyAccount = "mrqfbi-dsegg-r9";

/// The stored key text, unchanged; when there is none, 32 random bytes as
/// 44 Base64 characters stored in the default collection. None when the
/// store cannot be reached, the stored secret is not UTF-8 text (it stays
/// as it is) or the new key cannot be stored. The caller wipes the text.
std::optional<std::string> read_vault_key();

}  // namespace brackmoor::shell
