/*
 * Answers one read-only question about a tab that was opened and recorded earlier.
 * inspect_owned_tab takes the session's gate, makes the tab current and compares the page's
 * document with the registry's record before it reads any content. read_method then takes the
 * content from the page observation or runs one more browser step, and small helpers shape the
 * result as JSON. The document's identity is read again afterwards, and a mismatch discards the
 * content. The gate is held across all these steps because they depend on the session's current
 * page staying the same.
 */
#include "engine/browser/inspector_operations.h"

#include "common/text/named_values.h"
#include "engine/browser/browser_surface.h"

#include <boost/json/array.hpp>

#include <limits>
#include <string_view>

namespace brackmoor::engine::browser_unit {

namespace bj = boost::json;
using common::async::CancellationToken;
using common::async::Permit;

// An absent key arrives as a null pointer and is refused like a number or an object. Only the type
// is tested, so an empty string passes on to the tab selection.
Result<std::string> parse_inspector_tab_id(const bj::value* value) {
  if (value == nullptr || !value->is_string()) return std::unexpected(CoreError::invalid(kSupplyInspectorTabText));
  return std::string(value->get_string());
}

Result<std::uint64_t> parse_document_revision(const bj::value* value) {
  // A number written with a fraction or an exponent is read as a double,
  // whatever its value: 3.0 and 1e3 are refused like 1.5.
  if (value != nullptr && value->is_uint64()) return value->get_uint64();
  // Boost.JSON's parser stores 7 as a signed integer and uses the unsigned kind only above the
  // signed maximum, so both kinds are accepted. The sign is tested before the cast; without that
  // test, -1 would become 18446744073709551615.
  if (value != nullptr && value->is_int64() && value->get_int64() >= 0) {
    return static_cast<std::uint64_t>(value->get_int64());
  }
  return std::unexpected(CoreError::invalid(kSupplyRevisionText));
}

namespace inspector_operations {
namespace {

enum class Method { Text, Snapshot, Console, Errors, Requests, Screenshot, Unknown };

constexpr common::text::NamedValues<Method, 6> kMethods{{
    {"text", Method::Text},
    {"snapshot", Method::Snapshot},
    {"console", Method::Console},
    {"errors", Method::Errors},
    {"requests", Method::Requests},
    {"screenshot", Method::Screenshot},
}};

// A missing, non-string or unlisted name becomes Unknown instead of an error. read_method turns it
// into the refusal, so the tab and document checks answer first.
Method method_of(const bj::value* value) {
  if (value == nullptr || !value->is_string()) return Method::Unknown;
  const std::string_view name = value->get_string();
  return common::text::value_named(kMethods, name).value_or(Method::Unknown);
}

// Serves both console methods: for entries with the levels log, error and warning, the full list
// has three items and errors_only keeps one. The level must equal "error" exactly.
bj::array console_list(const std::vector<browser::ConsoleEntry>& entries, bool errors_only) {
  bj::array list;
  for (const browser::ConsoleEntry& entry : entries) {
    if (errors_only && entry.level != "error") continue;
    bj::object item;
    item["level"] = entry.level;
    item["message"] = entry.message;
    item["source"] = entry.source;
    // An entry without a line number still gets the key, with null as its value.
    item["line"] = entry.line ? bj::value(*entry.line) : bj::value(nullptr);
    item["at_ms"] = entry.at_ms;
    list.push_back(std::move(item));
  }
  return list;
}

bj::array request_list(const std::vector<browser::ConsoleEntry>& entries) {
  bj::array list;
  for (const browser::ConsoleEntry& entry : entries) {
    // The request log keeps the method as the message and the address as the source.
    list.push_back(bj::object{{"method", entry.message}, {"url", entry.source}, {"at", entry.at_ms}});
  }
  return list;
}

bj::object snapshot_content(const browser::ObservationData& page) {
  bj::object content;
  content["title"] = page.title;
  content["url"] = page.url;
  content["text"] = page.text;
  content["elements"] = inspector_element_summaries(page.elements);
  content["limitations"] = kInspectorLimitationsText;
  return content;
}

/// The method's content, and a screenshot's data URL.
struct MethodRead {
  bj::value content;
  // Filled for a screenshot only, and left empty by the other methods.
  std::optional<std::string> image;
};

// Text and Snapshot are answered from the observation the caller already holds, without another
// browser step. page and calls are references, so both must outlive the awaits in here;
// inspect_owned_tab awaits this task directly, which keeps its observation alive.
Task<Result<MethodRead>> read_method(Method method, const browser::ObservationData& page,
                                     std::shared_ptr<SharedBrowserSession> session, core::CancelHandle scope,
                                     const InspectorCalls& calls) {
  switch (method) {
    case Method::Text:
      co_return MethodRead{.content = bj::value(page.text), .image = std::nullopt};
    case Method::Snapshot:
      co_return MethodRead{.content = snapshot_content(page), .image = std::nullopt};
    case Method::Console:
    case Method::Errors: {
      Result<std::vector<browser::ConsoleEntry>> entries =
          co_await run_inspector_step<std::vector<browser::ConsoleEntry>>(session, scope, calls.console);
      if (!entries) co_return std::unexpected(std::move(entries.error()));
      co_return MethodRead{.content = console_list(*entries, method == Method::Errors), .image = std::nullopt};
    }
    case Method::Requests: {
      Result<std::vector<browser::ConsoleEntry>> entries =
          co_await run_inspector_step<std::vector<browser::ConsoleEntry>>(session, scope, calls.requests);
      if (!entries) co_return std::unexpected(std::move(entries.error()));
      co_return MethodRead{.content = request_list(*entries), .image = std::nullopt};
    }
    case Method::Screenshot: {
      Result<browser::PageScreenshot> shot =
          co_await run_inspector_step<browser::PageScreenshot>(session, scope, calls.screenshot);
      if (!shot) co_return std::unexpected(std::move(shot.error()));
      // The dimensions come from the PNG itself. The content carries just these two numbers, and
      // the picture travels apart from it in image.
      const browser::PngHeader size = png_size(shot->png);
      std::string image = png_data_url(shot->png);
      bj::object content{{"width", size.width}, {"height", size.height}};
      co_return MethodRead{.content = std::move(content), .image = std::move(image)};
    }
    case Method::Unknown:
      break;
  }
  co_return std::unexpected(CoreError::invalid(kUnknownInspectorOperationText));
}

}  // namespace
}  // namespace inspector_operations

Task<Result<InspectorCapture>> inspect_owned_tab(std::shared_ptr<BrowserInspector> inspector, std::string chat_id,
                                                 bj::value arguments, core::CancelHandle scope,
                                                 const InspectorCalls& calls) {
  using namespace inspector_operations;
  BrowserService& service = *inspector->service;
  const std::optional<std::string> named = chat_id;
  Result<CheckedBrowserChat> checked = check_shared_browser_call(service, named);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  // Reading never starts a session.
  Result<std::shared_ptr<SharedBrowserSession>> found = require_browser_session(service, chat_id);
  if (!found) co_return std::unexpected(std::move(found.error()));
  std::shared_ptr<SharedBrowserSession> session = std::move(*found);
  // The permit lives until the coroutine ends. If it were released earlier, another holder of this
  // gate could change the current page between the selection and the reads.
  Result<Permit> gate = co_await take_session_gate(*session, scope);
  if (!gate) co_return std::unexpected(std::move(gate.error()));

  const bj::object none;
  // Arguments that are not an object count as empty and then fail on the missing tabId. none is a
  // named local because args may refer to it across the awaits below.
  const bj::object& args = arguments.is_object() ? arguments.get_object() : none;
  Result<std::string> tab_id = parse_inspector_tab_id(args.if_contains("tabId"));
  if (!tab_id) co_return std::unexpected(std::move(tab_id.error()));
  Result<std::uint64_t> revision = parse_document_revision(args.if_contains("revision"));
  if (!revision) co_return std::unexpected(std::move(revision.error()));

  // The operation gets its own copy of the tab id, since the lookup and the answer below still use
  // the original.
  SessionOperation<void> select = [select = calls.select, tab = *tab_id](browser::BrowserController& controller,
                                                                         CancellationToken token) {
    return select(controller, tab, std::move(token));
  };
  Status selected = co_await run_inspector_step<void>(session, scope, std::move(select));
  if (!selected) co_return std::unexpected(std::move(selected.error()));
  // The chat is part of the key, so a tab id recorded for another chat is not found here.
  const std::optional<InspectorTabRecord> record = inspector->tabs.find(chat_id, *tab_id);
  if (!record) co_return std::unexpected(CoreError::invalid(kInspectorTabGoneText));
  Result<std::string> before = co_await read_document_identity(session, scope, calls);
  if (!before) co_return std::unexpected(std::move(before.error()));
  // The revision is compared with the one recorded at opening, not with the page's present count.
  // With a record of revision 4 and identity A, a call with 4 passes while the page still holds A;
  // a call with 3, or a page that now holds B, is refused.
  if (record->revision != *revision || record->identity != *before) {
    co_return std::unexpected(CoreError::invalid(kInspectorPageChangedText));
  }
  Result<browser::PageObservation> seen =
      co_await run_inspector_step<browser::PageObservation>(session, scope, calls.observe);
  if (!seen) co_return std::unexpected(std::move(seen.error()));
  // read_method works on a reference into this observation, so its url and title are moved out
  // only after the read is done.
  Result<MethodRead> read = co_await read_method(method_of(args.if_contains("method")), seen->data, session, scope,
                                                 calls);
  if (!read) co_return std::unexpected(std::move(read.error()));
  Result<std::string> after = co_await read_document_identity(session, scope, calls);
  if (!after) co_return std::unexpected(std::move(after.error()));
  // Both the observation and the method's read lie between the two identity reads. If the page
  // went from A to B in that time, the content could belong to either document, so none of it is
  // returned.
  if (*after != *before) co_return std::unexpected(CoreError::invalid(kInspectorPageChangedDuringText));
  // The app may have begun closing or locked during the awaits, so the finished read is withheld
  // in that case.
  if (Status available = ensure_app_available(service); !available) {
    co_return std::unexpected(std::move(available.error()));
  }

  InspectorCapture capture;
  capture.value["tabId"] = std::move(*tab_id);
  // Equals the recorded revision at this point, so the same number can be sent again for the next
  // read of this tab.
  capture.value["documentRevision"] = *revision;
  capture.value["url"] = std::move(seen->data.url);
  capture.value["title"] = std::move(seen->data.title);
  capture.value["content"] = std::move(read->content);
  capture.value["untrusted"] = true;
  capture.image = std::move(read->image);
  co_return capture;
}

}  // namespace brackmoor::engine::browser_unit
