/*
 * Keeps account allowance readings fresh and hands them out, through a limits service and an
 * OpenRouter credits service linked to it. Opening the unit only wires host methods, the usage
 * role's callbacks and the lifecycle hooks around one shared, still empty cell; the started hook
 * builds the services and puts them there. Until then every path through the cell finds null and
 * answers with an empty value or does nothing. Both services ask the same gate before they may
 * work. A changed reading goes out as a window event and then starts an allowance pass in the
 * core. Lock and shutdown abort the refresh, and an unlock ensures it again.
 */
#include "engine/account_limits/account_limits_unit.h"

#include "app-core/core/app_core.h"
#include "app-core/core/page_events.h"
#include "app-core/core/readers.h"
#include "common/async/guarded.h"
#include "common/url/openrouter_base.h"
#include "engine/app_lock/app_lock_unit.h"
#include "engine/credentials/credential_unit.h"
#include "engine/link/window_events.h"
#include "engine/record_stores/record_store_unit.h"
#include "engine/unit/unit_spec.h"
#include "providers/accounts/limits_service.h"
#include "providers/accounts/native_account_limits.h"
#include "services/credentials/credential_access.h"
#include "services/lock/app_lock.h"

#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>

#include <chrono>
#include <utility>

namespace brackmoor::engine::account_limits_unit {

namespace bj = boost::json;

// Shared by the handlers, the hooks and the usage role's callbacks, which are all made before the
// service exists. Each of them looks the service up when it runs, so none needs wiring again after
// the start.
class AccountServicesCell {
 public:
  void set(std::shared_ptr<providers::AccountLimitsService> service) {
    // The first service stays: a later call finds the cell filled and leaves it alone, so pointers
    // already handed out and the cell keep meaning the same service.
    auto held = service_.lock();
    if (!*held) *held = std::move(service);
  }
  // The pointer is copied out and the guard released at once, so a caller can keep the service
  // over a co_await without holding the cell. It is null before set has run.
  std::shared_ptr<providers::AccountLimitsService> get() const { return *service_.lock(); }

 private:
  mutable common::async::Guarded<std::shared_ptr<providers::AccountLimitsService>> service_;
};

namespace {

std::int64_t since_epoch_ms(std::chrono::system_clock::time_point at) {
  // The cast cuts off the fraction: 1,234,567 microseconds after the epoch become 1234
  // milliseconds.
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

providers::AccountConnection connection_of(const core::Provider& provider) {
  // The values go in by position. Their order has to follow AccountConnection's, since two swapped
  // texts would still compile.
  return providers::AccountConnection{provider.id,       provider.name, provider.kind,    provider.protocol,
                                      provider.mode,     provider.url,  provider.command, provider.extra};
}

/// What the gate and the services are made of, from the shared parts.
struct AccountParts {
  // Asked anew at each use, because the application core may not be there yet when the services
  // are made.
  std::shared_ptr<core::CoreHandleCell> core_cell;
  std::shared_ptr<services::PrivacyLock> privacy_lock;
  services::CredentialAccessHandle credentials;
  // Points at the atomic inside the BootFlag and keeps that whole holder alive.
  std::shared_ptr<std::atomic<bool>> boot_flag;
  // Copied once from second_start; when it is false the gate stays shut for the whole session,
  // whatever the boot flag and the lock say.
  bool enabled = false;
  DesktopLinkPtr link;
  // Borrowed, not owned: the pool has to outlive the use the HTTP client makes of it.
  common::async::BlockingPool* blocking_pool = nullptr;
  std::shared_ptr<credentials_unit::CredentialChanges> credential_changes;
};

// The returned function reads the provider list at each call, so providers added or changed later
// are seen without building the services again. Without a core it gives an empty list.
providers::ConnectionsSource connections_source(std::shared_ptr<core::CoreHandleCell> cell) {
  return [cell = std::move(cell)] {
    std::vector<providers::AccountConnection> connections;
    // The local keeps the core alive until the loop over its providers is done.
    auto core = cell->application_core();
    if (!core) return connections;
    for (const core::Provider& provider : core::providers_snapshot(**core)) {
      connections.push_back(connection_of(provider));
    }
    return connections;
  };
}

// Gives the credits service three narrow questions instead of the credential store: is there a
// key, which revision is it, and what is its text. The first two answer at once, the last is a
// coroutine. Its closure holds the access handle, so the function object has to outlive a reveal
// that is still running.
providers::CreditCredentials credit_credentials(services::CredentialAccessHandle access) {
  providers::CreditCredentials credentials;
  credentials.has_credential = [access](std::string_view owner, const std::optional<std::string>& stored) {
    return services::has_credential(*access, services::CredentialRecord{std::string(owner), stored});
  };
  credentials.revision = [access](std::string_view owner) { return services::credential_revision(*access, owner); };
  credentials.reveal = [access](std::string owner,
                                std::optional<std::string> stored) -> Task<std::optional<std::string>> {
    // Named first: g++ 12 destroys a brace-initialised temporary of a co_await twice.
    services::CredentialRecord record{std::move(owner), std::move(stored)};
    auto secret = co_await services::reveal_credential(*access, record);
    // Whatever left the secret empty, the credits service only sees that there is no key to use.
    if (!secret) co_return std::nullopt;
    co_return std::move(*secret);
  };
  return credentials;
}

/// Runs one allowance pass on a task of the core's own.
void start_allowance_pass(std::shared_ptr<core::AppCore> core) {
  if (!core->work.allowance) return;
  // The reference is taken before the pointer is moved. Written as one call with *core and
  // std::move(core) among the arguments, the move could come first and leave a null pointer to
  // dereference.
  core::AppCore& target = *core;
  // The core goes in as a parameter, not as a capture: a parameter lives in the coroutine's frame,
  // while a capture would vanish with this temporary lambda at the first suspension.
  core::spawn_core_task(target, [](std::shared_ptr<core::AppCore> core) -> Task<void> {
    (void)co_await core->work.allowance->start_allowance_waits(core);
  }(std::move(core)));
}

/// Builds and links the two services on the run time that starts them.
std::shared_ptr<providers::AccountLimitsService> build_services(const AccountParts& parts,
                                                                boost::asio::any_io_executor executor) {
  // Open only in a session that runs the allowance waits, from "boot-ready"
  // until shutdown, and while the app is unlocked.
  providers::AccountGate gate = [enabled = parts.enabled, boot = parts.boot_flag, lock = parts.privacy_lock] {
    // Worked out at each call. The flag and the lock are shared, so the answer follows them:
    // enabled and booted but locked gives false, and the next call after an unlock gives true.
    return enabled && boot->load() && !services::is_app_locked(*lock);
  };
  // The wall clock suits times that are shown or stored, but it jumps when the system time is set.
  providers::MillisecondClock wall = [] { return since_epoch_ms(std::chrono::system_clock::now()); };
  providers::MillisecondClock monotonic = [] {
    // The steady clock never runs backwards, so it suits waits and intervals; its value has no
    // meaning as a date.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  EventHooks hooks{.is_app_locked = [lock = parts.privacy_lock] { return services::is_app_locked(*lock); },
                   .forward_questions_to_pets = {}};
  auto emitter = std::make_shared<WindowEventEmitter>(parts.link, std::move(hooks));
  // The changed callback is left empty here and filled in just below; it has to be in place before
  // the service is started with these parts.
  providers::AccountLimitsParts limits{.providers = connections_source(parts.core_cell),
                                       .gate = gate,
                                       .changed = {},
                                       .prober = providers::read_native_account_limits,
                                       .executor = executor,
                                       .wall_ms = wall,
                                       .monotonic_ms = monotonic};
  limits.changed = [emitter, cell = parts.core_cell](bj::array snapshot) {
    bj::object event;
    event["type"] = core::page_event("account-limits");
    event["limits"] = std::move(snapshot);
    // The windows hear of the readings first. The pass then runs on a task of its own, so this
    // callback returns without waiting for it.
    emitter->emit(std::move(event));
    // New readings may pause or release a chat.
    if (auto core = cell->application_core()) start_allowance_pass(std::move(*core));
  };
  auto service = providers::start_account_limits_service(std::move(limits));

  common::http::ClientOptions options;
  options.trust_store_reader = parts.blocking_pool;
  // When no client can be built, the credits are left out and the limits service is returned by
  // itself; the start does not fail for it.
  if (auto client = providers::build_http_client(options)) {
    providers::OpenRouterCreditsParts credits{
        .providers = connections_source(parts.core_cell),
        .gate = gate,
        .credentials = credit_credentials(parts.credentials),
        .fetcher = providers::http_credit_fetcher(std::move(*client), std::string(common::url::openrouter_api_base())),
        .official_base = std::string(common::url::openrouter_api_base()),
        .executor = executor,
        .wall_ms = wall,
        .monotonic_ms = monotonic};
    // Linked before the service is returned, and so before it reaches the cell: nobody can fetch
    // it from there with the credits still missing.
    providers::link_credits_service(service, providers::start_openrouter_credits(std::move(credits)));
  }
  return service;
}

core::HostActionOutcome reply(bj::value value) { return core::HostActionOutcome{std::move(value), {}}; }

Task<Result<core::HostActionOutcome>> snapshot_action(std::shared_ptr<AccountServicesCell> cell) {
  // Answers from what the service holds now and asks for no refresh. Before the start that is an
  // empty array, not an error.
  auto service = cell->get();
  co_return reply(service ? bj::value(providers::account_limits_snapshot(*service)) : bj::value(bj::array()));
}

// Serves two host methods. With answer_true false it answers with the readings, with true only
// with the value true; before the start these are an empty array and true, so each caller gets the
// kind of value it expects.
Task<Result<core::HostActionOutcome>> refresh_action(std::shared_ptr<AccountServicesCell> cell,
                                                     std::shared_ptr<core::CoreHandleCell> core_cell,
                                                     bool answer_true) {
  auto service = cell->get();
  if (!service) co_return reply(answer_true ? bj::value(true) : bj::value(bj::array()));
  bj::array snapshot = co_await providers::refresh_all_account_limits(std::move(service), true);
  // This caller gets its answer as soon as the refresh is done; the pass awaited below is skipped
  // for it.
  if (answer_true) co_return reply(true);
  // The fresh readings are acted on before the answer.
  if (auto core = core_cell->application_core(); core && (*core)->work.allowance) {
    (void)co_await (*core)->work.allowance->start_allowance_waits(*core);
  }
  co_return reply(std::move(snapshot));
}

// The order matters: the cell is filled first, since both the credential listener and the first
// refresh take the service from it. The parts come by value because the coroutine may still run
// after its caller's copy is gone.
Task<Status> start_services(AccountParts parts, std::shared_ptr<AccountServicesCell> cell) {
  cell->set(build_services(parts, co_await boost::asio::this_coro::executor));
  // A changed key is checked half a second later, once its neighbours settled.
  parts.credential_changes->listen([cell] {
    // Looked up when a key changes, so the listener holds the cell and not the service itself.
    if (auto service = cell->get()) providers::request_credits_refresh(*service);
  });
  // In an app that starts locked nothing is refreshed yet; the unlock hook ensures it later.
  if (!services::is_app_locked(*parts.privacy_lock)) providers::ensure_account_limits_refresh(cell->get());
  co_return Status{};
}

// Ends only the refresh. The service stays in the cell, so its last readings can still be asked
// for and an unlock can start the refresh again.
Task<void> stop_services(std::shared_ptr<AccountServicesCell> cell) {
  if (auto service = cell->get()) providers::abort_account_limits_refresh(*service);
  co_return;
}

Task<Status> lock_services(std::shared_ptr<AccountServicesCell> cell) {
  // Locking stops the same work as shutdown; only the hook's return type differs, and this step
  // reports no failure.
  co_await stop_services(std::move(cell));
  co_return Status{};
}

Task<void> unlocked(std::shared_ptr<AccountServicesCell> cell, bool now_unlocked) {
  // Unlock hooks also run when an accepted unlock leaves the app locked; now_unlocked is false
  // then and nothing starts.
  if (auto service = cell->get(); service && now_unlocked) providers::ensure_account_limits_refresh(service);
  co_return;
}

Task<void> refresh_one(std::shared_ptr<AccountServicesCell> cell, std::string provider_id) {
  auto service = cell->get();
  // Before the start the request is simply dropped; the caller is not told.
  if (!service) co_return;
  co_await providers::refresh_account_limits_for_provider(std::move(service), std::move(provider_id));
}

}  // namespace

std::optional<bj::value> provider_limits_json(providers::AccountLimitsService& service, std::string_view provider_id) {
  auto limits = providers::account_limits_for_provider(service, provider_id);
  // No reading at all is nullopt, which differs from a reading that failed: that one is returned
  // with its "error" filled in.
  if (!limits) return std::nullopt;
  bj::array windows;
  for (const providers::ReadWindow& window : limits->windows) {
    bj::object entry;
    entry["id"] = window.id;
    entry["remaining"] = window.remaining;
    entry["minutes"] = window.minutes;
    // A missing time is written as null instead of being left out, so every entry has the same
    // five keys.
    entry["resetsAt"] = window.resets_at ? bj::value(*window.resets_at) : bj::value(nullptr);
    entry["scope"] = window.scope;
    windows.emplace_back(std::move(entry));
  }
  bj::object reading;
  reading["provider"] = limits->provider;
  reading["protocol"] = limits->protocol;
  reading["windows"] = std::move(windows);
  reading["identity"] = limits->identity ? bj::value(*limits->identity) : bj::value(nullptr);
  reading["error"] = limits->error ? bj::value(*limits->error) : bj::value(nullptr);
  reading["checkedAt"] = limits->checked_at;
  return bj::value(std::move(reading));
}

// Collects its four needs before it builds or binds anything, so a missing one returns its error
// with nothing half set up. The closures made below copy what they use out of the context and
// never refer to the context itself.
Task<Result<core::Unit>> open_account_limits_unit(const UnitContext& context) {
  auto facts = context.need<StartFacts>();
  if (!facts) co_return std::unexpected(std::move(facts.error()));
  auto reach = context.need<record_stores_unit::AccountLimitsReach>();
  if (!reach) co_return std::unexpected(std::move(reach.error()));
  auto changes = context.need<credentials_unit::CredentialChanges>();
  if (!changes) co_return std::unexpected(std::move(changes.error()));
  auto boot = context.need<app_lock_unit::BootFlag>();
  if (!boot) co_return std::unexpected(std::move(boot.error()));
  AccountParts parts{.core_cell = context.core_cell,
                     .privacy_lock = context.privacy_lock,
                     .credentials = context.credentials,
                     .boot_flag = app_lock_unit::BootFlag::of(*boot),
                     .enabled = (*facts)->second_start,
                     .link = context.link,
                     .blocking_pool = context.blocking_pool,
                     .credential_changes = *changes};
  // Empty until the started hook has run; every closure below shares this one cell.
  auto cell = std::make_shared<AccountServicesCell>();

  core::Unit unit;
  core::HostMethodRow limits;
  limits.name = "account-limits";
  limits.handler = [cell](bj::object, core::HostActionContext) { return snapshot_action(cell); };
  unit.host_methods.push_back(std::move(limits));
  core::HostMethodRow refresh;
  refresh.name = "account-limits-refresh";
  refresh.handler = [cell, core_cell = context.core_cell](bj::object, core::HostActionContext) { return refresh_action(cell, core_cell, false); };
  unit.host_methods.push_back(std::move(refresh));
  core::HostMethodRow refresh_all;
  refresh_all.name = "core:account-refresh-all";
  // The two methods above keep the default reach; this one is set apart for callers inside the
  // engine.
  refresh_all.reach = core::HostMethodReach::Internal;
  refresh_all.handler = [cell, core_cell = context.core_cell](bj::object, core::HostActionContext) { return refresh_action(cell, core_cell, true); };
  unit.host_methods.push_back(std::move(refresh_all));

  // The usage role's account readings.
  (*reach)->bind(
      [cell](std::string_view provider_id) -> std::optional<bj::value> {
        // The local pointer keeps the service alive while provider_limits_json works on a plain
        // reference to it.
        auto service = cell->get();
        if (!service) return std::nullopt;
        return provider_limits_json(*service, provider_id);
      },
      [cell](std::string provider_id) { return refresh_one(cell, std::move(provider_id)); });

  // The parts are copied for each call, so the hook itself keeps a complete set.
  unit.hooks.started = [parts, cell] { return start_services(parts, cell); };
  unit.hooks.lock = [cell] { return lock_services(cell); };
  unit.hooks.unlock = [cell](bool now_unlocked) { return unlocked(cell, now_unlocked); };
  unit.hooks.shutdown = [cell] { return stop_services(cell); };
  co_return unit;
}


std::vector<UnitSpec> account_limits_unit_specs() {
  // The needs repeat the four types that open_account_limits_unit asks its context for; change
  // both together.
  return {{.name = "account limits",
           .open = open_account_limits_unit,
           .needs = services<StartFacts, record_stores_unit::AccountLimitsReach, credentials_unit::CredentialChanges, app_lock_unit::BootFlag>(),
           .closes_after = {"pets"}}};
}

}  // namespace brackmoor::engine::account_limits_unit
