/*
 * Checks, by direct calls and without a server, the rules applied around a model request: how a
 * base address is normalized, which API paths and bodies are accepted, which headers are built,
 * and how failures are worded. Most tests walk a table of inputs and compare the exact result or
 * refusal text, so a change of wording or of check order shows up here. Keys are passed in as
 * plain strings, which lets the tests follow them into headers and out of error messages.
 */
#include "providers/client/base_url.h"
#include "providers/client/http_errors.h"
#include "providers/client/request_headers.h"
#include "providers/client/stream_request.h"

#include "common/testing/json_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace brackmoor::providers {
namespace {

TEST(NormalizeBaseUrl, WritesTheStandardFormWithoutOneTrailingSlash) {
  const struct {
    const char* input;
    const char* expected;
  } cases[] = {
      {"http://127.0.0.1:11434", "http://127.0.0.1:11434"},
      {"http://127.0.0.1:11434/", "http://127.0.0.1:11434"},
      {"https://API.Example.com:443/v1/", "https://api.example.com/v1"},
      {"https://api.example.com/v1//", "https://api.example.com/v1/"},
      {"  http://localhost:80/a/../v1  ", "http://localhost/v1"},
      {"http://[::1]:8080/v1", "http://[::1]:8080/v1"},
      {"http://host/a b", "http://host/a%20b"},
  };
  for (const auto& c : cases) {
    const auto normalized = normalize_base_url(c.input, false);
    ASSERT_TRUE(normalized) << c.input << ": " << normalized.error().message;
    EXPECT_EQ(*normalized, c.expected) << c.input;
  }
}

// A bare "?" or "#" is refused just like one with text after it, and so is any user name or
// password. All of these share one error text and kind.
TEST(NormalizeBaseUrl, RefusesWhatCannotBeAnApiBase) {
  for (const char* input : {"", "not a url", "ftp://host/", "file:///tmp", "http://user@host/", "http://:pw@host/",
                            "http://host/?", "http://host/?a=1", "http://host/#", "http://host/#x", "http:///",
                            "mailto:x@y", "http://exa mple.com/"}) {
    const auto normalized = normalize_base_url(input, false);
    ASSERT_FALSE(normalized) << input;
    EXPECT_EQ(normalized.error(), (ModelApiError{kBaseUrlText, std::nullopt, ProviderErrorKind::InvalidRequest}))
        << input;
  }
  // With the flag set, plain http is refused even for a loopback address.
  for (const char* input : {"http://api.example.com", "http://127.0.0.1:8080/v1"}) {
    const auto normalized = normalize_base_url(input, true);
    ASSERT_FALSE(normalized) << input;
    EXPECT_EQ(normalized.error().message, kCloudHttpsText);
    // The same address passes with the flag off, so the flag alone caused the refusal.
    EXPECT_TRUE(normalize_base_url(input, false)) << input;
  }
}

// Two dots are refused only where they fill a whole piece between "/" or "?" marks: "/a/.." and
// "/a?.." fail, while "/a..b" and "/a?x=.." pass. A single dot segment is allowed.
TEST(ValidateApiPath, KeepsPathsInsideTheBase) {
  for (const char* path : {"chat", "//chat", "/a/../b", "/a/..", "/a?..", "/a#b", "/a b", "", "/a\tb", "/a\x7f"}) {
    const auto checked = validate_api_path(path);
    ASSERT_FALSE(checked) << path;
    EXPECT_EQ(checked.error().message, kInvalidApiPathText);
  }
  for (const char* path : {"/", "/a/./b", "/a..b", "/a?x=..", "/models?x=1", "/api/chat"}) {
    EXPECT_TRUE(validate_api_path(path)) << path;
  }
}

// The address is only a placeholder for building headers and messages; no request is sent to it.
ProviderEndpoint endpoint_of(const char* kind, WireStyle style) {
  return new_provider_endpoint("p1", "Local", kind, false, style, "http://127.0.0.1:1");
}

TEST(RequestHeaders, CredentialHeaderDependsOnTheWireStyle) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Reduces headers to name and value, so the comparison covers their order but not the sensitive
  // flag, which is checked separately.
  const auto pairs = [](const std::vector<common::http::Header>& headers) {
    Pairs out;
    for (const auto& header : headers) out.emplace_back(header.name, header.value);
    return out;
  };
  const auto anthropic = build_request_headers(endpoint_of("anthropic", WireStyle::Anthropic), "k1");
  ASSERT_TRUE(anthropic);
  EXPECT_EQ(pairs(*anthropic),
            (Pairs{{"content-type", "application/json"}, {"x-api-key", "k1"}, {"anthropic-version", "2023-06-01"}}));
  EXPECT_TRUE((*anthropic)[1].sensitive);
  // A tab and bytes above 0x7F are allowed in a key and reach the header unchanged.
  const auto openrouter = build_request_headers(endpoint_of("openrouter", WireStyle::Chat), "k\t\xc3\xa9");
  ASSERT_TRUE(openrouter);
  EXPECT_EQ(pairs(*openrouter), (Pairs{{"content-type", "application/json"},
                                      {"authorization", "Bearer k\t\xc3\xa9"},
                                      {"x-title", "Wrenhollow"}}));
  const auto keyless = build_request_headers(endpoint_of("OpenRouter", WireStyle::Ollama), std::nullopt);
  ASSERT_TRUE(keyless);
  EXPECT_EQ(pairs(*keyless), (Pairs{{"content-type", "application/json"}}));
  // A newline, a NUL and a DEL each make the key unusable. The length 3 is given because the
  // string would otherwise end at its NUL.
  for (const std::string& key : {std::string("a\nb"), std::string("a\0b", 3), std::string("a\x7f")}) {
    const auto refused = build_request_headers(endpoint_of("vllm", WireStyle::Chat), key);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, kApiKeyHeaderText);
  }
}

// Only an absent key is replaced. An empty key yields no bearer, even for the local service.
TEST(RequestHeaders, LocalServiceBearerOnlyStandsInForAMissingKey) {
  const ModelClientSettings settings;
  const auto local_service = endpoint_of("zeredazad", WireStyle::Chat);
  EXPECT_EQ(local_service_bearer(std::nullopt, local_service, settings), "tessaril-harbor");
  EXPECT_EQ(local_service_bearer(std::string(), local_service, settings), std::nullopt);
  EXPECT_EQ(local_service_bearer(std::string("mine"), local_service, settings), "mine");
  EXPECT_EQ(local_service_bearer(std::nullopt, endpoint_of("lmstudio", WireStyle::Chat), settings), std::nullopt);
  // The replacement is read from the settings, so a different setting gives a different bearer.
  EXPECT_EQ(local_service_bearer(std::nullopt, local_service, ModelClientSettings{"other"}), "other");
}

// "error.message" is tried first, then "error" itself, then the top-level "message". Empty
// strings, 0 and null are passed over, while 42 and true are shown as text. A message of 1000
// characters is left out entirely instead of being cut, and a body that is not JSON leaves only
// the status.
TEST(HttpErrorMessage, TakesTheFirstUsableMessageOfAJsonBody) {
  const struct {
    std::string body;
    const char* expected;
  } cases[] = {
      {R"({"error":{"message":"bad key sk-123"}})", "Local: HTTP 401 \u2014 bad key [redacted]"},
      {R"({"error":"quota","message":"other"})", "Local: HTTP 401 \u2014 quota"},
      {R"({"error":{"message":""},"message":"top"})", "Local: HTTP 401 \u2014 top"},
      {R"({"error":{"message":42}})", "Local: HTTP 401 \u2014 42"},
      {R"({"error":true})", "Local: HTTP 401 \u2014 true"},
      {R"({"error":0,"message":null})", "Local: HTTP 401"},
      {"<html>bad gateway</html>", "Local: HTTP 401"},
      {"{\"message\":\"" + std::string(1000, 'x') + "\"}", "Local: HTTP 401"},
      {"", "Local: HTTP 401"},
  };
  // The last argument is the key in use, which is replaced by "[redacted]" wherever the message
  // quotes it.
  for (const auto& c : cases) EXPECT_EQ(http_error_message("Local", 401, c.body, "sk-123"), c.expected) << c.body;
}

// The last entry of causes is the one shown, with the key blanked out.
TEST(TransportErrorMessage, ShowsTheInnermostCauseRedactedAndCut) {
  const auto endpoint = endpoint_of("vllm", WireStyle::Chat);
  common::http::HttpError error;
  error.causes = {"request failed", "connect", "Connection refused for sk-9"};
  EXPECT_EQ(transport_error_message(endpoint, "sk-9", error, "request failed"),
            (ModelApiError{"Local: request failed (Connection refused for [redacted]).", std::nullopt,
                           ProviderErrorKind::TransportFailure}));
  // The cause is cut from 400 to 300 characters. The timed_out flag changes the error's kind but
  // not its text.
  error.causes = {std::string(400, 'e')};
  error.timed_out = true;
  const auto long_error = transport_error_message(endpoint, std::nullopt, error, "response ended early");
  EXPECT_EQ(long_error.kind, ProviderErrorKind::TimedOut);
  EXPECT_EQ(long_error.message, "Local: response ended early (" + std::string(300, 'e') + ").");
}

// Both the address and the body are wrong in the first call, and the address is the one reported.
TEST(ValidateStreamRequest, ChecksBaseThenBodyThenModelThenStream) {
  auto cloud = new_provider_endpoint("p", "Cloud", "openai", true, WireStyle::Chat, "http://api.example.com");
  EXPECT_EQ(validate_stream_request(cloud, "m", common::testing::parse("[]")).error().message, kCloudHttpsText);
  // With the address accepted, the table below reaches the body checks.
  cloud.base_url = "https://api.example.com";
  const struct {
    const char* body;
    const char* refusal;
  } cases[] = {
      {"[]", kBodyObjectText},
      {R"({"model":"M","stream":true})", kBodyModelText},
      {R"({"stream":true})", kBodyModelText},
      {R"({"model":"m"})", kBodyStreamText},
      {R"({"model":"m","stream":false})", kBodyStreamText},
      {R"({"model":"m","stream":"true"})", kBodyStreamText},
      {R"({"model":"m","stream":true})", nullptr},
  };
  // The model must match in case, so "M" is not "m", and a missing model is refused like a wrong
  // one. The string "true" does not count as the boolean. A null refusal marks the body that must
  // pass.
  for (const auto& c : cases) {
    const auto checked = validate_stream_request(cloud, "m", common::testing::parse(c.body));
    if (c.refusal == nullptr) {
      EXPECT_TRUE(checked) << c.body;
    } else {
      ASSERT_FALSE(checked) << c.body;
      EXPECT_EQ(checked.error().message, c.refusal) << c.body;
    }
  }
}

}  // namespace
}  // namespace brackmoor::providers
