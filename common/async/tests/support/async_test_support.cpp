/*
 * Builds the fixture's run time with fixed thread counts and hands a task without a result to
 * block_on.
 */
#include "common/async/tests/support/async_test_support.h"

namespace brackmoor::common::async::testing {

AsyncTest::AsyncTest() : runtime(RuntimeOptions{.io_threads = 4, .blocking_threads = 4}) {}

AsyncTest::~AsyncTest() = default;

void AsyncTest::run(Task<void> task) { runtime.block_on(std::move(task)); }

}  // namespace brackmoor::common::async::testing
