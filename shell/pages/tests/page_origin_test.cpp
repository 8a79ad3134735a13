/*
 * Tests which page addresses count as the shell's own and which windows may use the desktop
 * commands from them. The refuse functions answer with an empty optional for an accepted call and
 * with the refusal text otherwise, and they look at the window before the page. Requests for
 * engine images follow the same window and page rules but answer with a plain bool.
 */
#include "shell/pages/page_origin.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace brackmoor::shell {
namespace {

TEST(AppOrigin, OnlyTheShellsOwnSchemeOnLocalhostWithItsSlash) {
  struct Case {
    std::string_view uri;
    bool own;
  };
  for (const Case& c : {Case{"brackmoor://localhost/", true},
                        Case{"brackmoor://localhost/index.html", true},
                        Case{"brackmoor://localhost/src/pet.html?x=1#y", true},
                        Case{"brackmoor://localhost", false},
                        Case{"brackmoor://localhost.evil/", false},
                        Case{"brackmoor://other/index.html", false},
                        Case{"BRACKMOOR://localhost/", false},
                        Case{"http://brackmoor.localhost/index.html", false},
                        Case{"https://brackmoor.localhost/index.html", false},
                        Case{"brackmoor-image://localhost/x.png", false},
                        Case{"about:blank", false},
                        Case{"https://example.com/", false},
                        Case{"", false}}) {
    EXPECT_EQ(is_app_origin(c.uri), c.own) << c.uri;
  }
}

constexpr std::string_view kOwnPage = "brackmoor://localhost/index.html";
constexpr std::string_view kForeignPage = "https://example.com/";
// An optional with no value, which is how the refuse functions say that nothing stands against the
// call.
constexpr std::optional<std::string_view> kAccepted;

TEST(PageCommands, InvokeChecksWindowAndChannelTogetherThenThePage) {
  struct Case {
    std::string_view label;
    std::string_view channel;
    std::string_view uri;
    std::optional<std::string_view> refusal;
  };
  // Window and channel are valid as a pair: main goes with brackmoor:invoke and pet-* with
  // brackmoor:pet. Swapping them gives the window refusal although both halves are known, and so
  // does an empty or differently cased channel.
  for (const Case& c : {
           Case{"main", "brackmoor:invoke", kOwnPage, kAccepted},
           Case{"pet-a", "brackmoor:pet", kOwnPage, kAccepted},
           Case{"pet-", "brackmoor:pet", kOwnPage, kAccepted},
           Case{"main", "brackmoor:pet", kOwnPage, kUntrustedWindowText},
           Case{"pet-a", "brackmoor:invoke", kOwnPage, kUntrustedWindowText},
           Case{"Main", "brackmoor:invoke", kOwnPage, kUntrustedWindowText},
           Case{"pet", "brackmoor:pet", kOwnPage, kUntrustedWindowText},
           Case{"Pet-a", "brackmoor:pet", kOwnPage, kUntrustedWindowText},
           Case{"startup", "brackmoor:invoke", kOwnPage, kUntrustedWindowText},
           Case{"main", "Brackmoor:invoke", kOwnPage, kUntrustedWindowText},
           Case{"main", "", kOwnPage, kUntrustedWindowText},
           // The window is judged first, so a foreign page in a foreign window hears of the window.
           Case{"startup", "brackmoor:invoke", kForeignPage, kUntrustedWindowText},
           Case{"main", "brackmoor:invoke", kForeignPage, kUntrustedOriginText},
           Case{"main", "brackmoor:invoke", "about:blank", kUntrustedOriginText},
           Case{"pet-a", "brackmoor:pet", "http://brackmoor.localhost/src/pet.html", kUntrustedOriginText},
       }) {
    EXPECT_EQ(refuse_invoke(c.label, c.channel, c.uri), c.refusal) << c.label << " " << c.channel << " " << c.uri;
  }
}

TEST(PageCommands, EvalResultAndRestartCheckTheirWindowsAndThePage) {
  struct Case {
    std::string_view label;
    std::string_view uri;
    std::optional<std::string_view> eval_result;
    std::optional<std::string_view> restart;
  };
  // Pets may hand in eval results but may not restart the service. That is why pet-a on a foreign
  // page gets two different texts: its window passes for the eval result, so the origin is
  // reported, while the restart already stops at the window.
  for (const Case& c : {
           Case{"main", kOwnPage, kAccepted, kAccepted},
           Case{"pet-a", kOwnPage, kAccepted, kUntrustedWindowText},
           Case{"startup", kOwnPage, kUntrustedWindowText, kUntrustedWindowText},
           Case{"MAIN", kOwnPage, kUntrustedWindowText, kUntrustedWindowText},
           Case{"main", kForeignPage, kUntrustedOriginText, kUntrustedOriginText},
           Case{"pet-a", kForeignPage, kUntrustedOriginText, kUntrustedWindowText},
       }) {
    EXPECT_EQ(refuse_eval_result(c.label, c.uri), c.eval_result) << c.label << " " << c.uri;
    EXPECT_EQ(refuse_restart_service(c.label, c.uri), c.restart) << c.label << " " << c.uri;
  }
}

TEST(PageCommands, EngineImagesOnlyForThePagesOfMainAndPets) {
  EXPECT_TRUE(may_request_engine_asset("main", kOwnPage));
  EXPECT_TRUE(may_request_engine_asset("pet-7", "brackmoor://localhost/src/pet.html"));
  // The page is the shell's own here, so the label alone causes the refusal; two lines down, pets
  // fails likewise for want of the hyphen.
  EXPECT_FALSE(may_request_engine_asset("startup", kOwnPage));
  EXPECT_FALSE(may_request_engine_asset("main", kForeignPage));
  EXPECT_FALSE(may_request_engine_asset("pets", kOwnPage));
}

}  // namespace
}  // namespace brackmoor::shell
