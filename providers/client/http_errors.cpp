#include "providers/client/http_errors.h"

#include "common/json/json.h"
#include "common/text/text.h"

#include <boost/json/object.hpp>

#include <fmt/format.h>

namespace brackmoor::providers {

namespace {

namespace bj = boost::json;

/// A member worth showing: true, a non-zero number or a non-empty text.
std::optional<std::string> shown_error_candidate(const bj::value* value) {
  if (value == nullptr) return std::nullopt;
  switch (value->kind()) {
    case bj::kind::bool_:
      if (value->get_bool()) return std::string("true");
      return std::nullopt;
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_: {
      if (value->to_number<double>() == 0.0) return std::nullopt;
      return common::json::to_string(*value);
    }
    case bj::kind::string:
      if (value->get_string().empty()) return std::nullopt;
      return std::string(value->get_string());
    default: return std::nullopt;
  }
}

std::optional<std::string> error_body_message(std::string_view body) {
  const std::string text = common::text::to_valid_utf8_lossy(body);
  const std::string_view head = common::text::truncate_scalars(text, 1000);
  auto parsed = common::json::parse(head);
  if (!parsed) return std::nullopt;
  const bj::object* object = parsed->if_object();
  if (object == nullptr) return std::nullopt;
  const bj::value* error = object->if_contains("error");
  if (error != nullptr && error->is_object()) {
    if (auto message = shown_error_candidate(error->get_object().if_contains("message"))) return message;
  }
  if (auto message = shown_error_candidate(error)) return message;
  return shown_error_candidate(object->if_contains("message"));
}

}  // namespace

std::string http_error_message(std::string_view name, std::uint16_t status, std::string_view body,
                               std::optional<std::string_view> api_key) {
  if (auto message = error_body_message(body)) {
    return fmt::format("{}: HTTP {} \u2014 {}", name, status, redact_secret(api_key, *message));
  }
  return fmt::format("{}: HTTP {}", name, status);
}

ModelApiError transport_error_message(const ProviderEndpoint& endpoint, std::optional<std::string_view> api_key,
                                      const common::http::HttpError& error, std::string_view context) {
  const std::string detail = redact_secret(api_key, error.innermost());
  const std::string_view cut = common::text::truncate_scalars(detail, 300);
  return new_stream_error(error.timed_out ? ProviderErrorKind::TimedOut : ProviderErrorKind::TransportFailure,
                          fmt::format("{}: {} ({}).", endpoint.name, context, cut));
}

}  // namespace brackmoor::providers
