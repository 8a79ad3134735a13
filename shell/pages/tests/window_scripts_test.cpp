/*
 * Tests the scripts that prepare a window's page, the choice of page by window label and the
 * switch for WebKit automation. The script texts are compared byte for byte, and some also run in
 * node, where the values a page would read back are checked. The fault recorder is exercised
 * against a small imitation of a browser window, since node lacks the page events it listens for.
 */
#include "shell/pages/window_scripts.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "shell/pages/tests/support/node_script.h"

namespace brackmoor::shell {
namespace {

const Appearance kDefaultLook;
// The values are palette, animated stars, UI scale and chat scale, in that order. The scripts
// print the keys alphabetically, so 120 appears last as uiScale and the unset chat scale appears
// as null.
const Appearance kSavedLook{"kin", false, 120, std::nullopt};

TEST(WindowScripts, AppWindowsGetPlatformLabelAndAppearanceByteExact) {
  EXPECT_EQ(app_window_script("main", kDefaultLook),
            "window.__BRACKMOOR_PLATFORM__=\"linux\";window.__BRACKMOOR_WINDOW__=\"main\";"
            "window.__BRACKMOOR_BOOT_APPEARANCE__="
            "{\"animatedStars\":null,\"chatScale\":null,\"palette\":\"brackmoor\",\"uiScale\":null};");
  // A quote and a backslash in the label have to be escaped, or the string literal would end early
  // and the rest of the label would run as code.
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
  // The label holds characters that are awkward inside a script: a quote, a backslash, a closing
  // script tag, a line separator and a newline.
  const std::string label = "pet-\"q\\</script>\u2028\n";
  std::string program = "globalThis.window = globalThis;\n";
  // Calling eval through (0, eval) runs the text in the global scope, as a page's own script would
  // run. The script is quoted once more by js_string to travel inside the program, and eval undoes
  // that layer.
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
  // The prefix is pet- with its hyphen and in lower case. An empty tail is enough, so pet- loads
  // the pet page, while pet, pets and Pet-1 get the main page.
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

TEST(WindowScripts, OnlyOneTurnsAutomationOn) {
  EXPECT_TRUE(webkit_automation_switched_on("1"));
  // Null stands for a variable that is not set. The cast gives it the type of the string literals,
  // without which the type of the list could not be deduced.
  for (const char* value : {static_cast<const char*>(nullptr), "", "0", "true", "yes", " 1", "1 ", "01", "11"})
    EXPECT_FALSE(webkit_automation_switched_on(value)) << (value != nullptr ? value : "(unset)");
}

// The fault record in a stand-in window: each kind of fault as the page
// would dispatch it, and an array the page cannot swap.
TEST(WindowScripts, TheFaultRecordKeepsEachKindOfFault) {
  // Listeners are bound to a separate EventTarget, so that events dispatched on it reach the
  // recorder. This has to be in place before the recorder script runs and registers itself.
  std::string program =
      "const target = new EventTarget();\n"
      "globalThis.window = globalThis;\n"
      "globalThis.addEventListener = target.addEventListener.bind(target);\n"
      "class ErrorEvent extends Event { constructor(message) { super('error'); this.message = message;"
      " this.filename = 'brackmoor://localhost/a.js'; this.lineno = 7; } }\n"
      "globalThis.ErrorEvent = ErrorEvent;\n";
  program += "(0, eval)(" + testing::js_string(page_fault_recorder_script()) + ");\n";
  // A script error and a failed load share the event type error; the first is an ErrorEvent with a
  // message, the second a plain event whose target has a src. The target is set with
  // defineProperty because Event offers it as a getter without a setter. The assignment of an
  // empty array near the end has to have no effect.
  program +=
      "const fire = (type, fields) => { const e = new Event(type); Object.assign(e, fields);"
      " target.dispatchEvent(e); };\n"
      "target.dispatchEvent(new ErrorEvent('boom'));\n"
      "const failed = new Event('error');\n"
      "Object.defineProperty(failed, 'target', {value: {src: 'brackmoor://localhost/x.png'}});\n"
      "target.dispatchEvent(failed);\n"
      "fire('unhandledrejection', {reason: new Error('refused')});\n"
      "fire('unhandledrejection', {reason: 'plain'});\n"
      "fire('securitypolicyviolation', {violatedDirective: 'img-src', blockedURI: 'https://x.invalid/a.png'});\n"
      "fire('securitypolicyviolation', {violatedDirective: 'script-src', blockedURI: ''});\n"
      "window.__BRACKMOOR_TEST_PAGE_FAULTS__ = [];\n"
      "console.log(JSON.stringify(window.__BRACKMOOR_TEST_PAGE_FAULTS__));\n";
  // Six faults were fired and six entries are expected, so the assignment did not replace the
  // record. A rejection gives an Error's message or the plain string itself, and an empty
  // blockedURI is reported as inline.
  EXPECT_EQ(testing::run_node(program),
            R"([{"kind":"error","message":"boom at brackmoor://localhost/a.js:7"},)"
            R"({"kind":"load","message":"brackmoor://localhost/x.png"},)"
            R"({"kind":"rejection","message":"refused"},{"kind":"rejection","message":"plain"},)"
            R"({"kind":"policy","message":"img-src refused https://x.invalid/a.png"},)"
            R"({"kind":"policy","message":"script-src refused inline"}])"
            "\n");
}

}  // namespace
}  // namespace brackmoor::shell
