/*
 * Opens the unit behind the three picker actions. Opening takes the native helpers, the link, the
 * privacy lock and the blocking pool from the context and packs them into one PickerServices
 * value, which the handler of each host method row copies. A call on a row then runs that row's
 * picker coroutine, and the avatar picker comes back here through prepare_profile_picture to reach
 * the helpers.
 */
#include "engine/pickers/picker_unit.h"

#include "app-core/core/core_work.h"
#include "engine/native_helpers/image_operations.h"
#include "engine/native_helpers/native_helpers.h"
#include "engine/pickers/pickers.h"
#include "engine/unit/unit_spec.h"

#include <utility>

namespace brackmoor::engine::pickers_unit {

namespace {

/// The pickers' picture preparation, its own coroutine so that it keeps its
/// arguments itself rather than in the caller's closure.
Task<Result<std::string>> prepare_picked_avatar(native_helpers_unit::NativeHelpersHandle helpers, std::string data_url,
                                                core::CancelHandle scope) {
  // A null handle fails the call with an Invalid error here, so it shows when a picture is
  // prepared and does not keep the unit from opening.
  if (!helpers) co_return std::unexpected(CoreError::invalid(core::kActionUnavailableText));
  co_return co_await native_helpers_unit::prepare_profile_picture(std::move(helpers), std::move(data_url), std::move(scope));
}

/// What the pickers work with, from the shared parts.
PickerServices picker_services(const UnitContext& context, native_helpers_unit::NativeHelpersHandle helpers) {
  PickerServices services{.link = context.link, .privacy_lock = context.privacy_lock,
                          .blocking_pool = context.blocking_pool, .prepare_profile_picture = {}};
  // The picture is prepared under the picking request's scope, so stopping
  // or locking ends the helper too.
  services.prepare_profile_picture = [helpers = std::move(helpers)](std::string data_url, core::CancelHandle scope) {
    // The handle is copied, not moved, since this closure is called again for each picked avatar.
    return prepare_picked_avatar(helpers, std::move(data_url), std::move(scope));
  };
  return services;
}

}  // namespace

Task<Result<core::Unit>> open_picker_unit(const UnitContext& context) {
  auto helpers = context.need<native_helpers_unit::NativeHelpers>();
  if (!helpers) co_return std::unexpected(std::move(helpers.error()));
  const PickerServices services = picker_services(context, *helpers);
  core::Unit unit;
  using Picker = Task<Result<core::HostActionOutcome>> (*)(PickerServices, core::HostActionContext);
  for (const auto& [name, picker] : {std::pair<std::string_view, Picker>{"pick-directory", pick_directory_action},
                                     std::pair<std::string_view, Picker>{"pick-avatar", pick_avatar_action},
                                     std::pair<std::string_view, Picker>{"pick-markdown", pick_markdown_action}}) {
    core::HostMethodRow row;
    row.name = name;
    // A plain lambda that returns the picker's task: the picker takes its services by value, so
    // the running coroutine holds its own copy and needs nothing from this closure.
    row.handler = [services, picker](bj::object, core::HostActionContext context) {
      return picker(services, std::move(context));
    };
    unit.host_methods.push_back(std::move(row));
  }
  co_return unit;
}


std::vector<UnitSpec> pickers_unit_specs() {
  return {{.name = "pickers",
           .open = open_picker_unit,
           .needs = services<native_helpers_unit::NativeHelpers>()}};
}

}  // namespace brackmoor::engine::pickers_unit
