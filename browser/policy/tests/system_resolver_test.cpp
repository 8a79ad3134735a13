// The system resolver: getaddrinfo on the machine's own names, and its pool
// of four threads and 64 queued lookups with a lookup that never ends.
#include "browser/policy/evaluate_url_policy.h"
#include "browser/policy/system_resolver.h"
#include "browser/policy/tests/support/policy_test_support.h"
#include "browser/policy/url_policy.h"
#include "common/async/tests/support/async_test_support.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <vector>

namespace brackmoor::browser {
namespace {

using common::async::Task;
using common::async::testing::AsyncTest;
using common::async::testing::eventually;
using common::async::testing::finish;
using common::async::testing::start_here;
using testing::addresses;
using testing::ManualPolicyClock;

TEST(SystemLookup, TheMachinesOwnNamesResolve) {
  const auto localhost = lookup_with_getaddrinfo("localhost");
  ASSERT_TRUE(localhost);
  ASSERT_FALSE(localhost->empty());
  for (const auto& address : *localhost) EXPECT_TRUE(is_loopback_address(address)) << address.text();
  // One answer per address, not one per socket type.
  const std::set<std::string> distinct = [&] {
    std::set<std::string> texts;
    for (const auto& address : *localhost) texts.insert(address.text());
    return texts;
  }();
  EXPECT_EQ(distinct.size(), localhost->size());
  EXPECT_EQ(lookup_with_getaddrinfo("127.0.0.1"), ResolvedAddresses(addresses({"127.0.0.1"})));
}

// Lookups that wait until the test opens the gate, recording the threads
// they ran on.
class GatedLookups {
 public:
  ResolvedAddresses lookup(const std::string& host) {
    std::unique_lock lock(mutex_);
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    thread_names_.insert(name);
    ++started_;
    open_.wait(lock, [&] { return opened_; });
    ++ended_;
    if (host == "fails.example") return std::unexpected(UrlPolicyError::ResolutionFailed);
    return addresses({"1.2.3.4"});
  }
  void open() {
    {
      const std::lock_guard lock(mutex_);
      opened_ = true;
    }
    open_.notify_all();
  }
  std::size_t started() const {
    const std::lock_guard lock(mutex_);
    return started_;
  }
  std::size_t ended() const {
    const std::lock_guard lock(mutex_);
    return ended_;
  }
  std::set<std::string> thread_names() const {
    const std::lock_guard lock(mutex_);
    return thread_names_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable open_;
  bool opened_ = false;
  std::size_t started_ = 0;
  std::size_t ended_ = 0;
  std::set<std::string> thread_names_;
};

class SystemResolverTest : public AsyncTest {
 protected:
  ~SystemResolverTest() override { gate->open(); }

  /// Evaluates a name whose lookup blocks until the gate opens, past the
  /// resolver's time limit: the evaluation gives up, the lookup runs on.
  Task<void> abandon_a_lookup() {
    const std::string url = "http://hangs.example/";
    const std::vector<std::string> schemes = {"http"};
    auto pending = co_await start_here(evaluate_url_policy(policy, url, schemes));
    CO_ASSERT_TRUE(co_await eventually([&] { return gate->started() == 1 && clock->sleepers() == 1; }));
    clock->advance(kResolveTimeLimit);
    const auto abandoned = co_await finish(pending);
    EXPECT_EQ(abandoned, std::unexpected(UrlPolicyError::ResolutionFailed));
  }

  std::shared_ptr<GatedLookups> gate = std::make_shared<GatedLookups>();
  std::shared_ptr<SystemResolver> resolver = std::make_shared<SystemResolver>(
      [gate = gate](const std::string& host) { return gate->lookup(host); });
  std::shared_ptr<ManualPolicyClock> clock = std::make_shared<ManualPolicyClock>();
  std::shared_ptr<UrlPolicy> policy = new_browser_policy(resolver, clock);
};

TEST_F(SystemResolverTest, AFullPoolRefusesAtOnceAndDrainsWhenTheLookupsEnd) {
  run([&]() -> Task<void> {
    std::vector<std::future<ResolvedAddresses>> pending;
    const std::size_t capacity = kResolverThreads + kResolverQueuedLookups;
    for (std::size_t i = 0; i < capacity; ++i) {
      pending.push_back(co_await start_here(resolver->resolve_host(i == 0 ? "fails.example" : "a.example")));
    }
    CO_ASSERT_TRUE(co_await eventually([&] { return resolver->lookups_in_flight() == capacity; }));
    CO_ASSERT_TRUE(co_await eventually([&] { return gate->started() == kResolverThreads; }));
    // Four run, 64 wait: the next one is refused without waiting.
    const auto over = co_await resolver->resolve_host("b.example");
    EXPECT_EQ(over, std::unexpected(UrlPolicyError::ResolutionFailed));
    gate->open();
    std::vector<ResolvedAddresses> answers;
    for (auto& one : pending) answers.push_back(co_await finish(one));
    EXPECT_EQ(answers[0], std::unexpected(UrlPolicyError::ResolutionFailed));
    for (std::size_t i = 1; i < capacity; ++i) EXPECT_EQ(answers[i], addresses({"1.2.3.4"}));
    // A lookup's place is given back when its job is done with, on the
    // resolver's thread, which can be just after its answer arrived here.
    CO_ASSERT_TRUE(co_await eventually([&] { return resolver->lookups_in_flight() == 0; }));
    const auto after = co_await resolver->resolve_host("c.example");
    EXPECT_EQ(after, addresses({"1.2.3.4"}));
  }());
  EXPECT_EQ(gate->thread_names(), std::set<std::string>({kResolverThreadName}));
}

TEST_F(SystemResolverTest, AnAbandonedLookupKeepsOnlyOneOfTheResolversThreads) {
  run([&]() -> Task<void> {
    co_await abandon_a_lookup();
    // The lookup still holds its thread, and only that one: the rest of the
    // pool still serves.
    EXPECT_EQ(resolver->lookups_in_flight(), 1u);
    auto second = co_await start_here(resolver->resolve_host(std::string("next.example")));
    CO_ASSERT_TRUE(co_await eventually([&] { return gate->started() == 2; }));
    gate->open();
    const auto served = co_await finish(second);
    EXPECT_EQ(served, addresses({"1.2.3.4"}));
    CO_ASSERT_TRUE(co_await eventually([&] { return resolver->lookups_in_flight() == 0; }));
  }());
  EXPECT_EQ(gate->thread_names(), std::set<std::string>({kResolverThreadName}));
  // The abandoned answer was dropped, not cached.
  EXPECT_EQ(policy->cache().size(), 0u);
}

TEST_F(SystemResolverTest, DroppingTheResolverDoesNotWaitForALookupThatHangs) {
  run(abandon_a_lookup());
  // The last holders let go while the lookup still blocks its thread.
  auto dropped = std::async(std::launch::async, [&] {
    policy.reset();
    resolver.reset();
  });
  ASSERT_EQ(dropped.wait_for(common::async::testing::kWaitBound), std::future_status::ready);
  EXPECT_EQ(gate->ended(), 0u);
  gate->open();
  const bool ended = run([&]() -> Task<bool> { co_return co_await eventually([&] { return gate->ended() == 1; }); }());
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace brackmoor::browser
