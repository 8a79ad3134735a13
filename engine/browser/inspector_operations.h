// Reading a tab the inspector opened for a chat: its text, a snapshot of
// its visible controls, its console, its errors, its recorded requests or a
// screenshot. The model hands back the tab id and the revision it was
// given; the tab is made the current page and its document must be the one
// recorded, before the read and again after it, so that a page that loaded
// another document meanwhile is reported instead of answered. Nothing on
// the page is clicked, typed or submitted.
#pragma once

#include "engine/browser/inspector_tabs.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace brackmoor::engine::browser_unit {

inline constexpr const char* kSupplyInspectorTabText = "Supply an owned inspector tab ID.";
inline constexpr const char* kSupplyRevisionText = "Supply the documentRevision from browse_page.";
inline constexpr const char* kInspectorTabGoneText = "That inspector tab belongs to another chat or has closed.";
inline constexpr const char* kInspectorPageChangedText =
    "The inspector page changed. Open it again before inspecting it.";
inline constexpr const char* kInspectorPageChangedDuringText =
    "The inspector page changed during capture. Open it again.";
inline constexpr const char* kUnknownInspectorOperationText = "Unknown read-only inspector operation.";

/// An inspection's answer: "tabId", "documentRevision", "url", "title",
/// "content" and "untrusted"; a screenshot's PNG as a data URL beside it.
struct InspectorCapture {
  boost::json::object value;
  std::optional<std::string> image;
};

/// The text of a JSON string, else Invalid "Supply an owned inspector tab ID.".
Result<std::string> parse_inspector_tab_id(const boost::json::value* value);
/// A non-negative integral JSON number (no fraction or exponent form), else
/// Invalid "Supply the documentRevision from browse_page.".
Result<std::uint64_t> parse_document_revision(const boost::json::value* value);

/// One inspection of `arguments` ("tabId", "revision", "method") for the
/// chat, under its inspector session's gate.
Task<Result<InspectorCapture>> inspect_owned_tab(std::shared_ptr<BrowserInspector> inspector, std::string chat_id,
                                                 boost::json::value arguments, core::CancelHandle scope,
                                                 const InspectorCalls& calls = controller_inspector_calls());

}  // namespace brackmoor::engine::browser_unit
