// The page scripts: their configurations and builders byte for byte, and
// every built script parsed by Node as one expression. What they do in a
// page is checked in Chromium (page_scripts_chromium_test.cpp).
#include "browser-controller/pages/page_scripts.h"

#include "common/json/json.h"
#include "common/os/tests/temp_dir.h"

#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

namespace brackmoor::browser {
namespace {

namespace bj = boost::json;
namespace cj = common::json;
namespace fs = std::filesystem;

// ---- Configurations and builders ----

TEST(PageScripts, TheStateKeyIsThePrefixAndThePageId) {
  EXPECT_EQ(page_state_key("3f2b8a9e-0000-4000-8000-000000000001"),
            "__brackmoorBrowserController_3f2b8a9e-0000-4000-8000-000000000001");
  EXPECT_EQ(json_string_literal("a\"b\\c\n\u2028é"), "\"a\\\"b\\\\c\\n\u2028é\"");
}

TEST(PageScripts, ConfigurationsAreWrittenCompactInTheirKeyOrder) {
  EXPECT_EQ(observation_config_json(
                ObservationConfig{.page_id = "p\"1", .revision = 18446744073709551615u, .references = {"a", "b"}}),
            R"({"page_id":"p\"1","revision":18446744073709551615,"references":["a","b"]})");
  EXPECT_EQ(observation_config_json(ObservationConfig{.page_id = "", .revision = 0, .references = {}}),
            R"({"page_id":"","revision":0,"references":[]})");
  EXPECT_EQ(action_config_json(ActionConfig{.page_id = "p",
                                            .revision = 4,
                                            .mutation_revision = 2,
                                            .reference = "r",
                                            .action = "scroll",
                                            .value = "",
                                            .delta_x = 120,
                                            .delta_y = -0.5}),
            R"({"page_id":"p","revision":4,"mutation_revision":2,"reference":"r","action":"scroll","value":"",)"
            R"("delta_x":120.0,"delta_y":-0.5})");
  EXPECT_EQ(action_config_json(ActionConfig{.page_id = "p",
                                            .revision = 1,
                                            .mutation_revision = 0,
                                            .reference = "r",
                                            .action = "fill",
                                            .value = "x\ny",
                                            .delta_x = std::numeric_limits<double>::infinity(),
                                            .delta_y = std::nan("")}),
            R"({"page_id":"p","revision":1,"mutation_revision":0,"reference":"r","action":"fill","value":"x\ny",)"
            R"("delta_x":null,"delta_y":null})");
}

TEST(PageScripts, TheConfigurationAndKeyStandInTheBuiltScripts) {
  const std::string config = observation_config_json(
      ObservationConfig{.page_id = "page", .revision = 3, .references = {"r1"}});
  const std::string observation = build_observation_script(config, "__brackmoorBrowserController_page");
  EXPECT_NE(observation.find("const config = " + config + ";"), std::string::npos);
  EXPECT_NE(observation.find("const stateKey = \"__brackmoorBrowserController_page\";"), std::string::npos);
  EXPECT_NE(observation.find(
                R"(document.querySelectorAll("button,a[href],input:not([type=hidden]),textarea,select"))"),
            std::string::npos);
  EXPECT_NE(observation.find("candidates: 4096, name: 256, value: 256,"), std::string::npos);
  EXPECT_NE(observation.find("title: 256, url: 2048, text: 16384,"), std::string::npos);
  EXPECT_EQ(observation.find('@'), std::string::npos);  // every marker was filled
  const std::string action = build_action_script(R"({"action":"@CONFIG@"})", "k@STATE_KEY@");
  // What is inserted is never taken for a marker.
  EXPECT_NE(action.find(R"(const config = {"action":"@CONFIG@"};)"), std::string::npos);
  EXPECT_NE(action.find(R"(const stateKey = "k@STATE_KEY@";)"), std::string::npos);
  EXPECT_EQ(metadata_script().find('@'), std::string::npos);
}

TEST(PageScripts, ScrollDistancesAreClampedShortestDecimalsWithoutExponent) {
  struct Case {
    double delta_x;
    double delta_y;
    std::string script;
  };
  const std::vector<Case> cases = {
      {0, 120, "window.scrollBy({left:0,top:120,behavior:'instant'})"},
      {-3000, 0.5, "window.scrollBy({left:-3000,top:0.5,behavior:'instant'})"},
      {1e9, -1e9, "window.scrollBy({left:3000,top:-3000,behavior:'instant'})"},
      {std::nan(""), std::numeric_limits<double>::infinity(), "window.scrollBy({left:0,top:0,behavior:'instant'})"},
      {1e-7, 1.5e-7, "window.scrollBy({left:0.0000001,top:0.00000015,behavior:'instant'})"},
      {2999.9999, -0.001, "window.scrollBy({left:2999.9999,top:-0.001,behavior:'instant'})"},
      {123.456, 1e-300, "window.scrollBy({left:123.456,top:0." + std::string(299, '0') + "1,behavior:'instant'})"},
  };
  for (const Case& each : cases) {
    EXPECT_EQ(build_scroll_script(each.delta_x, each.delta_y), each.script);
  }
  // Numbers past the clamp's reach are laid out without exponent too.
  EXPECT_EQ(plain_decimal(1e21), "1000000000000000000000");
  EXPECT_EQ(plain_decimal(1.25e17), "125000000000000000");
  EXPECT_EQ(plain_decimal(-2.5e-6), "-0.0000025");
  EXPECT_EQ(plain_decimal(-0.0), "-0");
  EXPECT_EQ(plain_decimal(0.1 + 0.2), "0.30000000000000004");
  for (double value : {0.1, 1e-7, 123.456, 2999.9999, 1e21, -2.5e-6, 5e-324}) {
    EXPECT_EQ(std::strtod(plain_decimal(value).c_str(), nullptr), value) << plain_decimal(value);
  }
}

// ---- Node parses every built script as one expression ----

TEST(PageScripts, EveryBuiltScriptParsesAsOneExpression) {
  common::os::testing::TempDir temp;
  const std::string awkward_key = page_state_key("id\"with'quotes\\and\u2028</script>${x}");
  bj::object scripts;
  scripts["observation"] = build_observation_script(
      observation_config_json(ObservationConfig{
          .page_id = "id\"with'quotes\\and\u2028</script>${x}", .revision = 1, .references = {"a", "b\"c"}}),
      awkward_key);
  for (const char* action : {"click", "fill", "press", "scroll", "other"}) {
    scripts[std::string("action ") + action] = build_action_script(
        action_config_json(ActionConfig{.page_id = "p`q",
                                        .revision = 2,
                                        .mutation_revision = 1,
                                        .reference = "r\n",
                                        .action = action,
                                        .value = "v'\"\\\u2029",
                                        .delta_x = 1e-7,
                                        .delta_y = std::nan("")}),
        awkward_key);
  }
  scripts["metadata"] = metadata_script();
  scripts["scroll"] = build_scroll_script(1e-7, -1e9);
  scripts["a broken text, to show the check can fail"] = "(() => { return {a: 1 };";

  const fs::path list = temp / "scripts.json";
  common::os::testing::write_plain(list, cj::to_string(scripts));
  const fs::path checker = temp / "check.js";
  common::os::testing::write_plain(checker, R"JS(
const vm = require("vm");
const scripts = JSON.parse(require("fs").readFileSync(process.argv[2], "utf8"));
for (const [name, text] of Object.entries(scripts)) {
  try {
    new vm.Script(text);
    new Function("return (" + text + "\n);");
    console.log("parsed: " + name);
  } catch (error) {
    console.log("refused: " + name);
  }
}
)JS");
  const fs::path out = temp / "out.txt";
  const std::string command = "node '" + checker.string() + "' '" + list.string() + "' > '" + out.string() + "' 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << common::os::testing::read_plain(out);
  EXPECT_EQ(common::os::testing::read_plain(out),
            "parsed: observation\nparsed: action click\nparsed: action fill\nparsed: action press\n"
            "parsed: action scroll\nparsed: action other\nparsed: metadata\nparsed: scroll\n"
            "refused: a broken text, to show the check can fail\n");
}

}  // namespace
}  // namespace brackmoor::browser
