#include "shell/link/engine_thread.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "shell/link/engine_reader.h"

namespace brackmoor::shell {

EngineThread::EngineThread()
    : thread_([context = context_] {
        // The thread keeps its loop alive until the loop has returned: an
        // owner that lets go on this thread must not free the loop under
        // the handler that is running.
        auto work = boost::asio::make_work_guard(*context);
        context->run();
      }) {}

EngineThread::~EngineThread() {
  context_->stop();
  // The last owner may let go on the engine thread itself (a task held it).
  // The reader goes first either way, while the loop its pipe belongs to
  // still stands.
  if (in_this_thread()) {
    reader.reset();
    thread_.detach();
    return;
  }
  if (thread_.joinable()) thread_.join();
  reader.reset();
}

void EngineThread::post(std::function<void()> task) { boost::asio::post(*context_, std::move(task)); }

}  // namespace brackmoor::shell
