// What a core command's work answers: in time, the reply's tree or the error.
#pragma once

#include "common/async/task.h"
#include "common/errors/core_error.h"

#include <boost/json/value.hpp>

namespace brackmoor::core {

/// The task of one core command; the dispatcher wraps its answer in the reply envelope.
using CoreCommandTask = common::async::Task<common::Result<boost::json::value>>;

}  // namespace brackmoor::core
