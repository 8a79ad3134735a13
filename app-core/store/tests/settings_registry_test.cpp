/*
 * Pins down which values the settings registry, the context layer check and the base address check
 * accept, and the exact text they answer with. Setting and layer values are written as JSON text
 * and parsed just before the check, so the JSON type of a value (5 against "5", 70.0 against 70)
 * is part of each case. Registry checks are reached through find_setting by name, the way a lookup
 * by key would go. Each test builds its own table and shares only pure helpers with the others, so
 * the tests can run in any order.
 */
#include "app-core/store/settings_registry.h"

#include "common/json/json.h"
#include "common/testing/json_text.h"

#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <set>
#include <string>

namespace brackmoor::core {
namespace {

using common::testing::parse;

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Adds the quotes and any escapes, so the result can stand alone as a JSON document or be spliced
// into a larger object or array text. Empty text becomes two quote characters, not nothing.
std::string json_text(const std::string& text) { return common::json::to_string(bj::value(text)); }

// The size is asserted first; the loop then checks each entry against itself, so a new setting is
// covered without a new line here, apart from the count.
TEST(SettingRegistry, HoldsFortyUniqueNamesWhoseDefaultsPassTheirOwnChecks) {
  auto registry = setting_registry();
  ASSERT_EQ(registry.size(), 40u);
  std::set<std::string_view> names;
  for (const SettingDescriptor& entry : registry) {
    // insert answers false in .second for a name already in the set, so a duplicate is reported at
    // its second appearance.
    EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
    EXPECT_TRUE(entry.validate(entry.make_default())) << entry.name;
    // Compares addresses, not contents: the lookup must return the registry's own entry. With a
    // duplicated name, at least one of the two entries would fail here as well.
    EXPECT_EQ(find_setting(entry.name), &entry);
  }
  // Lookup goes by the dotted name alone. "threshold" appears only in the path of
  // context.compactAtPercent, so it must not be found under this spelling.
  EXPECT_EQ(find_setting("context.threshold"), nullptr);
  EXPECT_EQ(find_setting("context.compactAtPercent")->path, "contextSettings.threshold");
  EXPECT_EQ(find_setting("updates.autoCheck")->path, "updateSettings.autoCheck");
  // The four pet entries come in this order.
  std::vector<std::string_view> pets;
  for (const auto& entry : registry)
    if (entry.name.starts_with("petAssistant.")) pets.push_back(entry.name);
  // Comparing whole vectors checks the order and also that no fifth entry has the prefix. The
  // parentheses around the vector are needed, since the macro would otherwise split its argument
  // at the commas inside the braces.
  EXPECT_EQ(pets, (std::vector<std::string_view>{"petAssistant.enabled", "petAssistant.size",
                                                 "petAssistant.selectedId", "petAssistant.position"}));
}

// One value tried against one setting, named by its key in the registry.
struct CheckCase {
  const char* setting;
  std::string value;  // JSON text
  bool accepted;
};

TEST(SettingRegistry, ChecksAcceptOnlyWhatEachSettingTakes) {
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  std::string upper_uuid = uuid;
  // The cast to unsigned char keeps std::toupper defined for any char value, since a negative
  // argument other than EOF is not allowed.
  for (char& c : upper_uuid) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string png = "data:image/png;base64,iVBORw0KGgo=";
  // Limits are mostly tested in pairs, the last value accepted and the first refused. The avatar
  // prefix has 22 characters, so 300000 - 22 more reach exactly 300,000 and one more is refused.
  // Lists end in a piece without a comma: 15 times "{}," plus "{}" makes 16 git providers,
  // accepted, and 16 times makes 17, refused. A whole number written as a decimal passes the
  // integer checks (70.0 yes, 70.5 no).
  const std::vector<CheckCase> cases = {
      {"user.name", json_text(std::string(80, 'n')), true},
      {"user.name", json_text(std::string(81, 'n')), false},
      {"user.name", json_text(repeat("\u00e9", 80)), true},  // characters, not bytes
      {"user.name", json_text("   "), false},
      {"user.name", json_text("\u3000"), false},
      {"user.name", "5", false},
      {"assistant.bio", json_text(std::string(64000, 'b')), true},
      {"assistant.bio", json_text(std::string(64001, 'b')), false},
      {"user.avatar", json_text(""), true},
      {"user.avatar", json_text(png), true},
      {"user.avatar", json_text("data:image/jpeg;base64,/9j/4AAQ"), false},
      {"user.avatar", json_text(std::string(21, 'a')), false},
      {"user.avatar", json_text("data:image/png;base64," + std::string(300000 - 22, 'A')), true},
      {"user.avatar", json_text("data:image/png;base64," + std::string(300001 - 22, 'A')), false},
      {"user.avatar", json_text("data:image/png;base64,"), true},  // the prefix alone
      {"user.avatar", json_text("data:image/png;base64"), false},
      {"user.avatar", json_text("DATA:IMAGE/PNG;BASE64,AAAA"), false},
      {"user.avatar", "null", false},
      {"user.avatar", "22", false},
      // The limit counts characters, not bytes.
      {"user.avatar", json_text("data:image/png;base64," + repeat("\u00e9", 300000 - 22)), true},
      {"user.avatar", json_text("data:image/png;base64," + repeat("\u00e9", 300001 - 22)), false},
      {"models.globalSelection", "null", true},
      {"models.globalSelection", R"({"providerId":"p","modelId":"m","effort":9})", true},
      {"models.globalSelection", R"("p/m")", false},
      {"models.globalSelection", R"({"providerId":"p","modelId":"  "})", false},
      {"models.globalSelection", R"({"providerId":"p"})", false},
      {"models.globalSelection", R"({"providerId":"p","modelId":)" + json_text(std::string(201, 'm')) + "}", false},
      {"petAssistant.selectedId", json_text(uuid), true},
      {"petAssistant.selectedId", json_text(""), true},
      {"petAssistant.selectedId", json_text(upper_uuid), false},
      {"petAssistant.selectedId", json_text(uuid.substr(1)), false},
      {"petAssistant.selectedId", json_text(uuid + "0"), false},
      {"petAssistant.size", "1.5", true},
      {"petAssistant.size", "2", true},
      {"petAssistant.size", "2.01", false},
      {"petAssistant.size", "0.99", false},
      {"petAssistant.position", "null", true},
      {"petAssistant.position", R"({"x":-99999,"y":0.0,"side":"left","vertical":null,"width":"w"})", true},
      {"petAssistant.position", R"({"x":100000,"y":0})", false},
      {"petAssistant.position", R"({"x":1.5,"y":0})", false},
      {"petAssistant.position", R"({"x":1})", false},
      {"petAssistant.position", R"({"x":1,"y":2,"side":"middle"})", false},
      {"petAssistant.position", R"({"x":1,"y":2,"vertical":""})", true},
      {"execution.maxToolCallsBetweenUpdates", "70.0", true},
      {"execution.maxToolCallsBetweenUpdates", "70.5", false},
      {"execution.maxToolCallsBetweenUpdates", R"("70")", false},
      {"execution.maxToolCallsBetweenUpdates", "10", true},
      {"execution.maxToolCallsBetweenUpdates", "1001", false},
      {"context.compactAtPercent", "30", true},
      {"context.compactAtPercent", "29", false},
      {"context.compactAtPercent", "90.0", true},
      {"usageLimits.cutoffDefaultRevision", "9223372036854775807", true},
      {"usageLimits.cutoffDefaultRevision", "1", false},
      {"appearance.palette", R"("zune")", true},
      {"appearance.palette", R"("Zune")", false},
      {"appearance.chatScale", "175", true},
      {"appearance.uiScale", "175", false},
      {"sidebar.collapsedProjects", "[\"a\",\"b\"]", true},
      {"sidebar.collapsedProjects", "[1]", false},
      {"sidebar.collapsedProjects", "[" + json_text(std::string(101, 'p')) + "]", false},
      {"git.providers", "[" + repeat("{},", 15) + "{}]", true},
      {"git.providers", "[" + repeat("{},", 16) + "{}]", false},
      {"git.identity", R"({"name":"","email":""})", true},
      {"git.identity", R"({"name":""})", false},
      {"git.identity", R"({"name":")" + std::string(100, 'n') + R"(","email":")" + std::string(254, 'e') + "\"}", true},
      {"git.identity", R"({"name":")" + std::string(101, 'n') + R"(","email":""})", false},
      {"mcp.servers", "[" + repeat("{},", 31) + "{}]", true},
      {"mcp.servers", "[" + repeat("{},", 32) + "{}]", false},
      {"memory.specifics", R"([{"id":"a","text":"t","scope":"global"},{"id":"b","text":"","scope":"project"}])", true},
      {"memory.specifics", R"([{"id":"a","text":"t","scope":"Global"}])", false},
      {"memory.specifics", R"([{"id":"a","scope":"global"}])", false},
      {"memory.specifics", "[{\"id\":\"a\",\"text\":" + json_text(std::string(4001, 't')) + ",\"scope\":\"global\"}]", false},
      {"browser.allowedOrigins", R"(["http://localhost:3000","https://Example.com/"])", true},
      {"browser.allowedOrigins", R"(["http://localhost:3000/app"])", false},
      {"browser.allowedOrigins", R"(["http://localhost:3000?x"])", false},
      {"browser.allowedOrigins", R"(["ftp://host"])", false},
      {"browser.allowedOrigins", R"(["http://user@host"])", false},
      {"browser.executable", json_text(std::string(4096, 'x')), true},
      {"browser.executable", json_text(std::string(4097, 'x')), false},
      {"providers.connections", "[1,\"x\"]", true},
      {"providers.connections", "{}", false},
      {"setup.complete", "0", false},
  };
  for (const auto& c : cases) {
    const SettingDescriptor* entry = find_setting(c.setting);
    // Must stop the test, because the next line dereferences the entry; a misspelled setting name
    // ends here with that name in the message.
    ASSERT_NE(entry, nullptr) << c.setting;
    // The value is cut to 80 characters in the message because some cases are hundreds of
    // thousands of characters long.
    EXPECT_EQ(entry->validate(parse(c.value)), c.accepted) << c.setting << " = " << c.value.substr(0, 80);
  }
}

TEST(ContextLayers, AcceptsOnlyCapsAndSharesInRange) {
  struct Case {
    std::string value;
    bool accepted;
  };
  // bio is passed as raw JSON text so that a case can give it a decimal or a quoted form; the
  // shares are plain integers. The other three caps stay at valid values, so a refusal comes from
  // the arguments.
  auto layers = [](std::string bio, int history, int chat, int tools) {
    return R"({"bio":)" + bio + R"(,"global":1024,"project":1536,"skills":4096,"history":)" + std::to_string(history) +
           R"(,"chat":)" + std::to_string(chat) + R"(,"tools":)" + std::to_string(tools) + "}";
  };
  // Several refused cases break just one rule: 41 + 39 + 20 is 100 but chat is below 40, 0 + 81 +
  // 19 is 100 but tools is below 20, and 10 + 50 + 39 is only 99. A negative history is refused
  // although -5 + 85 + 20 is 100. Unlike the integer settings above, 2048.0 is refused here. The
  // last two cases lack the skills key or are not an object.
  const std::vector<Case> cases = {
      {layers("2048", 15, 55, 30), true},  {layers("128", 0, 80, 20), true},   {layers("16000", 10, 60, 30), true},
      {layers("127", 15, 55, 30), false},  {layers("16001", 15, 55, 30), false}, {layers("2048.0", 15, 55, 30), false},
      {layers("\"2048\"", 15, 55, 30), false}, {layers("2048", 41, 39, 20), false}, {layers("2048", 0, 81, 19), false},
      {layers("2048", 10, 50, 39), false}, {layers("2048", -5, 85, 20), false},
      {R"({"bio":2048,"global":1024,"project":1536,"history":15,"chat":55,"tools":30})", false},
      {"[]", false},
  };
  for (const auto& c : cases) {
    auto result = validate_context_layers(parse(c.value));
    EXPECT_EQ(result.has_value(), c.accepted) << c.value;
    // error() may be read only when there is no value.
    if (!result) {
      EXPECT_EQ(result.error().text(), kContextLayersText);
    }
  }
  // Comparing serialized text also fixes the key order and the integer form, which a comparison of
  // objects could miss.
  EXPECT_EQ(common::json::to_string(context_layers_json(ContextLayers{})),
            R"({"bio":2048,"global":1024,"project":1536,"skills":4096,"history":15,"chat":55,"tools":30})");
  // The sentence is spelled out again because the loop above compares with the constant itself and
  // would not notice a change of wording.
  EXPECT_EQ(kContextLayersText,
            "Bio/specifics/skills caps must be 128\u2013" "16000 tokens. Chat/history/tools shares must total 100%, with "
            "at least 40% chat and 20% tools.");
}

TEST(BaseUrl, NormalisesOrRefusesWithTheSentence) {
  struct Case {
    const char* url;
    const char* mode;
    const char* result;  // or the error text
    bool ok;
  };
  // In the first case the outer spaces and the final slash go, scheme and host become lower case,
  // and the path keeps its capital: "/V1/" ends as "/V1". Several trailing slashes all go. The
  // mode is compared exactly, so "Cloud" does not demand HTTPS. A no-break space inside the
  // address is refused like a plain one.
  const std::vector<Case> cases = {
      {"  HTTP://LocalHost:8000/V1/ ", "local", "http://localhost:8000/V1", true},
      {"http://localhost:11434", "local", "http://localhost:11434", true},
      {"https://api.example.com//", "cloud", "https://api.example.com", true},
      {"http://api.example.com", "cloud", "Cloud API connections require HTTPS.", false},
      {"http://api.example.com", "Cloud", "http://api.example.com", true},
      {"ftp://host", "local", "Use an HTTP(S) API base URL without credentials or query parameters.", false},
      {"http://", "local", "Use an HTTP(S) API base URL without credentials or query parameters.", false},
      {"http://u:p@host", "local", "Use an HTTP(S) API base URL without credentials or query parameters.", false},
      {"http://host/a?b", "local", "Use an HTTP(S) API base URL without credentials or query parameters.", false},
      {"http://host/a#b", "local", "Use an HTTP(S) API base URL without credentials or query parameters.", false},
      {"http://host/a b", "local", "Use an HTTP(S) API base URL without credentials or query parameters.", false},
      {"http://host/a\u00a0b", "local", "Use an HTTP(S) API base URL without credentials or query parameters.", false},
  };
  for (const auto& c : cases) {
    auto result = normalize_base_url(c.url, c.mode);
    // Must stop on a mismatch, since the next line picks the value or the error by c.ok and would
    // otherwise read the one that is not there.
    ASSERT_EQ(result.has_value(), c.ok) << c.url;
    EXPECT_EQ(c.ok ? *result : result.error().text(), c.result) << c.url;
  }
}

}  // namespace
}  // namespace brackmoor::core
