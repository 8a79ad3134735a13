// The registry that joins the native tool families into one name space: the
// core lists definitions and routes calls through it, and through nothing
// else. It is filled once at application start from the units' tool
// family rows and read-only afterwards.
#pragma once

#include "app-core/core/tool_provider.h"
#include "common/errors/core_error.h"

#include <boost/json/fwd.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace brackmoor::core {
struct ToolFamilyRow;
}  // namespace brackmoor::core

namespace brackmoor::engine {

namespace bj = boost::json;
using common::Result;
using common::Status;
using common::async::Task;

/// The refusal of a registration: an empty name, a name given twice, or one
/// another family already serves.
inline constexpr const char* kToolNameTakenText = "A native tool name is already registered or invalid.";
/// A call of a name no family registered.
inline constexpr const char* kToolNotAvailableText = "This native tool is not available.";
/// A call of a name its family does not offer in the call's scope.
inline constexpr const char* kToolOutOfScopeText = "This native tool is unavailable in the current scope.";

/// Tool names mapped to the family serving each, ordered by their bytes.
class ToolRegistry final : public core::ToolProvider {
 public:
  /// Adds `provider` under all of `names`, or under none of them when one is
  /// empty, repeated or already registered (Invalid kToolNameTakenText).
  Status register_tools(std::vector<std::string> names, std::shared_ptr<core::ToolProvider> provider);

  // core::ToolProvider
  /// Each family's definitions for the scope, the families in the order of
  /// their smallest registered name; a definition counts only under a name
  /// registered to the family that gave it.
  bj::array definitions(const core::ToolScope& scope) override;
  /// Hands the call to the family serving `name` unchanged, after the checks
  /// for a cancelled call, an unknown name and a tool out of scope.
  Task<Result<core::ToolOutcome>> call(std::string name, bj::value arguments, core::ToolCallContext context) override;

 private:
  /// std::string compares as unsigned bytes: a prefix sorts first.
  std::map<std::string, std::shared_ptr<core::ToolProvider>, std::less<>> providers_;
};

/// A new registry with each family registered under its tools' names, in the
/// order given (the unit list's); the first refused registration's
/// error, which ends application start.
Result<std::shared_ptr<ToolRegistry>> build_tool_registry(const std::vector<core::ToolFamilyRow>& families);

}  // namespace brackmoor::engine
