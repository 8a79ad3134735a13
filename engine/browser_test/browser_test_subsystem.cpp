#include "engine/browser_test/browser_test_subsystem.h"

#include "common/async/offload.h"
#include "engine/browser/browser_subsystem.h"

#include <boost/json/object.hpp>

#include <string_view>
#include <utility>

namespace brackmoor::engine {
namespace {

namespace bj = boost::json;

constexpr std::string_view kSweepMethod = "test:browser-sweep";

/// The start-up sweep of both profile roots, on the blocking pool.
Task<Result<core::HostActionOutcome>> sweep(BrowserTestParts parts) {
  // Held by name: g++ 12 destroys a temporary in an awaited call twice.
  auto work = [data_dir = parts.data_dir] { sweep_browser_profile_roots(data_dir); };
  co_await common::async::offload(*parts.blocking_pool, std::move(work));
  co_return core::HostActionOutcome{};
}

}  // namespace

core::Subsystem browser_test_subsystem(BrowserTestParts parts) {
  core::Subsystem unit;
  core::HostMethodRow row;
  row.name = kSweepMethod;
  row.handler = [parts = std::move(parts)](bj::object, core::HostActionContext) { return sweep(parts); };
  unit.host_methods.push_back(std::move(row));
  return unit;
}

Task<Result<core::Subsystem>> open_browser_test_unit(const UnitContext& context) {
  co_return browser_test_subsystem({.data_dir = context.data_dir, .blocking_pool = context.blocking_pool});
}

}  // namespace brackmoor::engine
