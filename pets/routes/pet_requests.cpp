/*
 * Turns calls from the windows and notices from the desktop into checked work for the pet service
 * or into window operations. Both request entries go through submit_checked, which tests
 * cancellation and closing, sanitizes the values and then awaits submit_pet_request.
 * handle_desktop_notice sorts notices by type and leaves window events to window_event_notice,
 * where closing the pet window on an unlocked app comes back through handle_pet_control as a
 * "disable" request.
 */
#include "pets/routes/pet_requests.h"

#include "common/json/json.h"
#include "pets/controller/pet_controller.h"
#include "pets/routes/pet_control_values.h"

#include <boost/json/object.hpp>

#include <utility>

namespace brackmoor::pets {

namespace bj = boost::json;
using common::CoreError;
using common::async::CancellationToken;
using common::async::Task;

namespace {

bj::object window_op(std::string_view window, std::string_view op) {
  bj::object args;
  args["window"] = window;
  args["op"] = op;
  return args;
}

// Awaits one "window-op" request and drops the value of a good answer; an error becomes a service
// error. The desktop is held by reference, so the caller must keep it alive until the task
// finishes.
Task<std::expected<void, CoreError>> send_window_op(PetDesktop& desktop, std::string_view window, std::string_view op) {
  Task<PetOutcome<bj::value>> request = desktop.host_request("window-op", window_op(window, op));
  auto answered = co_await std::move(request);
  if (!answered) co_return std::unexpected(CoreError::service(std::move(answered.error())));
  co_return std::expected<void, CoreError>();
}

/// The checks both kinds of caller pass before their request is queued.
Task<PetReply> submit_checked(std::shared_ptr<PetService> service, PetAsk asked, const bj::value& args,
                              CancellationToken scope) {
  // A cancelled or closing call ends before its values are checked. args is only a reference into
  // the calling coroutine's frame, which stays alive because that caller awaits this task at once.
  if (scope.is_cancelled()) co_return std::unexpected(CoreError::cancelled(cancelled_text(scope)));
  if (service->closing()) co_return std::unexpected(CoreError::invalid(std::string(kPetServiceClosedText)));
  auto values = sanitize_pet_control(args);
  if (!values) co_return std::unexpected(std::move(values.error()));
  co_return co_await submit_pet_request(std::move(service), std::move(asked), std::move(*values), std::move(scope));
}

Task<std::expected<bool, CoreError>> window_event_notice(const DesktopNoticeParts& parts, const bj::object& notice) {
  const std::string_view window = common::json::text_member(notice, "window");
  const std::string_view event = common::json::text_member(notice, "event");
  if (event == "bounds") {
    report_pet_window_bounds(*parts.service, window, common::json::member_or_null(notice, "bounds"));
    co_return false;
  }
  if (event != "close") co_return false;
  // With no app_locked callback the app counts as locked.
  const bool locked = !parts.app_locked || parts.app_locked();
  if (window == kMainWindow) {
    // Closing the main window ends the session unless the visible flag is set and the app is
    // unlocked; in that case the window is only hidden and the session goes on.
    if (!parts.service->visible_flag().load() || locked) co_return true;
    if (parts.hide_shared_browser) co_await parts.hide_shared_browser();
    auto hidden = co_await send_window_op(*parts.desktop, kMainWindow, "hide");
    if (!hidden) co_return std::unexpected(std::move(hidden.error()));
    co_return false;
  }
  if (window != kPetWindow) co_return false;
  if (locked) {
    // The "disable" request is not used while locked. The window is sent an empty notification
    // list and then hidden; both outcomes are ignored, so a failed hide still returns false.
    parts.service->visible_flag().store(false);
    set_pets_unlocked(*parts.service, false);
    bj::object blank;
    blank["notifications"] = bj::array();
    blank["notification"] = nullptr;
    (void)parts.desktop->emit(std::string(kPetWindow), std::string(kPetStateChannel), bj::value(std::move(blank)));
    (void)co_await send_window_op(*parts.desktop, kPetWindow, "hide");
    co_return false;
  }
  auto disabled =
      co_await handle_pet_control(parts.service, std::string(kPetWindow), "disable", bj::object(), CancellationToken());
  if (!disabled) co_return std::unexpected(std::move(disabled.error()));
  co_return false;
}

}  // namespace

Task<PetReply> handle_pet_control(std::shared_ptr<PetService> service, std::string window, std::string method,
                                  bj::value args, CancellationToken scope) {
  if (window != kPetWindow) co_return std::unexpected(CoreError::invalid(std::string(kUnknownPetWindowText)));
  co_return co_await submit_checked(std::move(service), PetAsk(std::move(method)), args, std::move(scope));
}

Task<PetReply> serve_pet_host_method(std::shared_ptr<PetService> service, PetRoute route, bj::value args,
                                     CancellationToken scope) {
  co_return co_await submit_checked(std::move(service), PetAsk(route), args, std::move(scope));
}

Task<std::expected<bool, CoreError>> handle_desktop_notice(const DesktopNoticeParts& parts, bj::value notice) {
  if (!notice.is_object()) co_return false;
  // fields refers into notice, which this coroutine owns by value, so it stays valid over the
  // awaits below.
  const bj::object& fields = notice.get_object();
  const std::string_view type = common::json::text_member(fields, "type");
  if (type == "screen") {
    report_screen_layout(*parts.service, notice);
    co_return false;
  }
  if (type == "app-quit") co_return true;
  if (type == "app-event") co_return common::json::text_member(fields, "event") == "before-quit";
  if (type == "app-activate") {
    // Sent one at a time in this order, each after the last has been answered; a failed "restore"
    // means no "show" or "focus".
    for (const std::string_view op : {"restore", "show", "focus"}) {
      auto answered = co_await send_window_op(*parts.desktop, kMainWindow, op);
      if (!answered) co_return std::unexpected(std::move(answered.error()));
    }
    co_return false;
  }
  if (type == "window-event") co_return co_await window_event_notice(parts, fields);
  co_return false;
}

}  // namespace brackmoor::pets
