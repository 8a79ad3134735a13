// The shell's engine thread: one Asio thread for the life of the process.
// It spawns every engine (the engine's death signal follows the thread that
// spawned it, so that thread must outlive the engine), reads the engine's
// output and times its start.
#pragma once

#include <boost/asio/io_context.hpp>

#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>

namespace brackmoor::shell {

class EngineReader;

/// The thread and its event loop.
class EngineThread {
 public:
  /// Starts the thread.
  EngineThread();
  /// Ends the loop and joins the thread.
  ~EngineThread();
  EngineThread(const EngineThread&) = delete;
  EngineThread& operator=(const EngineThread&) = delete;

  /// The loop the engine's pipes and timers run on.
  boost::asio::io_context& context() { return *context_; }
  /// True on the engine thread itself.
  bool in_this_thread() const { return std::this_thread::get_id() == thread_.get_id(); }
  /// Runs `task` on the engine thread, later.
  void post(std::function<void()> task);

  /// Runs `task` on the engine thread and returns its result; runs it at
  /// once when called on that thread.
  template <typename F>
  std::invoke_result_t<F> run(F&& task) {
    if (in_this_thread()) return task();
    std::packaged_task<std::invoke_result_t<F>()> packaged(std::forward<F>(task));
    auto result = packaged.get_future();
    auto shared = std::make_shared<decltype(packaged)>(std::move(packaged));
    post([shared] { (*shared)(); });
    return result.get();
  }

  /// The reader of the current engine, touched only on the engine thread.
  std::shared_ptr<EngineReader> reader;

 private:
  std::shared_ptr<boost::asio::io_context> context_ = std::make_shared<boost::asio::io_context>();
  std::thread thread_;
};

}  // namespace brackmoor::shell
