// Request bodies of each wire style against the bodies written out by hand
// in data/<style>.jsonl: one case per line, its inputs beside the expected
// path and body, or the expected refusal.
#include "common/json/json.h"
#include "common/testing/source_file.h"
#include "providers/api/json_fields.h"
#include "providers/api/provider_endpoint.h"
#include "providers/api/request_model_settings.h"
#include "providers/build/request_body.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace brackmoor::providers {
namespace {

namespace bj = boost::json;

// Stands in for an absent member as a JSON null. It lives at namespace scope because member hands
// out references to it.
const bj::value kNoMember;

// An absent key and an explicit null look the same to the caller. Code that must tell them apart
// asks if_contains itself, as check_case does for "responseSchema".
const bj::value& member(const bj::object& object, std::string_view key) {
  const bj::value* found = object.if_contains(key);
  return found ? *found : kNoMember;
}

std::optional<std::uint64_t> optional_number(const bj::object& object, std::string_view key) {
  const bj::value* found = object.if_contains(key);
  if (found == nullptr) return std::nullopt;
  // A member that is present but not usable as an unsigned number fails the test here, so a slip
  // in the data does not pass as an absent value.
  auto number = json_u64(*found);
  EXPECT_TRUE(number) << key;
  return number;
}

// Without an "endpoint" object the case runs against a non-cloud "openai" endpoint. A "kind" or
// "cloud" of the wrong type throws from as_string or as_bool, which fails the test.
ProviderEndpoint case_endpoint(const bj::object& line, WireStyle style) {
  const bj::value& given = member(line, "endpoint");
  const bj::object empty;
  const bj::object& fields = given.is_object() ? given.get_object() : empty;
  const std::string kind = fields.contains("kind") ? std::string(fields.at("kind").as_string()) : "openai";
  const bool cloud = fields.contains("cloud") && fields.at("cloud").as_bool();
  ProviderEndpoint endpoint = new_provider_endpoint("p1", "Test provider", kind, cloud, style, "http://127.0.0.1:9/v1");
  endpoint.runtime_context = optional_number(fields, "runtimeContext");
  if (const bj::value* mode = fields.if_contains("runtimeContextMode")) {
    endpoint.runtime_context_mode = std::string(mode->as_string());
  }
  return endpoint;
}

RequestModelSettings case_settings(const bj::object& line) {
  // Each case needs a "model" object with a string "id", or the accessors throw. The other members
  // are optional.
  const bj::object& model = member(line, "model").as_object();
  RequestModelSettings settings;
  settings.model_id = std::string(model.at("id").as_string());
  if (const bj::value* efforts = model.if_contains("efforts")) {
    for (const bj::value& effort : efforts->as_array()) settings.efforts.emplace_back(effort.as_string());
  }
  settings.context_override = optional_number(model, "contextOverride");
  settings.model_context_window = optional_number(model, "modelContextWindow");
  settings.catalog_context = optional_number(model, "catalogContext");
  settings.context_window = optional_number(model, "contextWindow");
  settings.max_output_tokens = optional_number(model, "maxOutputTokens");
  if (const bj::value* structured = model.if_contains("structuredOutputs")) {
    settings.structured_outputs = structured->as_bool();
  }
  return settings;
}

std::string text_member(const bj::object& line, std::string_view key) {
  const bj::value& value = member(line, key);
  return value.is_string() ? std::string(value.get_string()) : std::string();
}

const bj::array& array_member(const bj::object& line, std::string_view key) {
  static const bj::array kEmpty;
  const bj::value& value = member(line, key);
  return value.is_array() ? value.get_array() : kEmpty;
}

// The ASSERT macros return from this function alone, so after a failed case the test goes on with
// the next line. SCOPED_TRACE adds the case name to the failures reported meanwhile.
void check_case(const bj::object& line, WireStyle style) {
  const std::string name = text_member(line, "case");
  SCOPED_TRACE(name);
  const ProviderEndpoint endpoint = case_endpoint(line, style);
  const RequestModelSettings settings = case_settings(line);
  // Kept as a pointer: an absent schema is passed as a null pointer, while a schema written as
  // JSON null is passed as a pointer to that value.
  const bj::value* schema = line.if_contains("responseSchema");
  const auto built = build_request_body(endpoint, settings, array_member(line, "messages"), text_member(line, "system"),
                                        array_member(line, "tools"), text_member(line, "effort"),
                                        optional_number(line, "outputLimit").value_or(0), schema);
  // An "error" member makes the line a refusal case, whose message must match exactly and which
  // carries no status. The early return is needed because there is no body to compare.
  if (const bj::value* error = line.if_contains("error")) {
    ASSERT_FALSE(built) << common::json::to_string(built->body);
    EXPECT_EQ(built.error().message, error->as_string());
    EXPECT_EQ(built.error().kind, ProviderErrorKind::InvalidRequest);
    EXPECT_FALSE(built.error().status);
    return;
  }
  ASSERT_TRUE(built) << built.error().message;
  EXPECT_EQ(built->path, member(line, "path").as_string());
  // The expected body goes through the same writer, so member order, number
  // kinds and every value are compared as they appear on the wire.
  EXPECT_EQ(common::json::to_string(built->body), common::json::to_string(member(line, "body")));
}

class RequestBodyCases : public testing::TestWithParam<const char*> {};

TEST_P(RequestBodyCases, BodiesMatchTheHandWrittenOnes) {
  const std::string protocol = GetParam();
  const auto style = parse_http_protocol(protocol);
  ASSERT_TRUE(style);
  const auto path = common::testing::source_file(__FILE__).parent_path() / "data" / (protocol + ".jsonl");
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in.good()) << path;
  common::json::ParseOptions strict;
  // A member written twice in a case stops the test, instead of letting one of the two values be
  // compared unnoticed.
  strict.duplicates = common::json::DuplicateKeys::Reject;
  std::string text;
  int cases = 0;
  // The count includes blank lines, since continue still runs the increment, so the reported
  // number matches the line in the data file.
  for (int number = 1; std::getline(in, text); ++number) {
    if (text.empty()) continue;
    auto line = common::json::parse(text, strict);
    ASSERT_TRUE(line) << path << ":" << number << ": " << line.error().display();
    check_case(line->as_object(), *style);
    ++cases;
  }
  // Without this check an empty data file would pass without testing anything.
  EXPECT_GT(cases, 0) << path;
}

// Each name serves as the protocol to parse, the stem of the data file and the suffix of the test
// name. GoogleTest does not accept a dash in that suffix, so a style name with one would need
// mapping here.
INSTANTIATE_TEST_SUITE_P(WireStyles, RequestBodyCases, testing::Values("responses", "chat", "anthropic", "ollama"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
}  // namespace brackmoor::providers
