#include "shell/pages/page_origin.h"

namespace brackmoor::shell {

bool is_app_origin(std::string_view uri) { return uri.starts_with(kAppOrigin); }

bool is_pet_label(std::string_view label) { return label.starts_with(kPetWindowPrefix); }

bool is_page_window(std::string_view label) { return label == kMainWindow || is_pet_label(label); }

namespace {

std::optional<std::string_view> refuse_foreign_page(std::string_view page_uri) {
  if (!is_app_origin(page_uri)) return kUntrustedOriginText;
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> refuse_invoke(std::string_view label, std::string_view channel,
                                              std::string_view page_uri) {
  const bool main_call = label == kMainWindow && channel == kInvokeChannel;
  const bool pet_call = is_pet_label(label) && channel == kPetChannel;
  if (!main_call && !pet_call) return kUntrustedWindowText;
  return refuse_foreign_page(page_uri);
}

std::optional<std::string_view> refuse_eval_result(std::string_view label, std::string_view page_uri) {
  if (!is_page_window(label)) return kUntrustedWindowText;
  return refuse_foreign_page(page_uri);
}

std::optional<std::string_view> refuse_restart_service(std::string_view label, std::string_view page_uri) {
  if (label != kMainWindow) return kUntrustedWindowText;
  return refuse_foreign_page(page_uri);
}

bool may_request_engine_asset(std::string_view label, std::string_view page_uri) {
  return is_page_window(label) && is_app_origin(page_uri);
}

}  // namespace brackmoor::shell
