// Saved connections as they may leave the engine: copies that carry their
// secrets only to the code that uses them, public views that never carry
// them, and provider error texts with the secrets taken out.
#pragma once

#include "cloud/errors/cloud_error.h"
#include "cloud/records/cloud_config.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <span>
#include <string_view>
#include <vector>

namespace brackmoor::cloud {

/// What stands in a provider text where a credential of the connection was.
inline constexpr std::string_view kCredentialPlaceholder = "[credential]";

/// An independent copy of every field, secrets included; each copy wipes
/// its own secrets when it goes.
CloudConfig clone_cloud_config(const CloudConfig& config);

/// The public view (cloud_connection_view) of each connection, in order.
std::vector<bj::object> cloud_connection_views(std::span<const CloudConfig> connections);
/// The array of the public views of `connections`, in order; the list and
/// its secrets go when the call ends.
bj::array cloud_connections_value(std::vector<CloudConfig> connections);

/// `error` as it may be shown for an operation on `config`. Only a
/// ResponseFailed changes: every stretch of its text that is an occurrence
/// of the connection's non-empty token or password becomes "[credential]",
/// occurrences that overlap one another (the two secrets, or one secret
/// with itself) making one stretch, so no part of a secret survives beside
/// the mark. Every other error comes back unchanged.
CloudError redact_connection_credentials(CloudError error, const CloudConfig& config);

}  // namespace brackmoor::cloud
