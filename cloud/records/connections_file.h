// connections.enc: the protected envelope of one JSON array of saved
// connections. The envelope bytes come from and go to the file through the
// cloud storage's file layer; these are the steps between them and the
// records. Decrypted text lives only for the call, in wiped memory.
#pragma once

#include "cloud/errors/cloud_error.h"
#include "cloud/records/cloud_config.h"
#include "cloud/records/credential_protection.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace brackmoor::cloud {

/// The saved connections in stored order. `stored` is the file's content,
/// none when there is no file (no connections then). KeyringLocked when the
/// protection is unavailable or labelled "basic_text"; every other failure
/// (an envelope or text over 16 MiB, one that does not open, text that is
/// not an array of connections, a duplicate key, nesting past 128 levels)
/// is ConnectionsUnreadable.
std::expected<std::vector<CloudConfig>, CloudError> connections_from_envelope(
    const CredentialProtection& protection, std::optional<std::span<const std::uint8_t>> stored);

/// The saved connections of a decrypted connections text: one JSON array
/// (white space around it allowed) of connection objects, nested at most
/// 128 levels, no key named twice, read in wiped memory. One record that
/// does not read refuses the list, with the reader's text.
std::expected<std::vector<CloudConfig>, common::json::RecordError> parse_cloud_connections(std::string_view text);

/// The envelope to store for `connections`: their compact array, sealed.
/// KeyringLocked as for reading; SecureStorageFailed for a text or an
/// envelope over 16 MiB; the protection's own error when sealing fails.
std::expected<std::vector<std::uint8_t>, CloudError> connections_to_envelope(
    const CredentialProtection& protection, const std::vector<CloudConfig>& connections);

}  // namespace brackmoor::cloud
