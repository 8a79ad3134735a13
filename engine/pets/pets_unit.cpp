/*
 * Starts one PetService and connects it to the rest of the engine. open_pets_unit gathers what the
 * start needs, starts the service, subscribes it to the boot flag and the private surfaces, and
 * then publishes small adapters that pass window calls, notices, chat events, start commands and
 * remote queries on to the pets functions. make_pets_unit turns the pets routes into unit methods
 * and adds the hooks for unlocking and shutdown. Methods and hooks share ownership of the service,
 * while the two subscriptions hold it weakly. Once the service runs, a failure before the unit is
 * finished has to close it.
 */
#include "engine/pets/pets_unit.h"

#include "app-core/core/host_actions.h"
#include "app-core/core/pet_access.h"
#include "engine/app_lock/app_lock_operations.h"
#include "engine/app_lock/app_lock_unit.h"
#include "engine/app_lock/private_surfaces.h"
#include "engine/pets/engine_pet_host.h"
#include "engine/pets/pet_services.h"
#include "engine/unit/unit_methods.h"
#include "engine/unit/unit_spec.h"
#include "pets/controller/pet_service.h"
#include "pets/routes/pet_requests.h"
#include "pets/routes/pet_routes.h"

#include <boost/asio/this_coro.hpp>

#include <array>
#include <string_view>
#include <utility>
#include <vector>

namespace brackmoor::engine::pets_unit {

namespace {

using pets::PetService;

constexpr std::string_view kClearMissingChatAction = "core:pet-clear-missing-chat";

// Turns the pets' own reply type into the engine's Result. The reply is taken by value, so its
// error or its value can be moved out instead of copied.
Result<bj::value> as_result(pets::PetReply reply) {
  if (!reply) return std::unexpected(std::move(reply.error()));
  return std::move(*reply);
}

// Answers calls from the pet windows. The app lock is asked on each call, before the window name,
// method or arguments reach the service, so a locked app gets the lock's error and the service
// sees nothing.
class PetCalls final : public PetWindowCalls {
 public:
  PetCalls(std::shared_ptr<PetService> service, std::shared_ptr<services::PrivacyLock> privacy_lock)
      : service_(std::move(service)), privacy_lock_(std::move(privacy_lock)) {}
  Task<Result<bj::value>> call(std::string window, std::string method, bj::value args) override {
    if (auto unlocked = app_lock_unit::ensure_host_unlocked(*privacy_lock_); !unlocked) {
      co_return std::unexpected(std::move(unlocked.error()));
    }
    // The call runs under a fresh cancel scope, because this interface hands in none;
    // route_method, in contrast, passes on the scope of its request.
    auto handling = pets::handle_pet_control(service_, std::move(window), std::move(method), std::move(args),
                                             core::new_cancel_scope());
    co_return as_result(co_await std::move(handling));
  }

 private:
  std::shared_ptr<PetService> service_;
  std::shared_ptr<services::PrivacyLock> privacy_lock_;
};

// The lock probe and the browser-hiding callback travel inside the parts, so the notice handler
// can use them at the time a notice comes in.
class PetNotices final : public DesktopNotices {
 public:
  explicit PetNotices(pets::DesktopNoticeParts parts) : parts_(std::move(parts)) {}
  Task<Result<bool>> handle(bj::object notice) override {
    auto handling = pets::handle_desktop_notice(parts_, bj::value(std::move(notice)));
    co_return co_await std::move(handling);
  }

 private:
  pets::DesktopNoticeParts parts_;
};

class PetChatEvents final : public MainWindowEventListener {
 public:
  explicit PetChatEvents(std::shared_ptr<PetService> service) : service_(std::move(service)) {}
  void observe(const bj::value& event) override { pets::forward_questions_to_pets(*service_, event); }

 private:
  std::shared_ptr<PetService> service_;
};

class PetStart final : public StartCommandReceiver {
 public:
  explicit PetStart(std::shared_ptr<PetService> service) : service_(std::move(service)) {}
  Task<Status> receive(std::optional<bj::value> command) override {
    auto sending = pets::send_pet_start_command(service_, std::move(command));
    co_return co_await std::move(sending);
  }

 private:
  std::shared_ptr<PetService> service_;
};

class PetForRemote final : public RemotePetSource {
 public:
  explicit PetForRemote(std::shared_ptr<PetService> service) : service_(std::move(service)) {}
  // Three outcomes stay apart: an error when the view fails, an empty optional when there is no
  // pet, and the pet itself. The view is a Result around an optional, hence the two dereferences
  // below.
  Task<Result<std::optional<RemotePet>>> current_pet(bool include_sprite) override {
    auto asking = pets::remote_pet_view(service_, include_sprite);
    auto view = co_await std::move(asking);
    if (!view) co_return std::unexpected(std::move(view.error()));
    if (!*view) co_return std::optional<RemotePet>();
    pets::RemotePetView& pet = **view;
    co_return std::optional<RemotePet>(RemotePet{.id = std::move(pet.id),
                                                 .display_name = std::move(pet.display_name),
                                                 .spritesheet_path = std::move(pet.spritesheet_path),
                                                 .sprite_version_number = pet.sprite_version_number,
                                                 .sprite = std::move(pet.sprite)});
  }

 private:
  std::shared_ptr<PetService> service_;
};

/// The shared browser surface hidden through the core's host actions, when the core is there.
Task<void> hide_shared_browser_of(std::weak_ptr<core::CoreHandleCell> cell) {
  // The cell is held weakly, so the callback stored with the notices does not keep it alive.
  // Without a core the task simply ends.
  auto core = core::application_core(cell);
  if (!core) co_return;
  co_await core::hide_shared_browser((*core)->host->role<core::ActionHost>());
}

/// A pets-* method: the pet thread serves its route once the call's values
/// are checked.
Task<Result<core::HostActionOutcome>> route_method(std::shared_ptr<PetService> service, pets::PetRoute route,
                                                   bj::object args, core::HostActionContext context) {
  return reply_outcome(
      pets::serve_pet_host_method(std::move(service), route, bj::value(std::move(args)), context.scope));
}

using InternalAction = void (*)(PetService& service);

/// The unit's own internal action: done here, answered true.
Task<Result<core::HostActionOutcome>> internal_method(std::shared_ptr<PetService> service, InternalAction action) {
  // The service came in by value, so the coroutine holds it until the action is done. The action
  // returns void, which leaves no failure to report.
  action(*service);
  co_return core::HostActionOutcome{.value = true, .effects = {}};
}

// Handlers are plain function pointers, bound to the service later by the `act` wrapper in
// make_pets_unit. A further action needs a row here and the signature of InternalAction.
constexpr std::array<UnitMethod<InternalAction>, 1> kInternalMethods{{
    {.name = kClearMissingChatAction,
     .handler = pets::raise_pet_controller_flag,
     .reach = core::HostMethodReach::Internal},
}};

// Builds the unit in two modes. Without a service it lists the same method names but leaves both
// wrappers empty and sets no hooks; with one, the wrappers bind the rows to the live service.
core::Unit make_pets_unit(const std::shared_ptr<PetService>& service, std::function<bool()> locked) {
  core::Unit unit;
  // A route's row points at its route, which the pet thread serves.
  std::vector<UnitMethod<pets::PetRoute>> routes;
  for (const pets::PetRouteRow& row : pets::pet_routes()) routes.push_back({.name = row.name, .handler = row.route});
  UnitMethodWrapper<pets::PetRoute> serve;
  UnitMethodWrapper<InternalAction> act;
  if (service) {
    serve = [service](pets::PetRoute route, bj::object args, core::HostActionContext context) {
      return route_method(service, route, std::move(args), std::move(context));
    };
    act = [service](InternalAction action, bj::object, core::HostActionContext) {
      return internal_method(service, action);
    };
  }
  add_unit_methods<pets::PetRoute>(unit, routes, std::move(serve));
  add_unit_methods(unit, kInternalMethods, std::move(act));
  if (!service) return unit;
  // The hook's argument is ignored and the probe asked again, so the pets follow the lock as it
  // stands now: locked() returning false unlocks them, true keeps them locked.
  unit.hooks.unlock = [service, locked](bool) -> Task<void> {
    pets::set_pets_unlocked(*service, !locked());
    co_return;
  };
  unit.hooks.shutdown = [service]() { return pets::close_pet_service(service); };
  return unit;
}

// Naming the interface explicitly converts, say, a shared_ptr<PetCalls> to a
// shared_ptr<PetWindowCalls>, so it is provided under the interface that pets_unit_specs lists and
// not under the private class.
template <class Service>
Status provide_as(const UnitContext& context, std::shared_ptr<Service> service) {
  return context.provide<Service>(std::move(service));
}

}  // namespace

Task<Result<core::Unit>> open_pets_unit(const UnitContext& context) {
  // The empty probe is not called in this mode, since make_pets_unit returns before it builds the
  // hooks that use it.
  if (context.rows_only) co_return make_pets_unit(nullptr, {});
  // The three needs are fetched before anything starts, so these early returns have nothing to
  // close.
  auto facts = context.need<StartFacts>();
  if (!facts) co_return std::unexpected(std::move(facts.error()));
  auto boot = context.need<app_lock_unit::BootFlag>();
  if (!boot) co_return std::unexpected(std::move(boot.error()));
  auto surfaces = context.need<app_lock_unit::PrivateSurfaces>();
  if (!surfaces) co_return std::unexpected(std::move(surfaces.error()));

  // Kept as a function and not as a stored answer, so the callbacks below read the lock at the
  // time they run.
  const std::function<bool()> locked = context.app_lock_probe();
  auto host = std::make_shared<EnginePetHost>(
      core::PetCoreAccess(context.core_cell, locked, app_lock_unit::BootFlag::of(*boot)));
  auto desktop = std::make_shared<EnginePetDesktop>(context.link);
  // Awaited apart: g++ 12 mishandles a co_await inside a braced initializer.
  boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  // With a runtime_dir of "/opt/app" the built-in pets are looked for in "/opt/app/data/pets". The
  // same desktop object goes to the service here and to the notices below.
  auto started = pets::start_pet_service(pets::PetServiceParts{.data_folder = context.data_dir,
                                                               .builtin_pets_folder = (*facts)->runtime_dir / "data" / "pets",
                                                               .host = host,
                                                               .desktop = desktop,
                                                               .monitors = (*facts)->monitors,
                                                               .native_drag = false,
                                                               .handlers = pets::pet_request_handlers()},
                                         executor);
  if (!started) co_return std::unexpected(std::move(started.error()));
  std::shared_ptr<PetService> service = *started;

  (*boot)->on_raised([weak = std::weak_ptr(service), locked] {
    // The weak pointer keeps the boot flag from prolonging the service's life; once the service is
    // gone this does nothing. A boot that ends while the app is locked leaves the pets locked.
    if (auto live = weak.lock()) pets::set_pets_unlocked(*live, !locked());
  });
  (*surfaces)->add([weak = std::weak_ptr(service)] {
    auto live = weak.lock();
    if (!live) return;
    // Unlike the boot callback and the unlock hook, this one does not ask the probe: visibility
    // and the unlocked state are both forced off.
    live->visible_flag().store(false);
    pets::set_pets_unlocked(*live, false);
  });

  pets::DesktopNoticeParts notices{.service = service,
                                   .desktop = desktop,
                                   .app_locked = locked,
                                   .hide_shared_browser = [cell = std::weak_ptr(context.core_cell)] {
                                     return hide_shared_browser_of(cell);
                                   }};
  // The braced list is evaluated in full, left to right, before the loop sees its first status. A
  // failed provide therefore does not stop the later ones, and the first failure in list order is
  // the one returned.
  for (Status provided :
       {provide_as<PetWindowCalls>(context, std::make_shared<PetCalls>(service, context.privacy_lock)),
        provide_as<DesktopNotices>(context, std::make_shared<PetNotices>(std::move(notices))),
        provide_as<MainWindowEventListener>(context, std::make_shared<PetChatEvents>(service)),
        provide_as<StartCommandReceiver>(context, std::make_shared<PetStart>(service)),
        provide_as<RemotePetSource>(context, std::make_shared<PetForRemote>(service))}) {
    if (!provided) {
      // The service is already running and no unit with a shutdown hook exists yet, so it has to
      // be closed here.
      co_await pets::close_pet_service(service);
      co_return std::unexpected(std::move(provided.error()));
    }
  }
  co_return make_pets_unit(service, locked);
}


// `needs` mirrors the context.need calls in open_pets_unit and `provides` its provide_as calls; a
// change to one side belongs on the other too.
std::vector<UnitSpec> pets_unit_specs() {
  return {{.name = "pets",
           .open = open_pets_unit,
           .needs = services<StartFacts, app_lock_unit::BootFlag, app_lock_unit::PrivateSurfaces>(),
           .provides = services<PetWindowCalls, DesktopNotices, MainWindowEventListener, StartCommandReceiver, RemotePetSource>(),
           .closes_after = {"app lock"}}};
}

}  // namespace brackmoor::engine::pets_unit
