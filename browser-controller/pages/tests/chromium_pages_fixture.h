// One Debian Chromium (tests/browser/chromium-test.sh) for a test, launched
// with the page automation behind the session's proxy, and a loopback origin
// (tests/browser/pages/origin_server.py) that the policy admits. The
// machine's Chromium lock is held from before the launch to the end of the
// test, so that at most two browsers run at once whatever runs the tests.
#pragma once

#include "browser-controller/launch/tests/launch_fixture.h"
#include "browser-controller/pages/controller_pages.h"
#include "browser-controller/pages/controller_state.h"
#include "browser-controller/pages/page_attach.h"
#include "browser-controller/pages/tests/origin_server.h"
#include "common/os/files.h"

#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace brackmoor::browser::testing {

class ChromiumPagesFixture : public LaunchFixture {
 protected:
  void SetUp() override {
    if (!chromium_installed()) GTEST_SKIP() << "Debian's chromium is not installed";
    chromium_lock_ = take_chromium_tests_lock();
    ASSERT_TRUE(chromium_lock_) << kChromiumTestsLock;
    origin = std::make_unique<OriginServer>(temp / "origin.log");
    ASSERT_TRUE(policy->allow_configured_origin(origin->origin()));
    attachment = std::make_unique<PageAutomationAttachment>();
    auto launch = start_launch(common::testing::source_file("tests/browser/chromium-test.sh"));
    proxy_port = launch.proxy_port;
    launched = std::make_unique<LaunchResult>(finish(launch));
    ASSERT_TRUE(*launched) << text_of(*launched);
  }

  void TearDown() override {
    if (launched && *launched && (*launched)->owned) {
      auto closed = run(close_browser_session(std::move(**launched)));
      EXPECT_TRUE(closed) << closed.error().text();
    }
    launched.reset();
  }

  BrowserController& controller() { return **launched; }
  ControllerState& state() { return controller().pages->state; }
  OwnedBrowser& owned() { return *controller().owned; }

  /// The registry's entry with `page_id`.
  PageEntry& entry(const std::string& page_id) {
    PageEntry* found = find_page_entry(state(), page_id);
    if (found == nullptr) throw std::runtime_error("no entry " + page_id);
    return *found;
  }
  /// The selected page's entry.
  PageEntry& selected() { return entry(state().selected_page_id); }

  /// Opens `path` of the origin as a new owned page, which becomes the
  /// selected one; its page id.
  std::string open(const std::string& path) {
    auto opened = run(open_page(controller(), origin->url(path), {}));
    if (!opened) throw std::runtime_error("open " + path + ": " + opened.error().text());
    return *opened;
  }

  /// The value of `expression` in `page` (null when it has none).
  boost::json::value evaluate(const DevToolsSession& page, const std::string& expression) {
    auto evaluated = run(page.evaluate(expression));
    if (!evaluated) throw std::runtime_error(expression + ": " + evaluated.error().text());
    const boost::json::value* value = evaluated->at("result").as_object().if_contains("value");
    return value != nullptr ? *value : boost::json::value();
  }
  /// The text `expression` gives in `page`.
  std::string text(const DevToolsSession& page, const std::string& expression) {
    const boost::json::value value = evaluate(page, expression);
    if (!value.is_string()) throw std::runtime_error(expression + " gave no text");
    return std::string(value.get_string());
  }

  /// What `operation` (called with a token, giving a task) ends with while
  /// the test holds the state lock: an operation that must end before the
  /// lock ends so; one that waits for it is cancelled after a second.
  template <class Operation>
  auto without_the_state_lock(Operation operation) {
    std::optional<common::async::Permit> held = controller().pages->lock.try_acquire();
    if (!held) throw std::runtime_error("the state lock is taken");
    common::async::CancellationToken token;
    std::promise<void> ended;
    std::thread bound([&token, waited = ended.get_future()] {
      if (waited.wait_for(std::chrono::seconds(1)) == std::future_status::timeout) token.cancel();
    });
    auto result = run(operation(token));
    ended.set_value();
    bound.join();
    return result;
  }

  /// The browser's pages now.
  std::vector<TargetInfo> live_pages() {
    auto targets = run(owned().browser->client.get_targets());
    if (!targets) throw std::runtime_error("targets: " + targets.error().text());
    std::vector<TargetInfo> pages;
    for (auto& target : *targets) {
      if (target.type == "page") pages.push_back(std::move(target));
    }
    return pages;
  }
  /// Whether the browser still has the page `target_id`.
  bool live(const std::string& target_id) {
    for (const TargetInfo& page : live_pages()) {
      if (page.target_id == target_id) return true;
    }
    return false;
  }

  std::unique_ptr<OriginServer> origin;
  std::unique_ptr<LaunchResult> launched;
  /// The session's proxy.
  std::uint16_t proxy_port = 0;

 private:
  common::os::UniqueFd chromium_lock_;
};

}  // namespace brackmoor::browser::testing
