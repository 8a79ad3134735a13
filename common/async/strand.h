// Strands for coroutines that race operations: Asio's cancellation signals
// are not thread-safe, so such a coroutine must not run on two threads at once.
#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace brackmoor::common::async {

/// A new strand over the executor beneath `executor` (a strand, and a strand
/// made over a strand, is looked through, so the new one does not serialise
/// with any of them).
boost::asio::any_io_executor fresh_strand(const boost::asio::any_io_executor& executor);

}  // namespace brackmoor::common::async
