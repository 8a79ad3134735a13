/*
 * Carries out requests on the saved connections: status, save, removal, test, host key trust and
 * folder listing. Requests load the list from the storage's store, and those that change it write
 * the whole list back under connections_lock. Because the app can be locked during a wait, the
 * lock state is asked again before a change is written or a driver's answer is used. Tests and
 * listings run a driver and feed the caches, which decide what folder may be opened and what host
 * key may be trusted. A save or removal empties the caches, then passes a summary to the engine.
 */
#include "cloud/lifecycle/connection_handlers.h"

#include "cloud/lifecycle/cloud_service_context.h"
#include "cloud/lifecycle/cloud_storage.h"
#include "cloud/records/cloud_kind.h"
#include "cloud/records/content_checks.h"
#include "cloud/store/cloud_store.h"
#include "cloud/store/connection_arguments.h"
#include "cloud/store/connection_checks.h"
#include "cloud/store/connection_views.h"
#include "common/async/run_until_cancelled.h"
#include "common/crypto/crypto.h"
#include "common/text/ids.h"
#include "common/text/text.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace brackmoor::cloud {

using common::CoreError;
using common::Result;
using common::async::CancellationToken;
using common::async::Task;

namespace {

constexpr const char* kSummaryInvalidText = "Invalid cloud provider summary.";
constexpr const char* kCoreMissingText = "The application core is not available.";
constexpr const char* kSummaryUnsavedText = "Cloud connection saved, but the sidebar summary could not be saved: ";

std::unexpected<CoreError> handlers_refusal(const CloudError& error) {
  return std::unexpected(cloud_error_text(error));
}

// A root of at most 2,048 bytes, without NUL or line breaks, with no ".."
// between its slashes.
bool handlers_root_acceptable(std::string_view root) {
  // The loop compares whole segments: "a/../b" gives "a", then "..", and is refused, while
  // "a..b/c" passes because ".." is only part of a segment there. The last segment has no slash
  // after it and is compared before the loop ends.
  if (!is_bounded_line_text(root, kMostRootBytes)) return false;
  while (true) {
    const auto slash = root.find('/');
    if (root.substr(0, slash) == "..") return false;
    if (slash == std::string_view::npos) return true;
    root.remove_prefix(slash + 1);
  }
}

const CloudConfig* handlers_saved_with_id(std::span<const CloudConfig> connections, std::string_view id) {
  if (id.empty()) return nullptr;
  const auto found = std::ranges::find(connections, id, &CloudConfig::id);
  return found == connections.end() ? nullptr : &*found;
}

std::expected<void, CloudError> handlers_unlocked(CloudStorage& storage) {
  if (!storage.unlocked()) return std::unexpected(CloudErrorKind::AppLocked);
  return {};
}

// The summary after a change of the saved connections, and the state. The
// connections file is written already: a summary that is not stored says
// so.
Task<Result<bj::value>> handlers_store_summary(CloudServiceContext& context, bj::array summary) {
  const auto& engine = context.engine();
  // The hooks used below are tested before the summary is stored, so a partly set up engine gets a
  // refusal instead of half the work.
  if (!engine.core_available || !engine.core_available() || !engine.save_provider_summary || !engine.front_end_state) {
    co_return std::unexpected(CoreError::invalid(kCoreMissingText));
  }
  if (!valid_cloud_provider_summary(summary)) co_return std::unexpected(CoreError::invalid(kSummaryInvalidText));
  auto stored = co_await engine.save_provider_summary(std::move(summary));
  if (!stored) co_return std::unexpected(CoreError::storage(std::string(kSummaryUnsavedText) + stored.error().text()));
  co_return co_await engine.front_end_state();
}

// What a failed test or listing answers: a host key to trust is kept for
// a trust; a provider's text loses the connection's secrets.
CoreError handlers_driver_failure(CloudStorage& storage, const CloudConfig& connection, CloudError error) {
  if (error.kind() == CloudErrorKind::HostKeyNeedsTrust) {
    // For this kind of error the text is the observed fingerprint itself, so it is kept as it is,
    // with the time from which its life is counted.
    storage.caches().observe_host_key(HostKeyObservation{
        .connection_id = connection.id, .fingerprint = error.text(), .at = std::chrono::steady_clock::now()});
    return cloud_error_text(error);
  }
  return cloud_error_text(redact_connection_credentials(std::move(error), connection));
}

// The saved connection the arguments make, in its place or at the end.
std::expected<void, CloudError> handlers_merge_into(const bj::object& arguments,
                                                    std::vector<CloudConfig>& connections) {
  auto made = merge_saved_connection(arguments, connections);
  if (!made) return std::unexpected(std::move(made.error()));
  // The merge keeps the id of the connection it changed and makes a fresh one otherwise, so a
  // match here means an edit and no match a new connection.
  const auto same = std::ranges::find(connections, made->id, &CloudConfig::id);
  if (same != connections.end()) {
    *same = std::move(*made);
  } else {
    connections.push_back(std::move(*made));
  }
  return {};
}

// Changes the saved connections under the connections lock, the lock
// state checked after taking it and again before the write; the caches go
// once the file is written. The sidebar's summary of the new list.
template <class Change>
Task<std::expected<bj::array, CloudError>> handlers_rewrite(CloudStorage& storage, Change change) {
  if (auto open = handlers_unlocked(storage); !open) co_return std::unexpected(std::move(open.error()));
  const common::async::Permit held = co_await storage.connections_lock.acquire();
  if (auto open = handlers_unlocked(storage); !open) co_return std::unexpected(std::move(open.error()));
  // Loaded only now that the permit is held: with a list read earlier, the save below would undo
  // what the previous writer stored.
  auto connections = co_await load_cloud_connections(storage.connections());
  if (!connections) co_return std::unexpected(std::move(connections.error()));
  if (auto changed = change(*connections); !changed) co_return std::unexpected(std::move(changed.error()));
  if (auto open = handlers_unlocked(storage); !open) co_return std::unexpected(std::move(open.error()));
  bj::array summary = cloud_provider_summary(*connections);
  auto saved = co_await save_cloud_connections(storage.connections(), std::move(*connections));
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  // The entries of all connections go, not only those of the changed one, along with the pending
  // host key and delete plans, since they may have been seen through a host or root that no longer
  // applies.
  storage.caches().reset();
  co_return summary;
}

}  // namespace

// Builds a complete connection from the arguments and fills gaps from the saved one with the same
// id. With a saved root "/a" and port 2222, arguments that give the id, a host and port "0" lead
// to root "/a", port 2222 and the given host, which are then validated together. The list itself
// is not changed; handlers_merge_into puts the result in place.
std::expected<CloudConfig, CloudError> merge_saved_connection(const bj::object& arguments,
                                                              std::span<const CloudConfig> connections) {
  const bj::object& args = arguments;
  // An id that matches nothing is treated like no id: the connection is new and gets a fresh id
  // below, not the one that was sent.
  const CloudConfig* existing = handlers_saved_with_id(connections, json_field_text(args, "id").value_or(""));

  std::optional<CloudKind> kind;
  // The saved type stands in only when the argument is missing; a type text that does not parse is
  // refused even for a saved connection.
  if (auto type = json_field_text(args, "type")) {
    kind = parse_cloud_kind(*type);
  } else if (existing) {
    kind = existing->type;
  }
  if (!kind) return std::unexpected(CloudErrorKind::ConnectionNameRequired);
  // The kind of a saved connection is fixed, since its saved token and password could otherwise be
  // carried over to another provider.
  if (existing && existing->type != *kind) return std::unexpected(CloudErrorKind::ProviderMismatch);

  CloudConfig made;
  made.type = *kind;
  const std::string name = json_field_text(args, "name").value_or(existing ? existing->name : std::string());
  made.name = std::string(common::text::trim(name));
  if (made.name.empty() || !is_bounded_line_text(made.name, kMostConnectionNameBytes)) {
    return std::unexpected(CloudErrorKind::ConnectionNameRequired);
  }

  auto token = read_credential_argument(args, "token",
                                        existing ? std::optional<std::string_view>(existing->token) : std::nullopt);
  if (!token) return std::unexpected(std::move(token.error()));
  // Swapped, then wiped: no byte of a secret stays behind in a moved-from text.
  made.token.swap(*token);
  common::crypto::wipe_string(*token);
  auto password = read_credential_argument(
      args, "password", existing ? std::optional<std::string_view>(existing->password) : std::nullopt);
  if (!password) return std::unexpected(std::move(password.error()));
  made.password.swap(*password);
  common::crypto::wipe_string(*password);

  if (auto root = json_field_text(args, "root")) {
    made.root = std::move(*root);
  } else {
    made.root = existing ? existing->root : std::string(default_cloud_root(*kind));
  }
  if (!handlers_root_acceptable(made.root)) return std::unexpected(CloudErrorKind::InvalidRootFolder);

  // Host and username have no fallback to the saved connection: left out, they become empty, and a
  // changed host also costs the connection its pinned fingerprint below.
  made.host = json_field_text(args, "host").value_or("");
  made.username = json_field_text(args, "username").value_or("");
  const auto port_text = json_field_text(args, "port");
  const std::optional<std::uint16_t> port = port_text ? parse_port_text(*port_text) : std::nullopt;
  // Text that is no port and port 0 are treated alike: the saved port stands in, or the kind's
  // default when there is none or it is 0.
  if (port && *port != 0) {
    made.port = *port;
  } else {
    made.port = existing && existing->port != 0 ? existing->port : default_cloud_port(*kind);
  }
  const bj::value* secure = arguments.if_contains("secure");
  if (secure && secure->is_bool()) {
    made.secure = secure->get_bool();
  } else {
    made.secure = existing ? existing->secure : true;
  }
  // A host key is trusted for the host and port it was seen on only.
  if (existing && existing->host == made.host && existing->port == made.port) made.fingerprint = existing->fingerprint;
  made.id = existing ? existing->id : common::text::new_uuid_v4();

  if (auto valid = validate_cloud_connection(made); !valid) return std::unexpected(std::move(valid.error()));
  return made;
}

bj::array cloud_provider_summary(std::span<const CloudConfig> connections) {
  bj::array summary;
  // More connections can be saved than the sidebar shows; the surplus is left out here, as
  // valid_cloud_provider_summary refuses a longer list.
  const std::size_t shown = std::min(connections.size(), kMostSidebarConnections);
  summary.reserve(shown);
  for (const CloudConfig& connection : connections.first(shown))
    summary.emplace_back(cloud_connection_view(connection));
  return summary;
}

bool valid_cloud_provider_summary(const bj::array& summary) {
  if (summary.size() > kMostSidebarConnections) return false;
  return std::ranges::all_of(summary, [](const bj::value& view) {
    if (!view.is_object()) return false;
    const bj::object& members = view.get_object();
    return !members.contains("password") && !members.contains("token") && !members.contains("encryptedKey");
  });
}

Task<std::expected<CloudConfig, CloudError>> find_cloud_connection(CloudStorage& storage, std::string_view id) {
  if (auto open = handlers_unlocked(storage); !open) co_return std::unexpected(std::move(open.error()));
  auto connections = co_await load_cloud_connections(storage.connections());
  if (!connections) co_return std::unexpected(std::move(connections.error()));
  const auto found = std::ranges::find(*connections, id, &CloudConfig::id);
  if (found == connections->end()) co_return std::unexpected(CloudErrorKind::ConnectionMissing);
  co_return clone_cloud_config(*found);
}

Task<Result<bj::value>> cloud_connection_status(CloudStorage& storage) {
  bj::object status;
  status["providers"] = bj::array();
  status["credentialStorageAvailable"] = false;
  status["connectionsUnavailable"] = nullptr;
  if (!storage.unlocked()) co_return bj::value(std::move(status));
  auto connections = co_await load_cloud_connections(storage.connections());
  if (connections) {
    status["providers"] = cloud_connections_value(std::move(*connections));
    status["credentialStorageAvailable"] = true;
  } else if (connections.error().kind() != CloudErrorKind::KeyringLocked) {
    // A locked keyring keeps the defaults and so reads as storage that is not available. Any other
    // failure means the storage is there but the saved connections could not be loaded, which
    // connectionsUnavailable tells apart.
    status["credentialStorageAvailable"] = true;
    status["connectionsUnavailable"] = true;
  }
  co_return bj::value(std::move(status));
}

// The arguments are held by reference across the waits, so the caller must keep the object alive
// until the task is done; the removal below owns its id instead.
Task<Result<bj::value>> save_cloud_connection(CloudStorage& storage, CloudServiceContext& context,
                                              const bj::object& arguments) {
  auto summary = co_await handlers_rewrite(storage, [&arguments](std::vector<CloudConfig>& connections) {
    return handlers_merge_into(arguments, connections);
  });
  if (!summary) co_return handlers_refusal(summary.error());
  co_return co_await handlers_store_summary(context, std::move(*summary));
}

Task<Result<bj::value>> remove_cloud_connection(CloudStorage& storage, CloudServiceContext& context, std::string id) {
  auto summary = co_await handlers_rewrite(storage, [&id](std::vector<CloudConfig>& connections) {
    // An unknown id erases nothing and is no error: the list is written back as it was, so
    // removing the same id twice is accepted.
    std::erase_if(connections, [&id](const CloudConfig& connection) { return connection.id == id; });
    return std::expected<void, CloudError>{};
  });
  if (!summary) co_return handlers_refusal(summary.error());
  co_return co_await handlers_store_summary(context, std::move(*summary));
}

Task<Result<bj::value>> test_cloud_connection(CloudStorage& storage, CloudServiceContext& context, std::string id,
                                              CancellationToken cancel) {
  if (auto open = handlers_unlocked(storage); !open) co_return handlers_refusal(open.error());
  if (cancel.is_cancelled()) co_return handlers_refusal(CloudErrorKind::Cancelled);
  auto connection = co_await find_cloud_connection(storage, id);
  if (!connection) co_return handlers_refusal(connection.error());
  auto driver = context.drivers().create_driver(clone_cloud_config(*connection));
  if (!driver) co_return handlers_refusal(driver.error());
  auto testing = (*driver)->test_connection(cancel);
  auto tested = co_await common::async::run_until_cancelled(cancel, std::move(testing));
  if (!tested) co_return handlers_refusal(CloudErrorKind::Cancelled);
  // Comes before the driver's answer is looked at: if the app was locked meanwhile, no result goes
  // out and no host key is recorded.
  if (auto open = handlers_unlocked(storage); !open) co_return handlers_refusal(open.error());
  if (!*tested && tested->error().kind() == CloudErrorKind::HostKeyNeedsTrust) {
    // Copied out first, because the error is moved from in the next call. That call is made for
    // its side effect, the pending observation; the error it returns is dropped, since a key that
    // needs trust is an answer here, not a failure.
    const std::string observed = tested->error().text();
    (void)handlers_driver_failure(storage, *connection, std::move(tested->error()));
    co_return bj::value(bj::object{{"ok", false}, {"needsTrust", true}, {"fingerprint", observed}});
  }
  if (!*tested) co_return std::unexpected(handlers_driver_failure(storage, *connection, std::move(tested->error())));
  co_return bj::value(bj::object{{"ok", true}});
}

// Pins a fingerprint without contacting the host: it must equal the one a recent test or listing
// observed. The permit is held from before the load until after the write, as in handlers_rewrite,
// so no other writer's change is lost.
Task<Result<bj::value>> trust_cloud_host_key(CloudStorage& storage, std::string id, std::string fingerprint) {
  if (auto open = handlers_unlocked(storage); !open) co_return handlers_refusal(open.error());
  const common::async::Permit held = co_await storage.connections_lock.acquire();
  if (auto open = handlers_unlocked(storage); !open) co_return handlers_refusal(open.error());
  const auto observation = storage.caches().pending_host_key();
  if (!observation || !host_key_trustable(*observation, id, fingerprint, std::chrono::steady_clock::now())) {
    co_return handlers_refusal(CloudErrorKind::RetestBeforeTrust);
  }
  auto connections = co_await load_cloud_connections(storage.connections());
  if (!connections) co_return handlers_refusal(connections.error());
  const auto found = std::ranges::find(*connections, id, &CloudConfig::id);
  if (found == connections->end()) co_return handlers_refusal(CloudErrorKind::ConnectionMissing);
  // Only the fingerprint changes, and the caches are not reset as after a save, so folders already
  // shown can still be opened.
  found->fingerprint = std::move(fingerprint);
  if (auto open = handlers_unlocked(storage); !open) co_return handlers_refusal(open.error());
  auto saved = co_await save_cloud_connections(storage.connections(), std::move(*connections));
  if (!saved) co_return handlers_refusal(saved.error());
  // Done after the write, so a failed save leaves the observation pending and the trust can be
  // tried again while it is recent enough.
  storage.caches().settle_host_key(*observation);
  co_return bj::value(bj::object{{"ok", true}});
}

Task<Result<bj::value>> list_cloud_folder(CloudStorage& storage, CloudServiceContext& context, std::string id,
                                          std::optional<std::string> folder, CancellationToken cancel) {
  if (auto open = handlers_unlocked(storage); !open) co_return handlers_refusal(open.error());
  auto connection = co_await find_cloud_connection(storage, id);
  if (!connection) co_return handlers_refusal(connection.error());
  const std::string root = effective_root(*connection);
  std::string listed = folder ? std::move(*folder) : root;
  // The root needs no earlier listing. Another folder must have been shown under this very
  // connection id, so a path taken from a different connection stops before a driver is made.
  if (listed != root && !storage.caches().folder_openable(id, listed)) {
    co_return handlers_refusal(CloudErrorKind::FolderFromOtherConnection);
  }
  if (auto open = handlers_unlocked(storage); !open) co_return handlers_refusal(open.error());
  if (cancel.is_cancelled()) co_return handlers_refusal(CloudErrorKind::Cancelled);

  // Loaded a second time, so a connection removed meanwhile stops here and the driver gets the
  // fields as they are saved now.
  connection = co_await find_cloud_connection(storage, id);
  if (!connection) co_return handlers_refusal(connection.error());
  auto driver = context.drivers().create_driver(clone_cloud_config(*connection));
  if (!driver) co_return handlers_refusal(driver.error());
  auto listing = (*driver)->list_entries(listed, cancel);
  auto entries = co_await common::async::run_until_cancelled(cancel, std::move(listing));
  if (!entries) co_return handlers_refusal(CloudErrorKind::Cancelled);
  if (auto open = handlers_unlocked(storage); !open) co_return handlers_refusal(open.error());
  if (!*entries) co_return std::unexpected(handlers_driver_failure(storage, *connection, std::move(entries->error())));

  // Each entry names the folder it was listed in as the browser has it.
  for (CloudEntry& entry : **entries) entry.parent = listed;
  // The answer is built from what the caches kept, so the browser is not given an entry that was
  // left out of them.
  const std::vector<CloudEntry> kept = storage.caches().record_listing(id, listed, std::move(**entries));
  bj::array shown;
  shown.reserve(kept.size());
  for (const CloudEntry& entry : kept) shown.emplace_back(cloud_entry_to_json(entry));
  co_return bj::value(bj::object{{"folder", std::move(listed)}, {"entries", std::move(shown)}});
}

}  // namespace brackmoor::cloud
