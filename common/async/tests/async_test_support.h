// Forwards to tests/support/, where the async fixtures now live, for
// includers that still name this path.
#pragma once

#include "common/async/tests/support/async_test_support.h"
