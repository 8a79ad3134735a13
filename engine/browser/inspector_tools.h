// The models' read-only page tools: "browse_page" opens an HTTP(S) page in
// a new tab of the chat's inspector session and returns its text;
// "browser_inspect" reads a tab it opened. Neither clicks, types or submits.
#pragma once

#include "app-core/core/unit.h"
#include "app-core/core/tool_provider.h"
#include "engine/browser/inspector_tabs.h"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <string>

namespace brackmoor::engine::browser_unit {

inline constexpr const char* kBrowsePageTool = "browse_page";
inline constexpr const char* kBrowserInspectTool = "browser_inspect";
inline constexpr const char* kParentChatInspectionText = "Browser inspection belongs to the parent chat.";
inline constexpr const char* kUnknownInspectorToolText = "Unknown inspector tool.";

/// The two definitions, "browse_page" then "browser_inspect"; a fresh copy
/// each call.
boost::json::array inspector_tool_definitions();

/// The family over the inspector.
class InspectorToolProvider final : public core::ToolProvider {
 public:
  explicit InspectorToolProvider(std::shared_ptr<BrowserInspector> inspector) : inspector_(std::move(inspector)) {}

  /// The two definitions; none in an internal chat's turn or without an inspector.
  boost::json::array definitions(const core::ToolScope& scope) override;
  /// run_inspector_tool.
  Task<Result<core::ToolOutcome>> call(std::string name, boost::json::value arguments,
                                       core::ToolCallContext context) override;

 private:
  std::shared_ptr<BrowserInspector> inspector_;
};

/// One call: refused from an internal chat, then "browse_page" (a string
/// "url") or "browser_inspect" (a screenshot also handed to the turn as a
/// "browser-image" event before the answer).
Task<Result<core::ToolOutcome>> run_inspector_tool(std::shared_ptr<BrowserInspector> inspector, std::string name,
                                                   boost::json::value arguments, core::ToolCallContext context);

/// The family row: both tools read-only (offered at "read" access) and not
/// offered in internal chats.
core::ToolFamilyRow inspector_tool_family(std::shared_ptr<BrowserInspector> inspector);

}  // namespace brackmoor::engine::browser_unit
