// The records the page scripts return, read back strictly from the value a
// Runtime.evaluate gave: an observation of the page's controls, the verdict
// of an element action and a page's title and address. Each is a JSON
// object with snake_case keys, or an array holding the same values in field
// order. Texts taken from a page are bounded with cut_text_to_bytes.
#pragma once

#include "browser-controller/launch/browser_controller_error.h"
#include "common/json/record_reader.h"

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::browser {

/// The most references one observation offers, and so the most controls it lists.
inline constexpr std::size_t kObservationReferenceCount = 100;
/// What the controller keeps of an observed page's title, address and
/// visible text, in UTF-8 bytes.
inline constexpr std::size_t kObservedTitleBytes = 256;
inline constexpr std::size_t kObservedUrlBytes = 2'048;
inline constexpr std::size_t kObservedTextBytes = 16'384;
/// What the controller keeps of a control's name and value, in UTF-16
/// units (the observation script cuts them so already).
inline constexpr std::size_t kElementNameUnits = 256;
inline constexpr std::size_t kElementValueUnits = 256;

/// One visible control of an observation.
struct ActionableElement {
  std::string reference;  ///< the reference handed to it for this observation
  std::string role;       ///< "link", "button", "textbox", "combobox", "checkbox" or "radio"
  std::string name;       ///< its accessible label
  std::string value;      ///< its current value; empty for password inputs
  bool disabled = false;  ///< disabled, or aria-disabled "true"
  friend bool operator==(const ActionableElement&, const ActionableElement&) = default;
};

/// What the observation script returns.
struct ObservationData {
  std::string title;                      ///< the document title
  std::string url;                        ///< location.href
  std::string text;                       ///< the body's visible text; empty without a body
  std::uint64_t mutation_revision = 0;    ///< the page-side change count at the observation
  std::vector<ActionableElement> elements;  ///< the listed controls, in document order
  friend bool operator==(const ObservationData&, const ObservationData&) = default;
};

/// What the action script returns: its verdict and what the verdict carries.
struct ActionData {
  std::string status;                   ///< "click-ready", "fill-ready", "stale", ...
  std::optional<double> x;              ///< a click's point, CSS pixels of the viewport
  std::optional<double> y;              ///< a click's point, CSS pixels of the viewport
  std::optional<std::string> key_text;  ///< the text a fill is to type
  friend bool operator==(const ActionData&, const ActionData&) = default;
};

/// A page's title and address, as the metadata script returns them.
struct MetadataData {
  std::string title;
  std::string url;
  friend bool operator==(const MetadataData&, const MetadataData&) = default;
};

// The readers. `path` names where the value sits in its parsed document, so
// that a key the document repeats is refused ("duplicate field `{}`"); a
// default path stands for a value known to hold no repeats. The messages
// are those of common/json/record_reader.h, and "invalid length {n},
// expected struct {Record} with {N} elements" (or "... expected fewer
// elements in array") for an array of the wrong length.

common::json::RecordResult<ObservationData> read_observation_data(const boost::json::value& value,
                                                                  const common::json::RecordPath& path = {});
common::json::RecordResult<ActionableElement> read_actionable_element(const boost::json::value& value,
                                                                      const common::json::RecordPath& path = {});
common::json::RecordResult<ActionData> read_action_data(const boost::json::value& value,
                                                        const common::json::RecordPath& path = {});
common::json::RecordResult<MetadataData> read_metadata_data(const boost::json::value& value,
                                                            const common::json::RecordPath& path = {});

/// The value a page script gave, out of a Runtime.evaluate's result (its
/// "result" RemoteObject): Operation with the exception's text when the
/// script threw, Operation "No value found" when the RemoteObject holds no
/// value (the script gave undefined, or the result is no object at all).
/// The value points into `evaluate_result`.
std::expected<const boost::json::value*, BrowserControllerError> evaluated_value(
    const boost::json::value& evaluate_result);

/// A Runtime.evaluate's result read as one record; every failure is
/// Operation with the reader's message. `path` names where the evaluate
/// result sits in its parsed document.
std::expected<ObservationData, BrowserControllerError> read_observation_result(
    const boost::json::value& evaluate_result, const common::json::RecordPath& path = {});
std::expected<ActionData, BrowserControllerError> read_action_result(const boost::json::value& evaluate_result,
                                                                     const common::json::RecordPath& path = {});
std::expected<MetadataData, BrowserControllerError> read_metadata_result(const boost::json::value& evaluate_result,
                                                                         const common::json::RecordPath& path = {});

/// The controller's own bounds on an observation it read: more elements
/// than the `offered` references (at most kObservationReferenceCount) fail
/// with Operation "observation exceeded its element limit"; otherwise the
/// title, address and text are cut to their byte limits and each control's
/// name and value to their UTF-16 limits, whatever the page sent.
std::expected<void, BrowserControllerError> apply_observation_limits(ObservationData& observation,
                                                                     std::size_t offered = kObservationReferenceCount);

/// The longest prefix of `text` made of whole characters that takes at most
/// `limit` bytes of UTF-8; no marker is added. `text` is UTF-8.
std::string cut_text_to_bytes(std::string_view text, std::size_t limit);

}  // namespace brackmoor::browser
