// The ways into the pet service from outside the pet thread: the pet
// window's control requests, the main window's pets-* methods, and the
// desktop's notices that concern the windows.
#pragma once

#include "common/async/cancellation_token.h"
#include "common/async/task.h"
#include "common/errors/core_error.h"
#include "pets/controller/pet_host.h"
#include "pets/controller/pet_service.h"

#include <boost/json/value.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace brackmoor::pets {

inline constexpr std::string_view kUnknownPetWindowText = "Unknown pet window.";

/// A pet window's request on "brackmoor:pet": the window is checked, the
/// values are checked, and the pet thread answers.
common::async::Task<PetReply> handle_pet_control(std::shared_ptr<PetService> service, std::string window,
                                                 std::string method, boost::json::value args,
                                                 common::async::CancellationToken scope);
/// One of the main window's pets-* methods, by its route, checked the same way.
common::async::Task<PetReply> serve_pet_host_method(std::shared_ptr<PetService> service, PetRoute route,
                                                    boost::json::value args, common::async::CancellationToken scope);

/// What the notice handler reaches besides the pet service.
struct DesktopNoticeParts {
  std::shared_ptr<PetService> service;
  std::shared_ptr<PetDesktop> desktop;
  std::function<bool()> app_locked;
  /// Hides the shared browser surface; its outcome does not matter here.
  std::function<common::async::Task<void>()> hide_shared_browser;
};

/// One notice of the desktop; true when the session is to end.
common::async::Task<std::expected<bool, common::CoreError>> handle_desktop_notice(const DesktopNoticeParts& parts,
                                                                                  boost::json::value notice);

}  // namespace brackmoor::pets
