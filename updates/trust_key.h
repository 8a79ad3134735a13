// The update trust key pinned in the installed runtime: a PEM "PUBLIC KEY"
// block holding an Ed25519 SubjectPublicKeyInfo.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>

#include "updates/update_error.h"

namespace brackmoor::updates {

/// A raw Ed25519 public key.
using Ed25519PublicKey = std::array<std::uint8_t, 32>;

/// The 32 key bytes of a PEM public-key block holding an Ed25519 key that
/// is a valid curve point of the main subgroup; otherwise
/// "invalid pinned Ed25519 SPKI key".
std::expected<Ed25519PublicKey, UpdateError> decode_update_trust_key(std::string_view pem);

}  // namespace brackmoor::updates
