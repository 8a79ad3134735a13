// One tool call a model asked for.
#pragma once

#include <string>

namespace brackmoor::providers {

/// A model's tool call. While a stream runs the arguments may still be a
/// partial JSON text; once assembled they are the compact JSON text of the
/// arguments object.
struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

}  // namespace brackmoor::providers
