// The ids that match a call to its reply: a number or a text, as the
// peer's scheme names them, and the sequence that hands them out.
#pragma once

#include <boost/json/value.hpp>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace brackmoor::common::jsonrpc {

/// A call's id. A number and a text that reads the same are different ids.
using Id = std::variant<std::uint64_t, std::string>;

/// The id a message names: a non-negative integer or a text; nothing for
/// any other value (a fraction, a negative number, null) or none at all.
std::optional<Id> read_id(const boost::json::value* id);

/// The id as the value a message carries.
boost::json::value id_value(const Id& id);

/// How a peer names its calls.
struct IdScheme {
  enum class Kind : std::uint8_t {
    Numbers,   ///< 1, 2, 3, ...
    Prefixed,  ///< the prefix and then 1, 2, 3, ... as one text
    Uuids,     ///< a random UUID (version 4) text each
  };
  Kind kind = Kind::Numbers;
  /// Prefixed: the text before the number.
  std::string prefix;

  /// Numbers from 1.
  static IdScheme numbers() { return IdScheme{}; }
  /// `prefix` followed by the numbers from 1.
  static IdScheme prefixed(std::string prefix) { return IdScheme{Kind::Prefixed, std::move(prefix)}; }
  /// Random UUID texts.
  static IdScheme uuids() { return IdScheme{Kind::Uuids, {}}; }
};

/// Hands out the ids of one scheme, each once; safe from any thread.
class IdSequence {
 public:
  /// Starts the scheme's count at its first id.
  explicit IdSequence(IdScheme scheme) : scheme_(std::move(scheme)) {}
  IdSequence(const IdSequence&) = delete;
  IdSequence& operator=(const IdSequence&) = delete;

  /// The next id; a counting scheme counts it whatever becomes of it.
  Id next();

 private:
  const IdScheme scheme_;
  std::atomic<std::uint64_t> issued_{0};
};

}  // namespace brackmoor::common::jsonrpc
