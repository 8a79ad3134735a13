// A strict double of a tool call's approval requester: it answers only as a
// test scripted it, and keeps every request it was shown.
#pragma once

#include "app-core/core/tool_provider.h"
#include "common/json/json.h"

#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <deque>
#include <vector>

namespace brackmoor::core::testing {

/// Answers approval requests only as scripted; any other request fails the test.
class StrictApprovalRequester final : public ApprovalRequester {
 public:
  enum class Answer { Accept, Decline, WaitForCancellation };

  Task<bool> request_approval(bj::object request, CancelHandle cancel) override {
    requests.push_back(std::move(request));
    if (answers.empty()) {
      ADD_FAILURE() << "unexpected approval request " << common::json::to_string(requests.back());
      co_return false;
    }
    const Answer answer = answers.front();
    answers.pop_front();
    if (answer == Answer::WaitForCancellation) {
      co_await wait_cancelled(cancel);
      co_return false;
    }
    co_return answer == Answer::Accept;
  }

  std::deque<Answer> answers;
  std::vector<bj::object> requests;
};

}  // namespace brackmoor::core::testing
