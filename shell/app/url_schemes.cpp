#include "shell/app/url_schemes.h"

#include <webkit2/webkit2.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <filesystem>
#include <mutex>
#include <vector>

#include "shell/app/scheme_body_stream.h"
#include "shell/link/bridge.h"
#include "shell/link/call_engine.h"
#include "shell/link/host_request_handler.h"
#include "shell/pages/engine_asset.h"
#include "shell/pages/frontend_files.h"
#include "shell/pages/page_origin.h"

namespace brackmoor::shell {

namespace url_schemes_detail {

// What each scheme's handler holds; lives as long as the web context.
struct SchemeState {
  std::shared_ptr<Bridge> bridge;
  ViewLabelLookup label_of;
};

// Hands `answer` to the web view; takes over nothing of `request`. The
// body's bytes go to the web view's stream as they are, without a copy.
void finish_request(WebKitURISchemeRequest* request, SchemeResponse answer) {
  auto* body = new std::string(std::move(answer.body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer owned) { delete static_cast<std::string*>(owned); }, body);
  GInputStream* stream = new_scheme_body_stream(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, answer.status, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) {
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
      webkit_uri_scheme_response_set_content_type(response, value.c_str());
    else
      soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  // The response takes over the headers.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

std::string request_uri(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  return uri != nullptr ? uri : "";
}

void serve_frontend_file(WebKitURISchemeRequest* request, gpointer data) {
  auto& state = *static_cast<SchemeState*>(data);
  const std::filesystem::path root = state.bridge->folders.lock()->frontend_root;
  finish_request(request, frontend_response(root, request_uri(request)));
}

// Only the main and pet windows showing the shell's own pages reach the engine.
bool from_app_page(SchemeState& state, WebKitURISchemeRequest* request) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  if (view == nullptr) return false;
  const auto label = state.label_of ? state.label_of(view) : std::nullopt;
  const char* page = webkit_web_view_get_uri(view);
  return label && may_request_engine_asset(*label, page != nullptr ? page : "");
}

void serve_engine_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto& state = *static_cast<SchemeState*>(data);
  if (!from_app_page(state, request)) {
    finish_request(request, engine_asset_failure());
    return;
  }
  // Held until the answer, which comes back to this thread.
  g_object_ref(request);
  std::weak_ptr<HostRequestHandler> window_side = state.bridge->handler;
  boost::json::object message{{"type", "asset"}, {"url", request_uri(request)}};
  call_engine(*state.bridge, std::move(message), [window_side, request](CallReply reply) {
    SchemeResponse answer = reply ? engine_asset_response(*reply) : engine_asset_failure();
    auto handler = window_side.lock();
    // When the application is ending the request is left to the web view's teardown.
    if (!handler) return;
    (void)handler->post_to_ui([request, answer = std::move(answer)]() mutable {
      finish_request(request, std::move(answer));
      g_object_unref(request);
    });
  });
}

void register_scheme(WebKitWebContext* context, std::string_view name, WebKitURISchemeRequestCallback serve,
                     SchemeState* state) {
  const std::string scheme(name);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, state, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace url_schemes_detail

void register_url_schemes(WebKitWebContext* context, std::shared_ptr<Bridge> bridge, ViewLabelLookup label_of) {
  using namespace url_schemes_detail;
  // One state for both handlers, kept for the process's life as the context is.
  static auto* states = new std::vector<std::unique_ptr<SchemeState>>();
  states->push_back(std::make_unique<SchemeState>(SchemeState{std::move(bridge), std::move(label_of)}));
  SchemeState* state = states->back().get();
  register_scheme(context, kFrontendScheme, serve_frontend_file, state);
  register_scheme(context, kEngineImageScheme, serve_engine_asset, state);
}

}  // namespace brackmoor::shell
