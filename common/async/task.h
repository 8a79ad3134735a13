// The coroutine type of the run time.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace brackmoor::common::async {

/// A coroutine started with co_spawn or awaited by another; lazy until awaited.
template <class T>
using Task = boost::asio::awaitable<T>;

}  // namespace brackmoor::common::async
