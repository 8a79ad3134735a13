/*
 * Checks what a server process is given, what is hidden from the texts it sends back, and how such
 * texts and values are limited. The first two tests share one configuration, whose allowlist
 * decides both which engine variables reach the process and which of their values are redacted.
 * The last test covers the JSON form of the private part, where writing and reading must be
 * inverse.
 */
#include "mcp/config/mcp_text.h"

#include "common/json/json.h"
#include "mcp/config/private_config.h"

#include <gtest/gtest.h>

#include <string>

namespace brackmoor::mcp {
namespace {

McpServerConfig stdio_config() {
  McpServerConfig config;
  config.id = "s";
  config.env_allowlist = {"X_OK", "Y"};
  return config;
}

TEST(McpProcessEnvironment, TakesBaselineAndAllowedNamesThenThePrivateEnv) {
  // OPENAI_API_KEY is neither baseline nor allowed, and "path" does not count as PATH. Y is
  // allowed by name, yet its value looks like an exported shell function and is left out.
  const EnvironmentSnapshot engine = {{"PATH", "/bin"},     {"HOME", "/h"}, {"OPENAI_API_KEY", "sk"},
                                      {"X_OK", "x"},        {"Y", "() { :; }"}, {"path", "lower"},
                                      {"LANG", "C.UTF-8"}};
  // HOME is set on both sides, and the private value replaces the engine's "/h".
  PrivateConfig secret{.args = {}, .env = {{"TOKEN", "tok-1234"}, {"HOME", "/private"}}, .headers = {}};
  const NameValueMap expected = {{"HOME", "/private"}, {"LANG", "C.UTF-8"}, {"PATH", "/bin"}, {"TOKEN", "tok-1234"},
                                 {"X_OK", "x"}};
  EXPECT_EQ(build_mcp_process_environment(stdio_config(), secret, engine), expected);
}

TEST(McpRedaction, HidesPrivateValuesWhereverAServerEchoesThem) {
  McpServerConfig config = stdio_config();
  // PATH is passed on but not allowlisted, so its value stays readable below, unlike that of X_OK.
  const EnvironmentSnapshot engine = {{"X_OK", "allowed-value"}, {"PATH", "/usr/bin"}};
  PrivateConfig secret{.args = {"--key=abcd", "ab"}, .env = {{"T", "tok-1234"}}, .headers = {{"H", "hv"}}};
  Redactor redactor{config, secret, engine};
  EXPECT_EQ(redactor.text("a tok-1234 b tok-1234"), "a [redacted] b [redacted]");
  EXPECT_EQ(redactor.text("use --key=abcd with allowed-value in /usr/bin"), "use [redacted] with [redacted] in /usr/bin");
  // Values shorter than four bytes only where they are the whole text.
  EXPECT_EQ(redactor.text("ab"), "[redacted]");
  EXPECT_EQ(redactor.text("abc hv"), "abc hv");
  EXPECT_EQ(redactor.text("hv"), "[redacted]");
  config.redact_arguments = false;
  // The redactor was built before the flag changed and still follows it, so it refers to the
  // caller's config, which must outlive it.
  EXPECT_EQ(redactor.text("--key=abcd"), "--key=abcd");
  bj::value tree = common::json::parse(R"({"tok-1234":["x tok-1234",{"k":"tok-1234"}],"n":1})").value();
  // Arguments are still exempt here, but the env value is hidden at any depth. Member names and
  // numbers stay as they are.
  redactor.value(tree);
  EXPECT_EQ(common::json::to_string(tree), R"({"tok-1234":["x [redacted]",{"k":"[redacted]"}],"n":1})");
  EXPECT_EQ(redactor.clipped(std::string(700, 'e') + "tok-1234"), std::string(600, 'e'));
}

TEST(McpText, ClipsCharactersAndBlanksControls) {
  // The literal is split after \x7f because the "d" would otherwise be read as another hex digit.
  EXPECT_EQ(clip_mcp_text("a\tb\nc\x7f" "d\u0085e", 100), "a b c d e");
  // The limit counts characters: three of 2 bytes and one of 4 make 10 bytes.
  EXPECT_EQ(clip_mcp_text("ééé😀x", 4), "ééé😀");
  EXPECT_EQ(clip_mcp_text("short", 120), "short");
}

TEST(McpText, SizeChecksCountCompactJsonUpToTheLimit) {
  // The two quotes count: 524286 + 2 is exactly the limit and passes.
  const bj::value exact = bj::string(std::string(524'286, 'a'));
  EXPECT_EQ(check_mcp_json_size(exact, kMcpResultLimit, "MCP tool result"), std::nullopt);
  const bj::value over = bj::string(std::string(524'287, 'a'));
  EXPECT_EQ(check_mcp_json_size(over, kMcpResultLimit, "MCP tool result"),
            "MCP tool result exceeds the 524288-byte limit.");
}

TEST(McpText, CapabilitiesAndTimeLimits) {
  const bj::value caps = common::json::parse(R"({"a":{},"b":0,"c":null,"d":false,"e":true})").value();
  // Only a missing, null or false member is off; 0 and {} count as on.
  EXPECT_TRUE(mcp_capability_enabled(caps, "a"));
  EXPECT_TRUE(mcp_capability_enabled(caps, "b"));
  EXPECT_FALSE(mcp_capability_enabled(caps, "c"));
  EXPECT_FALSE(mcp_capability_enabled(caps, "d"));
  EXPECT_TRUE(mcp_capability_enabled(caps, "e"));
  EXPECT_FALSE(mcp_capability_enabled(caps, "missing"));
  McpServerConfig config;
  config.timeout_ms = 30'000;
  // 100 is raised to the floor of 250, while 100000 is cut to the configured 30000.
  EXPECT_EQ(effective_mcp_timeout(config, 100), 250u);
  EXPECT_EQ(effective_mcp_timeout(config, 100'000), 30'000u);
  EXPECT_EQ(effective_mcp_timeout(config, std::nullopt), 30'000u);
  config.timeout_ms = 120'000;
  EXPECT_EQ(effective_mcp_timeout(config, std::nullopt), 120'000u);
}

TEST(McpPrivateConfig, WritesItsJsonFormAndReadsItStrictly) {
  PrivateConfig config{.args = {"a", "b"}, .env = {{"Z", "1"}, {"A", "2"}}, .headers = {{"H", "v"}}};
  EXPECT_EQ(private_config_json(config), R"({"args":["a","b"],"env":{"A":"2","Z":"1"},"headers":{"H":"v"}})");
  EXPECT_EQ(read_private_config(private_config_json(config)), config);
  EXPECT_EQ(read_private_config(R"({"args":[],"env":{},"headers":{}})"), PrivateConfig{});
  // The array form is read by position: args, env, headers.
  EXPECT_EQ(read_private_config(R"([["a","b"],{"A":"2","Z":"1"},{"H":"v"}] )"), config);
  // A repeated name inside env takes the last value, but a repeated top-level member is refused
  // below.
  EXPECT_EQ(read_private_config(R"({"args":[],"env":{"A":"1","A":"2"},"headers":{},"other":1})")->env.at("A"), "2");
  EXPECT_EQ(read_private_config(R"({"args":[]})"), std::nullopt);
  EXPECT_EQ(read_private_config(R"({"args":[],"args":[],"env":{},"headers":{}})"), std::nullopt);
  EXPECT_EQ(read_private_config(R"({"args":[1],"env":{},"headers":{}})"), std::nullopt);
  EXPECT_EQ(read_private_config(R"([[],{}])"), std::nullopt);
  EXPECT_EQ(read_private_config(R"({"args":[],"env":{},"headers":{}} x)"), std::nullopt);
}

}  // namespace
}  // namespace brackmoor::mcp
