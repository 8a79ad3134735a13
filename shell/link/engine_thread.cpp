#include "shell/link/engine_thread.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "shell/link/engine_reader.h"

namespace brackmoor::shell {

EngineThread::EngineThread()
    : thread_([this] {
        auto work = boost::asio::make_work_guard(context_);
        context_.run();
      }) {}

EngineThread::~EngineThread() {
  context_.stop();
  // The last owner may let go on the engine thread itself (a task held it).
  if (in_this_thread())
    thread_.detach();
  else if (thread_.joinable())
    thread_.join();
}

void EngineThread::post(std::function<void()> task) { boost::asio::post(context_, std::move(task)); }

}  // namespace brackmoor::shell
