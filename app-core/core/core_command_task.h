// What a core command's work answers: in time, the reply's tree (or text) or the error.
#pragma once

#include "common/async/task.h"
#include "common/errors/core_error.h"
#include "common/json/json.h"

#include <boost/json/value.hpp>

namespace brackmoor::core {

/// The task of one core command; the dispatcher wraps its answer in the reply envelope.
using CoreCommandTask = common::async::Task<common::Result<boost::json::value>>;
/// The same for a command that may answer with text already written (a state
/// view written straight from the records).
using CoreAnswerTask = common::async::Task<common::Result<common::json::OutgoingValue>>;

}  // namespace brackmoor::core
