// The engine's answer to the shell's "asset" requests: saved chat images,
// read on the blocking pool and never handed out while the app is locked.
#pragma once

#include "common/async/task.h"

#include <boost/json/object.hpp>

#include <filesystem>
#include <functional>

namespace brackmoor::common::async {
class BlockingPool;
}  // namespace brackmoor::common::async

namespace brackmoor::engine::saved_changes_unit {

/// Answers one "asset" request. Only its "url" is read (anything but a text
/// reads as the empty text). The answer is always {"status", "mime",
/// "data"}: 403 with "text/plain" and empty data when `is_app_locked` holds
/// before the read or once it is done, 404 in the same form when the image
/// cannot be read or its job ends without a result, otherwise the saved-image
/// reply (200, the image's mime, Base64 data). The read runs on
/// `blocking_pool` against the "images" folder of the saved-changes store
/// `store_folder`.
/// Never fails; cancelled, it ends with operation_aborted like any wait.
common::async::Task<boost::json::object> handle_asset_request(const boost::json::object& request,
                                                              std::function<bool()> is_app_locked,
                                                              std::filesystem::path store_folder,
                                                              common::async::BlockingPool& blocking_pool);

}  // namespace brackmoor::engine::saved_changes_unit
