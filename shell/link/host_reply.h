// The answer to one host request of the engine: one "host-result" line,
// written at most once.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace brackmoor::shell {

struct Bridge;

/// Answers one host request; move-only. Dropping it unanswered sends
/// nothing (the request was refused because the application is ending).
class HostReply {
 public:
  /// The reply to request `id` of the engine linked through `bridge`.
  HostReply(std::shared_ptr<Bridge> bridge, std::uint64_t id) : bridge_(std::move(bridge)), id_(id) {}
  HostReply(HostReply&&) noexcept = default;
  HostReply& operator=(HostReply&&) noexcept = default;
  HostReply(const HostReply&) = delete;
  HostReply& operator=(const HostReply&) = delete;

  /// The request's id.
  std::uint64_t id() const { return id_; }
  /// Writes {"id", "type": "host-result"} with "value" or "error"; later
  /// calls do nothing. A failed write is ignored: the engine is gone.
  void answer(const std::expected<boost::json::value, std::string>& outcome);

 private:
  std::shared_ptr<Bridge> bridge_;
  std::uint64_t id_ = 0;
};

}  // namespace brackmoor::shell
