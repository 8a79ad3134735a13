// The end of a native service chain for tests that only care what its host
// actions hear: it starts nothing, resolves no cloud attachment, keeps no
// cloud entry, and releases a chat and shuts down at once. A test gives its
// own handle_native_action.
#pragma once

#include "app-core/core/native_service_handler.h"

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::core::testing {

class QuietChainEnd : public NativeServiceHandler {
 public:
  Task<Result<std::optional<bj::value>>> start_command() override { co_return std::nullopt; }
  Task<Result<bj::value>> resolve_cloud_attachment(std::string, std::string, std::string, std::string,
                                                   CancelHandle) override {
    co_return bj::value();
  }
  Task<void> release_chat(std::string) override { co_return; }
  std::optional<bj::value> take_cloud_entry(std::string_view, std::string_view, std::string_view) override {
    return std::nullopt;
  }
  Task<void> shutdown() override { co_return; }
};

}  // namespace brackmoor::core::testing
