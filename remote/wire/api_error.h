// A refusal of the remote API: a snake_case code and its HTTP status, sent
// as {"error": code}.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brackmoor::remote {

struct ApiError {
  std::string_view code;
  std::uint16_t status = 500;
  friend bool operator==(const ApiError&, const ApiError&) = default;
};

/// The code, a space and in parentheses the status with its reason phrase:
/// "capacity (503 Service Unavailable)"; an unregistered status reads
/// "<unknown status code>".
std::string api_error_text(const ApiError& error);
/// The standard reason phrase of a status, "<unknown status code>" when none.
std::string_view reason_phrase(std::uint16_t status) noexcept;
/// {"error":"<code>"}.
std::string error_body(std::string_view code);

/// The fixed body sent when an error body cannot be written (26 bytes).
inline constexpr std::string_view kInternalErrorBody = R"({"error":"internal_error"})";
/// What an abandoned mutation leaves for its repeats (27 bytes).
inline constexpr std::string_view kOutcomeUnknownBody = R"({"error":"outcome_unknown"})";

namespace errors {
inline constexpr ApiError request_target_too_large{"request_target_too_large", 414};
inline constexpr ApiError invalid_host_or_origin{"invalid_host_or_origin", 400};
inline constexpr ApiError peer_not_allowed{"peer_not_allowed", 403};
inline constexpr ApiError privacy_locked{"privacy_locked", 423};
inline constexpr ApiError same_origin_required{"same_origin_required", 403};
inline constexpr ApiError unexpected_credentials{"unexpected_credentials", 400};
inline constexpr ApiError authentication_required{"authentication_required", 401};
inline constexpr ApiError rate_limited{"rate_limited", 429};
inline constexpr ApiError invalid_input{"invalid_input", 400};
inline constexpr ApiError capacity{"capacity", 503};
inline constexpr ApiError not_found{"not_found", 404};
inline constexpr ApiError scope_required{"scope_required", 403};
inline constexpr ApiError project_scope_required{"project_scope_required", 403};
inline constexpr ApiError shutting_down{"shutting_down", 503};
inline constexpr ApiError request_timeout{"request_timeout", 504};
inline constexpr ApiError request_body_timeout{"request_body_timeout", 408};
inline constexpr ApiError request_too_large{"request_too_large", 413};
inline constexpr ApiError response_timeout{"response_timeout", 504};
inline constexpr ApiError backend_response_too_large{"backend_response_too_large", 502};
inline constexpr ApiError content_type_required{"content_type_required", 415};
inline constexpr ApiError invalid_json{"invalid_json", 400};
inline constexpr ApiError request_id_required{"request_id_required", 400};
inline constexpr ApiError request_id_reused{"request_id_reused", 409};
inline constexpr ApiError idempotency_timeout{"idempotency_timeout", 504};
inline constexpr ApiError idempotency_capacity{"idempotency_capacity", 503};
inline constexpr ApiError invalid_title{"invalid_title", 400};
inline constexpr ApiError invalid_message{"invalid_message", 400};
inline constexpr ApiError model_not_enabled{"model_not_enabled", 400};
inline constexpr ApiError effort_not_enabled{"effort_not_enabled", 400};
inline constexpr ApiError invalid_page_size{"invalid_page_size", 400};
inline constexpr ApiError invalid_cursor{"invalid_cursor", 400};
inline constexpr ApiError backend_timeout{"backend_timeout", 504};
inline constexpr ApiError backend_scope_violation{"backend_scope_violation", 502};
inline constexpr ApiError invalid_backend_response{"invalid_backend_response", 502};
inline constexpr ApiError internal_error{"internal_error", 500};
inline constexpr ApiError forbidden{"forbidden", 403};
inline constexpr ApiError conflict{"conflict", 409};
inline constexpr ApiError invalid_selection{"invalid_selection", 400};
inline constexpr ApiError backend_unavailable{"backend_unavailable", 503};
inline constexpr ApiError outcome_unknown{"outcome_unknown", 409};
}  // namespace errors

}  // namespace brackmoor::remote
