// A native session's locks are taken in one order (finish, output, the
// table, the record): a lock taken against it stops the program, naming
// both locks and where the held one was taken.
#include "files/terminal/native_session_entry.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace brackmoor::files::detail {
namespace {

using common::async::RankedGuarded;

// Two entries, because the case of two records needs two separate locks of one rank. The table
// stands beside them as a guarded value of its own, so no session has to be started.
struct Held {
  NativeSessionEntry entry;
  NativeSessionEntry other;
  RankedGuarded<NativeSessionTable, NativeSessionLock::Table> table;
};

class NativeSessionLocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the checks, a lock taken against the order would simply be granted, no child would
    // die and each death expectation would fail.
    if (!common::async::kLockOrderChecks) GTEST_SKIP() << "this build checks no lock order";
    // The threadsafe style runs the test program anew for each death test instead of going on from
    // a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
  Held held;
};

TEST_F(NativeSessionLocksTest, ALockTakenAgainstTheOrderStopsTheProgramNamingBoth) {
  struct Case {
    const char* name;
    std::function<void(Held&)> take;
    // A regular expression searched for in what the dying child wrote to stderr, so a row may give
    // just the start of the message.
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"output under the record",
       [](Held& h) {
         // The named variable holds the lock to the end of the lambda. As a temporary it would be
         // released before the next line.
         auto record = h.entry.record.lock();
         auto output = h.entry.output.lock();
       },
       "a native session's output lock was taken while this thread holds a native session's record lock taken at "
       ".*native_session_locks_test.cpp:[0-9]+; the order is a native session's finish lock, then a native "
       "session's output lock, then the native session table's lock, then a native session's record lock"},
      {"finish under output",
       [](Held& h) {
         auto output = h.entry.output.lock();
         auto finish = h.entry.finish.lock();
       },
       "a native session's finish lock was taken while this thread holds a native session's output lock"},
      {"the table under a record",
       [](Held& h) {
         auto record = h.entry.record.lock();
         auto table = h.table.lock();
       },
       "the native session table's lock was taken while this thread holds a native session's record lock"},
      {"finish under the table",
       [](Held& h) {
         auto table = h.table.lock();
         auto finish = h.entry.finish.lock();
       },
       "a native session's finish lock was taken while this thread holds the native session table's lock"},
      {"two sessions' records together",
       [](Held& h) {
         // Different entries, so the second lock is free. It is refused for having the same rank
         // as the held one.
         auto record = h.entry.record.lock();
         auto other = h.other.record.lock();
       },
       "a native session's record lock was taken while this thread holds a native session's record lock"},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.name);
    // The statement runs in a child process, so the locks of `held` in this process stay untaken.
    EXPECT_DEATH(entry.take(held), entry.expected);
  }
}

TEST_F(NativeSessionLocksTest, TheLocksInTheirOrderAndOneAfterAnotherAreFree) {
  {
    auto finish = held.entry.finish.lock();
    auto output = held.entry.output.lock();
    auto table = held.table.lock();
    auto record = held.entry.record.lock();
    record->announced = true;
  }
  // The table's holder reads every record, one after another.
  auto table = held.table.lock();
  // Each record is released at the end of its pass, so two records are never held together, while
  // the table stays held throughout.
  for (NativeSessionEntry* each : {&held.entry, &held.other}) {
    auto record = each->record.lock();
    record->stop_requested = record->announced;
  }
  // The table is still held here, and a record may be taken under it.
  EXPECT_TRUE(held.entry.record.lock()->stop_requested);
  EXPECT_FALSE(held.other.record.lock()->stop_requested);
}

}  // namespace
}  // namespace brackmoor::files::detail
