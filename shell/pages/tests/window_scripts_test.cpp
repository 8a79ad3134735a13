#include "shell/pages/window_scripts.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "shell/pages/tests/support/node_script.h"

namespace brackmoor::shell {
namespace {

const Appearance kDefaultLook;
const Appearance kSavedLook{"kin", false, 120, std::nullopt};

TEST(WindowScripts, AppWindowsGetPlatformLabelAndAppearanceByteExact) {
  EXPECT_EQ(app_window_script("main", kDefaultLook),
            "window.__BRACKMOOR_PLATFORM__=\"linux\";window.__BRACKMOOR_WINDOW__=\"main\";"
            "window.__BRACKMOOR_BOOT_APPEARANCE__="
            "{\"animatedStars\":null,\"chatScale\":null,\"palette\":\"brackmoor\",\"uiScale\":null};");
  EXPECT_EQ(app_window_script("pet-\"a\\b", kSavedLook),
            "window.__BRACKMOOR_PLATFORM__=\"linux\";window.__BRACKMOOR_WINDOW__=\"pet-\\\"a\\\\b\";"
            "window.__BRACKMOOR_BOOT_APPEARANCE__="
            "{\"animatedStars\":false,\"chatScale\":null,\"palette\":\"kin\",\"uiScale\":120};");
}

TEST(WindowScripts, TheStartUpWindowGetsTheAppearanceOnly) {
  EXPECT_EQ(startup_window_script(Appearance{"zune", true, 70, 140}),
            "window.__BRACKMOOR_BOOT_APPEARANCE__="
            "{\"animatedStars\":true,\"chatScale\":140,\"palette\":\"zune\",\"uiScale\":70};");
}

// A page sees the globals as they were meant, whatever the label holds.
TEST(WindowScripts, APageReadsTheGlobalsBack) {
  const std::string label = "pet-\"q\\</script>\u2028\n";
  std::string program = "globalThis.window = globalThis;\n";
  program += "(0, eval)(" + testing::js_string(app_window_script(label, kSavedLook)) + ");\n";
  program += "console.log(JSON.stringify([window.__BRACKMOOR_PLATFORM__, window.__BRACKMOOR_WINDOW__ === " +
             testing::js_string(label) + ", window.__BRACKMOOR_BOOT_APPEARANCE__]));\n";
  EXPECT_EQ(testing::run_node(program),
            R"(["linux",true,{"animatedStars":false,"chatScale":null,"palette":"kin","uiScale":120}])"
            "\n");
}

TEST(WindowScripts, PetLabelsLoadThePetPage) {
  struct Case {
    std::string_view label;
    std::string_view page;
  };
  for (const Case& c : {Case{"main", "brackmoor://localhost/index.html"},
                        Case{"pet-", "brackmoor://localhost/src/pet.html"},
                        Case{"pet-1", "brackmoor://localhost/src/pet.html"},
                        Case{"Pet-1", "brackmoor://localhost/index.html"},
                        Case{"pet", "brackmoor://localhost/index.html"},
                        Case{"pets", "brackmoor://localhost/index.html"},
                        Case{"", "brackmoor://localhost/index.html"}}) {
    EXPECT_EQ(app_window_page(c.label), c.page) << c.label;
  }
}

}  // namespace
}  // namespace brackmoor::shell
