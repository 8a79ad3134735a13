// The fake browser (tests/fakes/fake_browser.py) launched for page
// operations, each launch logging to a file of its own: the commands it
// read as JSON, and the messages it is made to write (events on a page's
// session, or the answer to a command it holds back with --fake-hang-on).
#pragma once

#include "browser-controller/launch/tests/launch_fixture.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace brackmoor::browser::testing {

class FakePagesFixture : public LaunchFixture {
 protected:
  /// A launched fake with `fake_args`; the controller of an earlier launch
  /// is dropped.
  void launch(const std::vector<std::string>& fake_args) {
    launched_.reset();
    log_file = temp / ("browser-" + std::to_string(++launches_) + ".log");
    auto started = start_launch(fake_browser(fake_args));
    launched_ = std::make_unique<LaunchResult>(finish(started));
    // Thrown, so that the test ends here: gtest reports it as a failure.
    if (!*launched_) throw std::runtime_error("the fake did not launch: " + text_of(*launched_));
  }

  BrowserController& controller() { return **launched_; }
  /// The launch's first page's entry.
  PageRecord& first_entry() { return controller().pages->state.pages.at(0); }

  /// The commands named `method` the fake read, as JSON, in order.
  std::vector<boost::json::object> commands(const std::string& method) const {
    std::vector<boost::json::object> found;
    for (const std::string& line : fake_log()) {
      boost::json::object message = boost::json::parse(line).as_object();
      if (message.at("method").as_string() == method) found.push_back(std::move(message));
    }
    return found;
  }
  /// The id of the `nth` (from 1) command `method` the fake read, once it has.
  std::int64_t command_id(const std::string& method, std::size_t nth) {
    if (!within(common::async::testing::kWaitBound, [&] { return commands(method).size() >= nth; })) {
      throw std::runtime_error("no " + method + " reached the fake");
    }
    return commands(method).at(nth - 1).at("id").as_int64();
  }

  /// Has the fake write `messages` as they are.
  void emit(boost::json::array messages) {
    boost::json::object params{{"events", std::move(messages)}};
    auto emitted = run(controller().owned->browser->client.command("Fake.emit", std::move(params)));
    ASSERT_TRUE(emitted) << emitted.error().text();
  }
  /// Has the fake write `result` as the answer to its command `id`.
  void answer(std::int64_t id, boost::json::value result) {
    emit(boost::json::array{boost::json::object{{"id", id}, {"result", std::move(result)}}});
  }
  /// Has the fake write the event `method` with `params` on the first page's session.
  void emit_on_first_page(const std::string& method, boost::json::object params) {
    emit(boost::json::array{boost::json::object{
        {"method", method}, {"params", std::move(params)}, {"sessionId", first_entry().page.session_id()}}});
  }

  std::unique_ptr<LaunchResult> launched_;

 private:
  int launches_ = 0;
};

}  // namespace brackmoor::browser::testing
