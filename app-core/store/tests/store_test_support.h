// Forwards to tests/support/, where the store fixtures now live, for
// includers that still name this path.
#pragma once

#include "app-core/store/tests/support/store_test_support.h"
