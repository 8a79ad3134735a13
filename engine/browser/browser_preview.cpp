#include "engine/browser/browser_preview.h"

#include "app-core/core/app_core.h"
#include "app-core/core/desktop_host.h"
#include "common/text/base64.h"
#include "engine/browser/browser_surface.h"
#include "engine/browser/browser_tools.h"
#include "engine/browser/inspector_operations.h"

namespace brackmoor::engine::browser_unit {

namespace bj = boost::json;

namespace browser_preview_call {
namespace {

constexpr const char* kUntitledImage = "Browser screenshot";

std::unexpected<CoreError> refuse(const char* text) { return std::unexpected(CoreError::invalid(text)); }

/// The captured image is a data URL whose Base64 part decodes.
bool decodable_image(std::string_view image) {
  const std::size_t comma = image.find(',');
  if (comma == std::string_view::npos) return false;
  return common::text::base64_decode(image.substr(comma + 1)).has_value();
}

}  // namespace
}  // namespace browser_preview_call

Task<Result<core::HostActionOutcome>> browser_preview(std::shared_ptr<BrowserInspector> inspector, bj::object args,
                                                      core::HostActionContext request, const InspectorCalls& calls) {
  using browser_preview_call::refuse;
  if (!request.chat_id) co_return refuse(kOpenProjectChatFirstText);
  const bj::value* url = args.if_contains("url");
  if (url == nullptr || !url->is_string()) co_return refuse(kSupplyHttpUrlText);
  if (!inspector) co_return refuse(core::kCoreUnavailableText);
  std::shared_ptr<BrowserService> service = inspector->service;
  const std::string chat_id = *request.chat_id;
  Result<CheckedBrowserChat> checked = check_shared_browser_call(*service, request.chat_id);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  core::CancelHandle scope = request.scope;
  Result<std::shared_ptr<SharedBrowserSession>> session = co_await ensure_browser_session(service, chat_id, scope);
  if (!session) co_return std::unexpected(std::move(session.error()));

  // The desktop's own call: a local development origin is granted without a question.
  Result<bj::object> opened = co_await open_inspector_page(inspector, std::move(*session),
                                                           std::string(url->get_string()), std::nullopt, scope, calls);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  bj::value shot_request =
      bj::object{{"tabId", opened->at("tabId")}, {"revision", opened->at("documentRevision")}, {"method", "screenshot"}};
  Result<InspectorCapture> shot = co_await inspect_owned_tab(inspector, chat_id, std::move(shot_request), scope, calls);
  if (!shot) co_return std::unexpected(std::move(shot.error()));
  if (!shot->image) co_return refuse(kNoInspectorImageText);
  if (!browser_preview_call::decodable_image(*shot->image)) co_return refuse(kInvalidCapturedImageText);

  const bj::value& title = opened->at("title");
  std::string image_title = title.is_string() ? std::string(title.get_string()) : browser_preview_call::kUntitledImage;
  // The image stays stored, but no message is added once the app closes or locks.
  Result<bj::value> record = co_await store_browser_capture(*service, *shot->image, std::move(image_title),
                                                            kPreviewImageSource, chat_id, scope);
  if (!record) co_return std::unexpected(std::move(record.error()));

  opened->emplace("image", std::move(*shot->image));
  opened->emplace("imageRecord", *record);
  bj::object message = browser_capture_message(kPreviewMessageText, std::move(*record));
  core::HostActionOutcome outcome{.value = bj::value(std::move(*opened)), .effects = {}};
  outcome.effects.push_back(core::ChatMessageEffect{.chat_id = chat_id, .message = bj::value(std::move(message))});
  co_return outcome;
}

core::HostMethodRow browser_preview_row(std::shared_ptr<BrowserInspector> inspector) {
  core::HostMethodRow row;
  row.name = "browser-preview";
  row.handler = [inspector](bj::object args, core::HostActionContext context) {
    return browser_preview(inspector, std::move(args), std::move(context));
  };
  return row;
}

}  // namespace brackmoor::engine::browser_unit
