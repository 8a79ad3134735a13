// The desktop's browser preview over a real core and Debian's Chromium: the
// page opened as an inspector tab of the chat, its screenshot handed to the
// images role and appended to the chat in one message, and the checks in
// their order before anything starts.
#include "engine/browser/browser_preview.h"

#include "browser-controller/launch/tests/launch_fixture.h"
#include "common/json/json.h"
#include "common/text/base64.h"
#include "common/text/time.h"
#include "engine/browser/inspector_operations.h"
#include "engine/browser/inspector_tools.h"
#include "engine/browser/tests/support/shared_browser_fixture.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace brackmoor::engine::browser_unit {
// A namespace of its own: the engine's test files are compiled in batches.
namespace browser_preview_test {

namespace bj = boost::json;
using common::CoreErrorKind;
using core::testing::parse;

/// One picture the images role was handed.
struct Imported {
  // The whole data URL, its "data:image/png;base64," prefix included, and not the decoded bytes.
  std::string data;
  std::string name;
  std::string source;
  std::string chat_id;
};

class BrowserPreviewTest : public testing::SharedBrowserTest {
 protected:
  // The handler captures this and fills imported, which is constructed after this member; it may
  // do so because it runs during a preview and not while the fixture is being built.
  BrowserPreviewTest() : inspector(make_browser_inspector(make_service(true))) {
    // The images role answers a record with its thumbnail, as the media
    // unit's does.
    host->images.on_import_chat_image = [this](const std::string& data, const std::string& name,
                                               const std::string& source, const std::string& chat_id) {
      // Stored before the id is built, so the size already counts this picture: the first one
      // answers "image-1", which the capture test expects.
      imported.push_back(Imported{data, name, source, chat_id});
      return Result<bj::value>(bj::object{{"id", "image-" + std::to_string(imported.size())},
                                          {"name", name},
                                          {"source", source},
                                          {"preview", "data:image/png;base64,AAAA"},
                                          {"mime", "image/png"}});
    };
  }

  // Passing std::nullopt gives a request without a chat, while leaving the argument out gives
  // "c1". Each call makes its own cancel scope, so cancelling one request leaves the others
  // running.
  core::HostActionContext request(std::optional<std::string> chat = std::string("c1")) {
    core::HostActionContext context;
    context.chat_id = std::move(chat);
    context.scope = core::new_cancel_scope();
    return context;
  }

  // Waits for the preview's result, so a test can read imported and the inspector's tabs straight
  // after. The text in args must be a JSON object, as as_object() throws on anything else.
  Result<core::HostActionOutcome> preview(std::string_view args, core::HostActionContext context) {
    return run(browser_preview(inspector, parse(args).as_object(), std::move(context)));
  }
  Result<core::HostActionOutcome> preview(std::string_view args) { return preview(args, request()); }

  // Folds value, error kind and error text into one string, so a single comparison checks them
  // together. An error of another kind than Invalid is marked: the app lock's refusal reads "not
  // invalid: Wrenhollow is locked. Unlock it to continue."
  static std::string said(const Result<core::HostActionOutcome>& outcome) {
    if (outcome) return common::json::to_string(outcome->value);
    return std::string(outcome.error().kind() == CoreErrorKind::Invalid ? "" : "not invalid: ") +
           outcome.error().display();
  }

  // Boost.JSON iterates an object in insertion order, so comparing these names also checks the
  // order of the members, which comparing two objects would not.
  static std::vector<std::string> keys(const bj::object& object) {
    std::vector<std::string> names;
    for (const auto& member : object) names.emplace_back(member.key());
    return names;
  }

  std::shared_ptr<BrowserInspector> inspector;
  std::vector<Imported> imported;
};

TEST_F(BrowserPreviewTest, TheChecksRefuseInTheirOrderBeforeAnythingStarts) {
  struct Case {
    const char* label;
    std::string args;
    std::optional<std::string> chat;
    std::string said;
  };
  // The first row breaks two rules at once and expects the chat's refusal, which shows that a
  // missing chat is reported before a missing URL.
  const Case cases[] = {
      {"no chat, no url", "{}", std::nullopt, "Open a project chat first."},
      {"no chat", R"({"url":"http://127.0.0.1/"})", std::nullopt, "Open a project chat first."},
      {"no url", "{}", "c1", "Supply an HTTP(S) URL."},
      {"a numeric url", R"({"url":7})", "c1", "Supply an HTTP(S) URL."},
      {"an internal chat", R"({"url":"http://127.0.0.1/"})", "agent", "Choose a valid project chat first."},
      {"a chat that does not exist", R"({"url":"http://127.0.0.1/"})", "gone", "Choose a valid project chat first."},
  };
  for (const Case& c : cases) EXPECT_EQ(said(preview(c.args, request(c.chat))), c.said) << c.label;
  // The request is otherwise good here, so the refusal can come from the lock alone.
  lock_app();
  EXPECT_EQ(said(preview(R"({"url":"http://127.0.0.1/"})")),
            "not invalid: Wrenhollow is locked. Unlock it to continue.");
  // Unlocked before the closing flag is set, or the lock could be what answers.
  unlock_app();
  inspector->service->closing = true;
  EXPECT_EQ(said(preview(R"({"url":"http://127.0.0.1/"})")), "The app is closing.");
  inspector->service->closing = false;
  // Looked at once after all the refusals, so any of them that started a browser or imported a
  // picture fails here.
  EXPECT_TRUE(runs().empty());
  EXPECT_TRUE(imported.empty());
}

class ChromiumBrowserPreviewTest : public BrowserPreviewTest {
 protected:
  // GTEST_SKIP returns from SetUp, so without Chromium the setting is not written and the test's
  // body does not run.
  void SetUp() override {
    if (!use_chromium_origin()) GTEST_SKIP() << "Debian's chromium is not installed";
    // No origin configured: the desktop's own preview of a loopback page asks nobody.
    set_browser_setting(bj::object{{"executable", chromium_browser().string()}});
  }

  // The URL is pasted into the JSON without escaping, so path must hold no quote or backslash.
  std::string url_args(const std::string& path) const { return R"({"url":")" + origin->url(path) + R"("})"; }
};

TEST_F(ChromiumBrowserPreviewTest, ThePageIsCapturedStoredAndAppendedOnce) {
  // Taken before the preview starts, as the lower bound for the time the appended message carries.
  const std::int64_t before = common::text::now_unix_ms();
  auto outcome = preview(url_args("/button.html"));
  ASSERT_TRUE(outcome) << outcome.error().debug();
  const bj::object& answer = outcome->value.as_object();
  EXPECT_EQ(keys(answer), (std::vector<std::string>{"tabId", "documentRevision", "url", "title", "content",
                                                    "untrusted", "limitations", "image", "imageRecord"}));
  EXPECT_EQ(answer.at("url"), bj::value(origin->url("/button.html")));
  EXPECT_EQ(answer.at("title"), "T");
  EXPECT_EQ(answer.at("content"), "Press me");
  EXPECT_EQ(answer.at("untrusted"), true);

  // The image as the inspector took it, handed over whole under the page's title.
  const std::string image(answer.at("image").as_string());
  const std::string prefix = "data:image/png;base64,";
  ASSERT_TRUE(image.starts_with(prefix));
  // The prefix is not base64, so it is cut off first; a width above 0 then shows that the rest is
  // a PNG with a readable header.
  auto png = common::text::base64_decode(std::string_view(image).substr(prefix.size()));
  ASSERT_TRUE(png && png_size(*png).width > 0);
  ASSERT_EQ(imported.size(), 1u);
  EXPECT_EQ(imported[0].data, image);
  EXPECT_EQ(imported[0].name, "T");
  EXPECT_EQ(imported[0].source, "browser-preview");
  EXPECT_EQ(imported[0].chat_id, "c1");

  // The fixture's role also answered a "preview" thumbnail. It is missing here because the record
  // in the answer and in the message must not carry it.
  const bj::object record{{"id", "image-1"}, {"name", "T"}, {"source", "browser-preview"}, {"mime", "image/png"}};
  EXPECT_EQ(answer.at("imageRecord"), record);
  ASSERT_EQ(outcome->effects.size(), 1u);
  // get_if gives null when the effect is of another kind, so that is checked before anything is
  // read through it.
  const auto* appended = std::get_if<core::ChatMessageEffect>(&outcome->effects[0]);
  ASSERT_NE(appended, nullptr);
  EXPECT_EQ(appended->chat_id, "c1");
  const bj::object& message = appended->message.as_object();
  EXPECT_EQ(keys(message), (std::vector<std::string>{"id", "role", "content", "at", "attachments"}));
  EXPECT_EQ(message.at("id").as_string().size(), 36u);
  EXPECT_EQ(message.at("role"), "assistant");
  EXPECT_EQ(message.at("content"), "Browser inspector capture");
  const auto at = common::text::parse_rfc3339_ms(message.at("at").as_string());
  ASSERT_TRUE(at);
  EXPECT_GE(*at, before);
  // Parsing alone would also accept an offset such as "+00:00"; the ending pins the UTC form.
  EXPECT_TRUE(std::string_view(message.at("at").as_string()).ends_with("Z"));
  EXPECT_EQ(message.at("attachments"), bj::array{record});
  // The inspector's service tells the window nothing.
  EXPECT_TRUE(desktop.take_browser_events().empty());

  // The model may read the same tab afterwards.
  core::ToolCallContext call = testing::browser_tool_context("c1", "read");
  // The answer's documentRevision goes back under the name "revision", together with its tabId, so
  // the tool is asked about the very document that was captured.
  const std::string inspect = common::json::to_string(bj::value(bj::object{
      {"tabId", answer.at("tabId")}, {"revision", answer.at("documentRevision")}, {"method", "errors"}}));
  auto errors = run(run_inspector_tool(inspector, "browser_inspect", parse(inspect), std::move(call)));
  ASSERT_TRUE(errors) << errors.error().debug();
  EXPECT_EQ(errors->result.at("content"), bj::array());
}

// An empty title is passed on as an empty name, with no URL or other text put in its place.
TEST_F(ChromiumBrowserPreviewTest, AnUntitledPageGivesAnUntitledImage) {
  auto outcome = preview(url_args("/inspector-untitled.html"));
  ASSERT_TRUE(outcome) << outcome.error().debug();
  ASSERT_EQ(imported.size(), 1u);
  EXPECT_EQ(imported[0].name, "");
  EXPECT_EQ(outcome->value.at("title"), "");
}

TEST_F(ChromiumBrowserPreviewTest, WhatTheImagesRoleRefusesAppendsNothing) {
  // Replaces the fixture's handler, so imported stays empty in this test. The refusal comes after
  // the capture, when the tab already exists.
  host->images.on_import_chat_image = [](const std::string&, const std::string&, const std::string&,
                                         const std::string&) {
    return Result<bj::value>(std::unexpected(CoreError::invalid("Image thumbnail unavailable.")));
  };
  // The role's error comes through with its text and Invalid kind unchanged. A result that holds
  // an error has no outcome, and so no effects to append.
  EXPECT_EQ(said(preview(url_args("/button.html"))), "Image thumbnail unavailable.");
  // The tab stays open and registered for the model.
  EXPECT_EQ(inspector->tabs.size(), 1u);
}

TEST_F(ChromiumBrowserPreviewTest, ThePreviewsShareTheChatsTwelveInspectorTabs) {
  // Eleven tabs beside the browser's own start tab; a model's tab counts too.
  core::ToolCallContext call = testing::browser_tool_context("c1", "full");
  auto browsed = run(run_inspector_tool(inspector, "browse_page", parse(url_args("/plain.html")), std::move(call)));
  ASSERT_TRUE(browsed) << browsed.error().debug();
  // Counts from 2 because browse_page opened the first tab: 1 + 10 previews makes 11, and the
  // start tab makes 12, so the next preview is refused.
  for (int tab = 2; tab <= 11; ++tab) {
    auto opened = preview(url_args("/plain.html"));
    ASSERT_TRUE(opened) << "tab " << tab << ": " << said(opened);
  }
  EXPECT_EQ(said(preview(url_args("/plain.html"))), "not invalid: browser operation failed: owned tab limit reached");
  // Ten and not eleven, since neither the model's browse_page nor the refused preview hands over a
  // picture.
  EXPECT_EQ(imported.size(), 10u);
  EXPECT_EQ(inspector->tabs.size(), 11u);
}

TEST_F(ChromiumBrowserPreviewTest, ACancelledPreviewEndsWithItsReasonAndAppendsNothing) {
  // A preview that succeeds first gives one picture and one tab, the counts the cancelled preview
  // must leave as they are.
  ASSERT_TRUE(preview(url_args("/button.html")));
  core::HostActionContext context = request();
  // Cancelled before the preview is called, so the outcome does not depend on how fast the page
  // loads.
  core::cancel_with_reason(context.scope, "Stopped by the test.");
  auto stopped = preview(url_args("/plain.html"), context);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), CoreErrorKind::Cancelled);
  EXPECT_EQ(stopped.error().display(), "Stopped by the test.");
  EXPECT_EQ(imported.size(), 1u);
  EXPECT_EQ(inspector->tabs.size(), 1u);
}

}  // namespace browser_preview_test
}  // namespace brackmoor::engine::browser_unit
