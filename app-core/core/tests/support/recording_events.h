// A main window that records the events the core delivers to it.
#pragma once

#include "app-core/core/window_event_sink.h"

#include <boost/json/value.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace brackmoor::core::testing {

/// Records the events delivered to the main window. An event written with
/// its state view is recorded as its tree too, and its view is held, as the
/// window's queue holds it until sent, until release_views().
class RecordingEvents final : public WindowEventSink {
 public:
  void deliver(boost::json::value event) override;
  void deliver_written(WrittenEvent event) override;
  std::shared_ptr<std::string> view_room() override;
  std::size_t view_limit() const override { return limit_.load(); }
  /// The longest view the window takes from now on.
  void set_view_limit(std::size_t limit) { limit_.store(limit); }
  /// The events so far, in order; forgets them.
  std::vector<boost::json::value> taken();
  /// The "type" texts of the events so far, in order; keeps them.
  std::vector<std::string> types();
  /// The views of the written events held so far, in order.
  std::vector<std::shared_ptr<const std::string>> views();
  /// Lets go of the held views, as the window's queue does once they are sent.
  void release_views();
  /// How many times room for a view was asked for.
  std::size_t rooms_taken();

 private:
  std::mutex mutex_;
  std::vector<boost::json::value> events_;
  std::vector<std::shared_ptr<const std::string>> views_;
  std::size_t rooms_ = 0;
  std::atomic<std::size_t> limit_{std::string::npos};
};

}  // namespace brackmoor::core::testing
