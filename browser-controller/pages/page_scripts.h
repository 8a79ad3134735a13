// The scripts the controller evaluates in a page, and the configurations
// they are built from. The observation script lists the page's visible
// controls under the references the controller offers and leaves a small
// state object on the page's window; the action script finds a referenced
// control again through that state, checks it and performs or prepares the
// action; the metadata script reads the title and address; the scroll
// script scrolls the whole page. Each is one expression whose value is the
// evaluation's result (read back with result_records.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::browser {

/// The start of the window property that holds a page's page-side state;
/// the page record's id follows it.
inline constexpr std::string_view kPageStateKeyPrefix = "__brackmoorBrowserController_";

/// Bounds built into the observation script: the candidate controls it
/// examines at most, and the UTF-16 units it keeps of a control's name and
/// value, the title, the address and the body's text.
inline constexpr std::size_t kObservationCandidateLimit = 4'096;
inline constexpr std::size_t kScriptNameUnits = 256;
inline constexpr std::size_t kScriptValueUnits = 256;
inline constexpr std::size_t kScriptTitleUnits = 256;
inline constexpr std::size_t kScriptUrlUnits = 2'048;
inline constexpr std::size_t kScriptTextUnits = 16'384;

/// The controls the observation script examines, in document order.
inline constexpr std::string_view kControlSelector = "button,a[href],input:not([type=hidden]),textarea,select";

/// The observation script's configuration.
struct ObservationConfig {
  std::string page_id;                  ///< the page record's id
  std::uint64_t revision = 0;           ///< the revision this observation gets
  std::vector<std::string> references;  ///< handed out in this order; as many controls at most
};

/// The action script's configuration.
struct ActionConfig {
  std::string page_id;                 ///< the page the action is meant for
  std::uint64_t revision = 0;          ///< the observation revision of the reference
  std::uint64_t mutation_revision = 0;  ///< the page's change count as that observation reported it
  std::string reference;               ///< the control's reference
  std::string action;                  ///< "click", "fill", "press" or "scroll"; anything else fills
  std::string value;                   ///< a fill's value; empty otherwise
  double delta_x = 0;                  ///< a scroll's distances in CSS pixels; 0 otherwise
  double delta_y = 0;
};

/// "__brackmoorBrowserController_" followed by `page_id`.
std::string page_state_key(std::string_view page_id);

/// `text` as a quoted JSON string literal.
std::string json_string_literal(std::string_view text);

/// The configuration as compact JSON, keys "page_id", "revision",
/// "references" in that order.
std::string observation_config_json(const ObservationConfig& config);
/// The configuration as compact JSON, keys "page_id", "revision",
/// "mutation_revision", "reference", "action", "value", "delta_x",
/// "delta_y" in that order; a distance that is not finite is null.
std::string action_config_json(const ActionConfig& config);

/// The observation script with `config_json` (an observation configuration
/// as JSON text) as its configuration and `state_key` as the window
/// property of its page-side state.
std::string build_observation_script(std::string_view config_json, std::string_view state_key);
/// The action script with `config_json` (an action configuration as JSON
/// text) and `state_key`, as build_observation_script.
std::string build_action_script(std::string_view config_json, std::string_view state_key);

/// The metadata script: {title, url} of the page, cut to 256 and 2,048
/// UTF-16 units.
const std::string& metadata_script();

/// The script that scrolls the whole page by the distances, each clamped as
/// clamp_scroll_delta does: "window.scrollBy({left:" dx ",top:" dy
/// ",behavior:'instant'})", the numbers the shortest decimals that read
/// back to the same doubles, without exponent ("120", "-3000", "0.5").
std::string build_scroll_script(double delta_x, double delta_y);

/// `value` (finite) as the shortest decimal that reads back to it, written
/// without exponent and without a ".0" on whole numbers.
std::string plain_decimal(double value);

}  // namespace brackmoor::browser
