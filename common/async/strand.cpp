/*
 * Strips the strands around an executor, then wraps what remains in a new one.
 */
#include "common/async/strand.h"

#include "common/async/task_set.h"

namespace brackmoor::common::async {

boost::asio::any_io_executor fresh_strand(const boost::asio::any_io_executor& executor) {
  return detail::new_strand(detail::strand_base(executor));
}

}  // namespace brackmoor::common::async
