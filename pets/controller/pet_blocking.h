// The pet thread's way into the run time: it is not one of the run time's
// threads, so it hands a coroutine to a strand and sleeps until it ends,
// while the run time's own threads go on delivering the shell's answers.
#pragma once

#include "common/async/task.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <utility>

namespace brackmoor::pets {

class PetBlocking {
 public:
  explicit PetBlocking(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  /// Runs `task` on a strand of the run time and blocks the calling thread,
  /// which must not be one of the run time's, until it ends.
  template <class T>
  T block_on(common::async::Task<T> task) {
    auto done = std::make_shared<std::promise<T>>();
    auto finished = done->get_future();
    boost::asio::co_spawn(boost::asio::make_strand(executor_), std::move(task),
                          [done](std::exception_ptr error, T value) {
                            if (error) {
                              done->set_exception(error);
                            } else {
                              done->set_value(std::move(value));
                            }
                          });
    return finished.get();
  }

  const boost::asio::any_io_executor& executor() const { return executor_; }

 private:
  boost::asio::any_io_executor executor_;
};

}  // namespace brackmoor::pets
