/*
 * Keeps the shared browsers' sessions findable and tells the main window about them. Work on a
 * session changes its page state or stored snapshot under that field's lock; the emit function
 * then copies those fields into a state object and passes it to one sender, which holds events
 * back for the inspector and while the app is locked. Settings and page captures go through the
 * application core, reached by the service's core cell. Failures come back as values, so a caller
 * has to test a result before using it.
 */
#include "engine/browser/shared_browser.h"

#include "app-core/core/app_core.h"
#include "app-core/core/image_host.h"
#include "app-core/core/page_events.h"
#include "app-core/core/readers.h"
#include "browser-controller/launch/browser_controller_error.h"
#include "browser-controller/launch/profile_root.h"
#include "common/text/ids.h"
#include "common/text/time.h"
#include "engine/browser/browser_unit.h"
#include "engine/link/window_events.h"
#include "services/lock/app_lock.h"

#include <utility>

namespace brackmoor::engine::browser_unit {
namespace {

namespace bj = boost::json;

/// Where every "shared-browser" event goes.
constexpr std::string_view kStateWindow = "main";
constexpr std::string_view kStateChannel = kPageEventChannel;
constexpr std::string_view kStateEventType = core::page_event("shared-browser");

/// The event for `value`, unless it must stay in the engine: the
/// inspector's service never tells the window, nor does anything while the
/// app is locked. The desktop may be gone or behind; that is its loss.
void send_state_event(BrowserService& service, bj::object value) {
  // Tested here as well as in emit_shared_browser_state, because the closed event comes to this
  // function directly.
  if (service.inspector || browser_app_locked(service) || !service.parts.link) return;
  const Result<bool> sent =
      emit_window_event(*service.parts.link, kStateWindow, kStateChannel, bj::value(std::move(value)), false);
  (void)sent;
}

// The short form for a chat without a session. It carries no "url", "title" or "snapshot", so a
// reader has to look at "open" before using those keys.
bj::object closed_state_value(std::string_view chat_id) {
  return bj::object{{"chat", chat_id}, {"open", false}, {"visible", false}};
}

}  // namespace

// `profile_root` reads `this->parts`, because the parameter of the same name has already been
// moved from. That works only while `parts` is declared before `profile_root` in the class, since
// members are initialised in declaration order.
BrowserService::BrowserService(BrowserServiceParts parts, bool inspector)
    : parts(std::move(parts)),
      inspector(inspector),
      profile_root(this->parts.data_dir /
                   std::string(inspector ? browser::kInspectorSessionsRoot : browser::kBrowserSessionsRoot)) {}

std::shared_ptr<BrowserService> BrowserService::create(BrowserServiceParts parts, bool inspector) {
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<BrowserService> service(new BrowserService(std::move(parts), inspector));
  // Filled in only once a shared pointer owns the service. It is a weak pointer, so the service
  // does not keep itself alive.
  service->self = service;
  return service;
}

// A service made without a privacy lock counts as unlocked.
bool browser_app_locked(const BrowserService& service) {
  return service.parts.privacy_lock && services::is_app_locked(*service.parts.privacy_lock);
}

Status ensure_app_available(const BrowserService& service) {
  if (service.closing.load()) return std::unexpected(CoreError::invalid(kAppClosingText));
  if (service.parts.privacy_lock) {
    auto unlocked = services::ensure_unlocked(*service.parts.privacy_lock);
    if (!unlocked) return std::unexpected(CoreError::service(std::move(unlocked.error())));
  }
  return {};
}

// The pointer is copied while the map is locked, so the caller's session stays alive even if
// take_all_browser_sessions empties the map right afterwards.
std::shared_ptr<SharedBrowserSession> find_browser_session(BrowserService& service, std::string_view chat_id) {
  auto sessions = service.sessions.lock();
  const auto found = sessions->find(chat_id);
  return found == sessions->end() ? nullptr : found->second;
}

Result<std::shared_ptr<SharedBrowserSession>> require_browser_session(BrowserService& service,
                                                                      std::string_view chat_id) {
  std::shared_ptr<SharedBrowserSession> session = find_browser_session(service, chat_id);
  if (!session) return std::unexpected(CoreError::invalid(kOpenSharedBrowserFirstText));
  return session;
}

// Moving the pointers out and clearing the map happen under one lock. A look-up therefore finds
// either the full map or an empty one, and never an entry whose pointer has been moved away.
std::vector<std::shared_ptr<SharedBrowserSession>> take_all_browser_sessions(BrowserService& service) {
  std::vector<std::shared_ptr<SharedBrowserSession>> taken;
  auto sessions = service.sessions.lock();
  taken.reserve(sessions->size());
  for (auto& [chat, session] : *sessions) taken.push_back(std::move(session));
  sessions->clear();
  return taken;
}

// A null pointer or a value that is not an object gives the default settings, not an error.
BrowserSettings browser_settings_from(const bj::value* setting) {
  BrowserSettings settings;
  const bj::object* browser = setting ? setting->if_object() : nullptr;
  if (!browser) return settings;
  if (const bj::value* executable = browser->if_contains("executable"); executable && executable->is_string()) {
    settings.executable = std::string(executable->get_string());
  }
  if (const bj::value* origins = browser->if_contains("allowedOrigins"); origins && origins->is_array()) {
    for (const bj::value& origin : origins->get_array()) {
      // Entries are judged one by one: ["a", 5, "b"] gives the origins "a" and "b", in that order.
      if (origin.is_string()) settings.allowed_origins.emplace_back(origin.get_string());
    }
  }
  return settings;
}

Result<BrowserSettings> read_browser_settings(const BrowserService& service) {
  if (!service.parts.core_cell) return std::unexpected(CoreError::invalid(core::kCoreUnavailableText));
  auto core = service.parts.core_cell->application_core();
  if (!core) return std::unexpected(std::move(core.error()));
  // The local `core` does not hide the namespace, since a name before "::" is looked up only among
  // namespaces and types. The copied setting lives until the return, which is long enough because
  // the settings take their own strings from it.
  const std::optional<bj::value> setting = core::setting_copy(**core, "browser");
  return browser_settings_from(setting ? &*setting : nullptr);
}

Result<core::ImageHost*> browser_image_role(const BrowserService& service) {
  if (!service.parts.core_cell) return std::unexpected(CoreError::invalid(core::kCoreUnavailableText));
  Result<std::shared_ptr<core::AppCore>> app = service.parts.core_cell->application_core();
  if (!app) return std::unexpected(std::move(app.error()));
  if (!(*app)->host) return std::unexpected(CoreError::invalid(core::kCoreUnavailableText));
  return &(*app)->host->role<core::ImageHost>();
}

// The texts are held by the coroutine itself, but `service` is a reference that is used again
// after the wait, so the caller must keep the service alive until the task ends.
Task<Result<bj::value>> store_browser_capture(const BrowserService& service, std::string image, std::string name,
                                              std::string source, std::string chat_id, core::CancelHandle scope) {
  Result<core::ImageHost*> images = browser_image_role(service);
  if (!images) co_return std::unexpected(std::move(images.error()));
  Result<bj::value> record = co_await (*images)->import_chat_image(std::move(image), std::move(name), std::move(source),
                                                                   std::move(chat_id), std::move(scope));
  if (!record) co_return std::unexpected(std::move(record.error()));
  if (Status available = ensure_app_available(service); !available) {
    co_return std::unexpected(std::move(available.error()));
  }
  // A record that is not an object, or has no "preview", is answered unchanged.
  if (bj::object* fields = record->if_object()) fields->erase("preview");
  co_return std::move(*record);
}

bj::object browser_capture_message(std::string_view content, bj::value record) {
  bj::object message;
  message["id"] = common::text::new_uuid_v4();
  message["role"] = "assistant";
  message["content"] = content;
  message["at"] = common::text::now_rfc3339();
  message["attachments"] = bj::array{std::move(record)};
  return message;
}

std::optional<std::string> surface_chat(BrowserService& service) {
  auto surface = service.surface.lock();
  if (!*surface) return std::nullopt;
  return (*surface)->chat_id;
}

// Builds the state from copies, so the page's strings can be moved into it. The caller must hold
// neither the page lock nor the snapshot lock, because both are taken here. As the locks are taken
// in turn, the parts may come from slightly different moments.
bj::object shared_browser_state_value(BrowserService& service, SharedBrowserSession& session) {
  // One lock at a time, each only for its copy.
  BrowserPageState page = *session.page.lock();
  std::optional<std::string> snapshot_id;
  {
    auto snapshot = session.snapshot.lock();
    if (*snapshot) snapshot_id = (*snapshot)->snapshot_id;
  }
  const std::optional<std::string> shown = surface_chat(service);

  bj::object state;
  state["chat"] = session.chat_id;
  state["open"] = true;
  // With the surface showing chat "b", the state of chat "a" says false, as it does when there is
  // no surface.
  state["visible"] = shown && *shown == session.chat_id;
  state["url"] = page.url == kBlankPage ? std::string() : std::move(page.url);
  state["title"] = std::move(page.title);
  state["loading"] = page.loading;
  state["canGoBack"] = page.can_go_back;
  state["canGoForward"] = page.can_go_forward;
  if (snapshot_id) {
    state["snapshot"] = std::move(*snapshot_id);
  } else {
    // Written as null instead of being left out, so the key is present in an open session's state.
    state["snapshot"] = nullptr;
  }
  state["error"] = std::move(page.error);
  state["consoleCount"] = page.console_count;
  return state;
}

void emit_shared_browser_state(BrowserService& service, SharedBrowserSession& session) {
  // A closed session's last word is its closed event: a step the close
  // stopped says nothing after it.
  if (service.inspector || browser_app_locked(service) || session.token.is_cancelled()) return;
  bj::object state = shared_browser_state_value(service, session);
  state["type"] = kStateEventType;
  send_state_event(service, std::move(state));
}

// Takes a chat id instead of a session and skips emit_shared_browser_state, which stays silent
// once the session's token is cancelled.
void emit_closed_shared_browser_state(BrowserService& service, std::string_view chat_id) {
  send_state_event(service,
                   bj::object{{"type", kStateEventType}, {"chat", chat_id}, {"open", false}, {"visible", false}});
}

bj::object shared_browser_state_result(BrowserService& service, std::string_view chat_id) {
  const std::shared_ptr<SharedBrowserSession> session = find_browser_session(service, chat_id);
  if (!session) return closed_state_value(chat_id);
  return shared_browser_state_value(service, *session);
}

void clear_browser_snapshot(SharedBrowserSession& session) { session.snapshot.lock()->reset(); }

// The three named kinds get a fixed text in place of the controller's own. Any other kind,
// including one added later, falls to the default and keeps the controller's text as a Service
// error.
CoreError browser_error_to_core(const browser::BrowserControllerError& error) {
  using Kind = browser::BrowserControllerErrorKind;
  switch (error.kind()) {
    case Kind::Cancelled:
      return CoreError::cancelled(kBrowserOperationStoppedText);
    case Kind::StaleReference:
      return CoreError::invalid(kElementChangedText);
    case Kind::InvalidNavigationUrl:
      return CoreError::invalid(kOnlyHttpPagesText);
    default:
      return CoreError::service(error.text());
  }
}

}  // namespace brackmoor::engine::browser_unit
