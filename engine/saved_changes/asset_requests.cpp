/*
 * Turns one image request into a JSON reply while the disk read runs on the blocking pool. The url
 * is pulled out of the request first; a coroutine that owns its inputs then tests the lock, awaits
 * the read and tests the lock again before it hands anything out. Refusals share one shape and
 * differ only in their status.
 */
#include "engine/saved_changes/asset_requests.h"

#include "app-core/assets/saved_image_asset.h"
#include "common/async/offload.h"

#include <boost/json/string.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace brackmoor::engine::saved_changes_unit {

namespace bj = boost::json;

namespace {

constexpr std::int64_t kLockedStatus = 403;
constexpr std::int64_t kNotAvailableStatus = 404;

bj::object refusal(std::int64_t status) {
  bj::object answer;
  answer["status"] = status;
  answer["mime"] = "text/plain";
  answer["data"] = "";
  return answer;
}

common::async::Task<bj::object> serve_asset(std::string url, std::function<bool()> is_app_locked,
                                            std::filesystem::path store_folder,
                                            common::async::BlockingPool& blocking_pool) {
  if (is_app_locked()) co_return refusal(kLockedStatus);

  // The job owns its folder and url, so it needs nothing from this coroutine's frame while it runs
  // on the pool.
  auto read = [folder = std::move(store_folder), url = std::move(url)] {
    return core::read_saved_image_asset(folder, url);
  };
  // A job that failed or never ran is only an image that is not available.
  auto outcome = co_await common::async::offload_unless_lost(blocking_pool, std::move(read));

  // The lock may have been engaged while the image was read.
  if (is_app_locked()) co_return refusal(kLockedStatus);
  // The outer layer is empty when the job was lost, the inner one when the read gave no image. The
  // lock is tested before this, so a locked app answers 403 even for an image that cannot be read.
  if (!outcome || !outcome->has_value()) co_return refusal(kNotAvailableStatus);
  co_return std::move(**outcome);
}

}  // namespace

common::async::Task<bj::object> handle_asset_request(const bj::object& request, std::function<bool()> is_app_locked,
                                                     std::filesystem::path store_folder,
                                                     common::async::BlockingPool& blocking_pool) {
  std::string url;
  if (const auto* member = request.if_contains("url"); member != nullptr && member->is_string()) {
    url = member->get_string();
  }
  // This function is no coroutine: `request` is read before it returns, and the task keeps no
  // reference to it. The pool is held by reference and must outlive the task.
  return serve_asset(std::move(url), std::move(is_app_locked), std::move(store_folder), blocking_pool);
}

}  // namespace brackmoor::engine::saved_changes_unit
