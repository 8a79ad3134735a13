#include "engine/browser/browser_subsystem.h"

#include "browser/policy/system_resolver.h"

#include <utility>

namespace brackmoor::engine {

core::Subsystem browser_subsystem() { return {}; }

Task<Result<core::Subsystem>> open_browser_unit(const UnitContext& context) {
  std::shared_ptr<BrowserServices> services;
  if (!context.rows_only) {
    services = std::make_shared<BrowserServices>(BrowserServices{
        .resolver = std::make_shared<browser::SystemResolver>()});
  }
  if (auto provided = context.provide(std::move(services)); !provided) co_return std::unexpected(provided.error());
  co_return browser_subsystem();
}

}  // namespace brackmoor::engine
