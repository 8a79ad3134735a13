/*
 * Sends every launch to a pool of exactly one thread, so browsers start one after another on it.
 */
#include "browser-controller/launch/browser_spawner.h"

#include "common/async/offload.h"

#include <pthread.h>

#include <utility>

namespace brackmoor::browser {

BrowserSpawner::BrowserSpawner()
    : thread_(std::make_unique<common::async::BlockingPool>(
          1, [] { (void)pthread_setname_np(pthread_self(), kBrowserSpawnThreadName); })) {}

// Out of line because the header only forward-declares BlockingPool, which unique_ptr must see
// whole to destroy.
BrowserSpawner::~BrowserSpawner() = default;

common::async::Task<std::expected<common::os::Child, std::error_code>> BrowserSpawner::spawn(
    boost::asio::any_io_executor executor, common::os::SpawnOptions options) {
  // The job owns executor and options, so an abandoned wait leaves it nothing dangling.
  auto start = [executor = std::move(executor), options = std::move(options)] {
    return common::os::Child::spawn(executor, options);
  };
  co_return co_await common::async::offload(*thread_, std::move(start));
}

}  // namespace brackmoor::browser
