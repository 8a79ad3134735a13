// The names the core's code writes unqualified: the coroutine type, the
// error and result types, and the JSON namespace alias.
#pragma once

#include "common/async/task.h"
#include "common/errors/core_error.h"

namespace boost::json {}

namespace brackmoor::core {

namespace bj = boost::json;
using common::CoreError;
using common::Result;
using common::Status;
using common::async::Task;

}  // namespace brackmoor::core
