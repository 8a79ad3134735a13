// The saved connections as the desktop works with them: their status, a
// save (a new connection or changes to one), a removal, a test, the trust
// of an SFTP host key a test observed, and the listing of a folder for the
// cloud browser. Each runs on the shared cloud storage after the
// dispatcher's guards; the writers hold the storage's connections lock.
#pragma once

#include "cloud/errors/cloud_error.h"
#include "cloud/records/cloud_config.h"
#include "common/async/cancellation_token.h"
#include "common/async/task.h"
#include "common/errors/core_error.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::cloud {

class CloudServiceContext;
class CloudStorage;

/// The longest connection name, in bytes (after trimming).
inline constexpr std::size_t kMostConnectionNameBytes = 200;
/// The longest root folder, in bytes.
inline constexpr std::size_t kMostRootBytes = 2048;
/// The sidebar shows this many connections at most.
inline constexpr std::size_t kMostSidebarConnections = 100;

/// The connection a save makes of `arguments` and the saved `connections`:
/// the existing one with the argument "id" updated, else a new one under a
/// new id. Secrets missing from the arguments are kept, host and user name
/// are not; a changed host or port forgets the trusted fingerprint.
std::expected<CloudConfig, CloudError> merge_saved_connection(const bj::object& arguments,
                                                              std::span<const CloudConfig> connections);

/// The sidebar's summary: the public views of the first 100 connections.
bj::array cloud_provider_summary(std::span<const CloudConfig> connections);
/// An array of at most 100 objects, none holding "password", "token" or
/// "encryptedKey".
bool valid_cloud_provider_summary(const bj::array& summary);

/// The saved connection `id` (a copy), the first of that id in saved
/// order: AppLocked while locked, ConnectionMissing when none.
common::async::Task<std::expected<CloudConfig, CloudError>> find_cloud_connection(CloudStorage& storage,
                                                                                  std::string_view id);

/// {"providers", "credentialStorageAvailable", "connectionsUnavailable"};
/// unreadable connections are flags, never a failure.
common::async::Task<common::Result<bj::value>> cloud_connection_status(CloudStorage& storage);
/// Saves one connection, then the sidebar's summary; the front-end state.
common::async::Task<common::Result<bj::value>> save_cloud_connection(CloudStorage& storage,
                                                                     CloudServiceContext& context,
                                                                     const bj::object& arguments);
/// Removes the connections of that id, then the sidebar's summary; the
/// front-end state.
common::async::Task<common::Result<bj::value>> remove_cloud_connection(CloudStorage& storage,
                                                                       CloudServiceContext& context, std::string id);
/// {"ok": true}, or {"ok": false, "needsTrust": true, "fingerprint"} for an
/// SFTP host key that is not trusted (then kept for a trust).
common::async::Task<common::Result<bj::value>> test_cloud_connection(CloudStorage& storage,
                                                                     CloudServiceContext& context, std::string id,
                                                                     common::async::CancellationToken cancel);
/// Pins the fingerprint a test of the connection observed within 300 s.
common::async::Task<common::Result<bj::value>> trust_cloud_host_key(CloudStorage& storage, std::string id,
                                                                    std::string fingerprint);
/// {"folder", "entries"}: the root or a folder a listing showed.
common::async::Task<common::Result<bj::value>> list_cloud_folder(CloudStorage& storage, CloudServiceContext& context,
                                                                 std::string id, std::optional<std::string> folder,
                                                                 common::async::CancellationToken cancel);

}  // namespace brackmoor::cloud
