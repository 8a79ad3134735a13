#include "engine/native_helpers/file_icon.h"

#include "engine/native_helpers/image_operations.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace brackmoor::engine::native_helpers_unit {

common::async::Task<common::Result<std::optional<std::string>>> file_icon_data_url(NativeHelpersHandle helpers,
                                                                                   std::string path,
                                                                                   core::CancelHandle flag) {
  using common::CoreError;
  if (core::is_cancelled(flag)) co_return std::unexpected(CoreError::cancelled(core::kCancelledText));
  auto scope = core::new_cancel_scope();
  boost::json::object request;
  request["path"] = path;
  auto reply = co_await core::run_until_cancelled(
      flag, run_native_helper(std::move(helpers), HelperMode::FileIcon, boost::json::value(std::move(request)), scope));
  // Only the flag cancels here: the request's own scope is cancelled by nobody else.
  if (!reply && reply.error().kind() == common::CoreErrorKind::Cancelled) {
    core::cancel_with_reason(scope, core::kCancelledText);
    co_return std::unexpected(CoreError::cancelled(core::kCancelledText));
  }
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  const boost::json::object* object = reply->if_object();
  const boost::json::value* data = object != nullptr ? object->if_contains("data") : nullptr;
  if (data == nullptr || !data->is_string() || data->get_string().empty()) co_return std::nullopt;
  std::string icon = kPngDataUrlPrefix;
  icon += std::string_view(data->get_string());
  co_return icon;
}

}  // namespace brackmoor::engine::native_helpers_unit
