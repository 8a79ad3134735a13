/*
 * Builds the JavaScript texts that are evaluated in a page by filling marked templates with JSON
 * and fixed limits. A caller turns a configuration into JSON, derives the window property from the
 * page id and passes both to the matching builder. The observation and action scripts meet in an
 * object under that property: the first stores elements by reference, the second looks them up. An
 * action therefore needs an earlier observation in the same document with the same key, page id,
 * revision and change count, or it answers "stale". The metadata and whole-page scroll scripts use
 * none of that state and need no earlier call.
 */
#include "browser-controller/pages/page_scripts.h"

#include "browser-controller/pages/key_chords.h"
#include "common/json/json.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <charconv>
#include <initializer_list>
#include <stdexcept>
#include <utility>

namespace brackmoor::browser {

namespace {

namespace bj = boost::json;
namespace cj = common::json;

// ---- The scripts ----
//
// Each text has its inserted parts marked "@NAME@"; the markers are filled
// in the order they stand. Page texts leave a script cut with cutText: at
// most the limit in UTF-16 units, never half of a surrogate pair, and every
// lone surrogate the page holds replaced by U+FFFD, since the browser
// writes lone surrogates into its messages as escapes no JSON reader takes.

constexpr std::string_view kTextHelpers = R"JS(
  const loneSurrogate = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g;
  const cutText = (text, limit) => {
    let kept = typeof text === "string" ? text : "";
    if (kept.length > limit) {
      kept = kept.slice(0, limit);
      const last = kept.charCodeAt(kept.length - 1);
      if (last >= 0xD800 && last <= 0xDBFF) kept = kept.slice(0, -1);
    }
    return kept.replace(loneSurrogate, "\uFFFD");
  };
  const inputType = (element, tag) =>
    tag === "input" ? String(element.type || "").toLowerCase() || "text" : "";
)JS";

// A valid state with the same page id is reused, so its change count carries on; otherwise a new
// one starts at 0. Mutation records reach the observer's callback later, so takeRecords counts the
// waiting ones before the revision is reported; left alone, they would be counted afterwards and
// turn the new references stale. References go only to controls that are listed: with r1 and r2 on
// offer and an invisible button between two visible ones, the visible ones get r1 and r2, while
// the skipped one still counts towards the candidate limit. A password field's value is reported
// as empty.
constexpr std::string_view kObservationScript = R"JS((() => {
  const config = @CONFIG@;
  const stateKey = @STATE_KEY@;
  const limits = {
    candidates: @CANDIDATES@, name: @NAME_UNITS@, value: @VALUE_UNITS@,
    title: @TITLE_UNITS@, url: @URL_UNITS@, text: @TEXT_UNITS@,
  };
  const observedAttributes = [
    "aria-label", "aria-labelledby", "aria-hidden", "aria-disabled", "aria-checked", "aria-expanded",
    "aria-pressed", "role", "tabindex", "class", "style", "hidden", "disabled", "inert", "title",
    "placeholder", "value", "type", "href", "checked", "readonly", "required", "name", "open",
    "multiple", "contenteditable", "data-placeholder",
  ];
@HELPERS@
  const isState = (state) =>
    state !== null && typeof state === "object" && state.references instanceof Map &&
    state.observer instanceof MutationObserver;
  let state = window[stateKey];
  if (!isState(state) || state.pageId !== config.page_id) {
    if (isState(state)) state.observer.disconnect();
    const fresh = {
      pageId: config.page_id, revision: 0, expectedRevision: 0, references: new Map(), observer: null,
    };
    fresh.observer = new MutationObserver((records) => {
      if (records.length > 0) fresh.revision += 1;
    });
    fresh.observer.observe(document, {
      subtree: true, childList: true, characterData: true, attributes: true,
      attributeFilter: observedAttributes,
    });
    Object.defineProperty(window, stateKey, {
      value: fresh, configurable: true, enumerable: false, writable: true,
    });
    state = fresh;
  }
  state.references.clear();
  if (state.observer.takeRecords().length > 0) state.revision += 1;
  state.pageId = config.page_id;
  state.expectedRevision = config.revision;

  const isVisible = (element) => {
    const style = getComputedStyle(element);
    if (style.display === "none" || style.visibility === "hidden" || style.visibility === "collapse" ||
        style.opacity === "0") {
      return false;
    }
    const box = element.getBoundingClientRect();
    return box.width > 0 && box.height > 0 && element.getClientRects().length > 0;
  };
  const shownText = (node) => (node && typeof node.innerText === "string" ? node.innerText : "");
  const labelOf = (element) => {
    const aria = element.getAttribute("aria-label");
    if (aria) return aria;
    const ids = (element.getAttribute("aria-labelledby") || "").split(/\s+/).filter((id) => id !== "");
    const labelled = ids.map((id) => shownText(document.getElementById(id))).join(" ");
    if (labelled) return labelled;
    const label = element.labels && element.labels.length > 0 ? shownText(element.labels[0]) : "";
    if (label) return label;
    const own = shownText(element);
    if (own) return own;
    for (const attribute of ["title", "placeholder", "name"]) {
      const text = element.getAttribute(attribute);
      if (text) return text;
    }
    return "";
  };
  const roleOf = (tag, type) => {
    if (tag === "a") return "link";
    if (tag === "button") return "button";
    if (tag === "textarea") return "textbox";
    if (tag === "select") return "combobox";
    if (type === "submit" || type === "reset" || type === "button" || type === "image") return "button";
    if (type === "checkbox" || type === "radio") return type;
    return "textbox";
  };
  const valueOf = (element, type) => {
    if (type === "password") return "";
    const value = element.value;
    return value === undefined || value === null ? "" : String(value);
  };

  const candidates = document.querySelectorAll(@SELECTOR@);
  const references = config.references;
  const elements = [];
  for (let examined = 0;
       examined < candidates.length && examined < limits.candidates && elements.length < references.length;
       examined += 1) {
    const element = candidates[examined];
    if (!isVisible(element)) continue;
    const tag = element.tagName.toLowerCase();
    const type = inputType(element, tag);
    if (type === "file" || type === "hidden") continue;
    const reference = references[elements.length];
    state.references.set(reference, {element, revision: config.revision});
    elements.push({
      reference,
      role: roleOf(tag, type),
      name: cutText(labelOf(element), limits.name),
      value: cutText(valueOf(element, type), limits.value),
      disabled: element.disabled === true || element.getAttribute("aria-disabled") === "true",
    });
  }
  return {
    title: cutText(document.title, limits.title),
    url: cutText(location.href, limits.url),
    text: document.body ? cutText(document.body.innerText, limits.text) : "",
    mutation_revision: state.revision,
    elements,
  };
})())JS";

// Waiting mutation records are counted before the change counts are compared, so a change the
// observer's callback has not yet seen still gives "stale". Only a scroll and a select's fill are
// completed here. A click yields the box's centre in viewport coordinates (left 100 and width 40
// give x 120); a press or text fill focuses the control and sends no keys. Click and press need
// that centre inside the viewport and hit on the control or a descendant, else "not_visible" or
// "covered". A select is focused before its option is sought, so "not_fillable" can still have
// moved the focus.
constexpr std::string_view kActionScript = R"JS((() => {
  const config = @CONFIG@;
  const stateKey = @STATE_KEY@;
@HELPERS@
  const state = window[stateKey];
  if (state === null || typeof state !== "object" || state.pageId !== config.page_id ||
      state.expectedRevision !== config.revision) {
    return {status: "stale"};
  }
  if (state.observer instanceof MutationObserver && state.observer.takeRecords().length > 0) {
    state.revision += 1;
  }
  if (state.revision !== config.mutation_revision) return {status: "stale"};
  const entry = state.references instanceof Map ? state.references.get(config.reference) : undefined;
  const element = entry && entry.revision === config.revision ? entry.element : null;
  if (!(element instanceof Element) || !element.isConnected) return {status: "unknown"};

  const style = getComputedStyle(element);
  const box = element.getBoundingClientRect();
  if (style.display === "none" || style.visibility === "hidden" || style.visibility === "collapse" ||
      style.opacity === "0" || style.pointerEvents === "none" || box.width <= 0 || box.height <= 0 ||
      element.getClientRects().length === 0) {
    return {status: "not_visible"};
  }
  if (element.disabled === true || element.matches(":disabled") ||
      element.getAttribute("aria-disabled") === "true") {
    return {status: "disabled"};
  }
  if (element.closest("[inert]") !== null) return {status: "inert"};

  if (config.action === "scroll") {
    element.scrollBy({left: config.delta_x, top: config.delta_y, behavior: "instant"});
    return {status: "scrolled"};
  }
  if (config.action === "press" || config.action === "click") {
    const x = box.left + box.width / 2;
    const y = box.top + box.height / 2;
    if (x < 0 || y < 0 || x >= window.innerWidth || y >= window.innerHeight) return {status: "not_visible"};
    const hit = document.elementFromPoint(x, y);
    if (hit === null || (hit !== element && !element.contains(hit))) return {status: "covered"};
    if (config.action === "click") return {status: "click-ready", x, y};
    element.focus();
    return {status: "press-ready"};
  }

  const tag = element.tagName.toLowerCase();
  const type = inputType(element, tag);
  const typed = ["text", "search", "url", "tel", "email", "password", "number"];
  if (!(tag === "textarea" || tag === "select" || (tag === "input" && typed.includes(type)))) {
    return {status: "not_fillable"};
  }
  if (element.readOnly === true) return {status: "readonly"};
  element.focus();
  if (tag === "select") {
    const chosen = Array.from(element.options).find(
        (option) => option.value === config.value && !option.disabled && !option.matches(":disabled"));
    if (chosen === undefined) return {status: "not_fillable"};
    for (const option of element.options) option.selected = option === chosen;
    element.dispatchEvent(new Event("input", {bubbles: true}));
    element.dispatchEvent(new Event("change", {bubbles: true}));
    return {status: "ok"};
  }
  return {status: "fill-ready", key_text: config.value};
})())JS";

// Takes no configuration and no state key, so running it leaves the references and change count of
// an observation as they are. The helpers stand inside the arrow function, which keeps their names
// out of the page's globals.
constexpr std::string_view kMetadataScript = R"JS((() => {
@HELPERS@
  return {title: cutText(document.title, @TITLE_UNITS@), url: cutText(location.href, @URL_UNITS@)};
})())JS";

using Insert = std::pair<std::string_view, std::string_view>;

// `text` with each marker replaced by its value, the markers taken in the
// order they stand in `text`, each once.
std::string fill_markers(std::string_view text, std::initializer_list<Insert> inserts) {
  std::string out;
  // The extra 256 is only a first guess at what the inserts add; a long configuration makes the
  // string grow as usual.
  out.reserve(text.size() + 256);
  std::size_t from = 0;
  for (const auto& [marker, value] : inserts) {
    // The search runs over the template alone and resumes behind the last marker, so inserted
    // values are not scanned: a fill value that contains "@STATE_KEY@" stays as it is.
    const std::size_t at = text.find(marker, from);
    // Thrown when a marker is absent or stands before one already filled, for instance when
    // "@TITLE_UNITS@" is listed ahead of "@HELPERS@" for the metadata script. A marker left out of
    // the list is not noticed here and would remain in the script.
    if (at == std::string_view::npos) throw std::logic_error("page script marker out of order");
    out.append(text.substr(from, at - from));
    out.append(value);
    from = at + marker.size();
  }
  out.append(text.substr(from));
  return out;
}

std::string decimal(std::size_t value) { return std::to_string(value); }

}  // namespace

// The id is part of the property name, so each page id has its own property: "p1" gives
// "__brackmoorBrowserController_p1". The observation and the actions that follow it must be built
// with the same key.
std::string page_state_key(std::string_view page_id) {
  std::string key(kPageStateKeyPrefix);
  key += page_id;
  return key;
}

// A JSON string is also a valid JavaScript string expression, so the result can stand in a script
// where a value is expected; its quotes and backslashes come out escaped.
std::string json_string_literal(std::string_view text) {
  std::string out;
  cj::write_string(out, text);
  return out;
}

// The number of references also caps the number of controls reported. With an empty list the
// script reports no controls, yet it still drops the references of the observation before.
std::string observation_config_json(const ObservationConfig& config) {
  bj::array references;
  references.reserve(config.references.size());
  for (const std::string& reference : config.references) references.emplace_back(reference);
  bj::object object;
  object["page_id"] = config.page_id;
  object["revision"] = config.revision;
  object["references"] = std::move(references);
  return cj::to_string(object);
}

// The action script reads these keys by name, so both must change together: without
// "mutation_revision", for example, the comparison with the page's count would fail and the action
// would end as "stale".
std::string action_config_json(const ActionConfig& config) {
  bj::object object;
  object["page_id"] = config.page_id;
  object["revision"] = config.revision;
  object["mutation_revision"] = config.mutation_revision;
  object["reference"] = config.reference;
  object["action"] = config.action;
  object["value"] = config.value;
  // Unlike in build_scroll_script, the distances are not clamped here. A null reaches the
  // element's scrollBy, which converts it to 0.
  object["delta_x"] = config.delta_x;  // written as null when not finite
  object["delta_y"] = config.delta_y;
  return cj::to_string(object);
}

// The configuration is inserted unquoted as a JavaScript expression, so it must be complete JSON;
// an empty text would leave "const config = ;", a syntax error.
std::string build_observation_script(std::string_view config_json, std::string_view state_key) {
  const std::string key = json_string_literal(state_key);
  const std::string selector = json_string_literal(kControlSelector);
  // The inserts must follow the order of the markers in the template. They hold views: `key` and
  // `selector` are locals, and the strings from `decimal` live until the end of this full
  // expression, after fill_markers has copied them. Storing the list in a variable first would
  // leave those views dangling.
  return fill_markers(kObservationScript, {
                                              {"@CONFIG@", config_json},
                                              {"@STATE_KEY@", key},
                                              {"@CANDIDATES@", decimal(kObservationCandidateLimit)},
                                              {"@NAME_UNITS@", decimal(kScriptNameUnits)},
                                              {"@VALUE_UNITS@", decimal(kScriptValueUnits)},
                                              {"@TITLE_UNITS@", decimal(kScriptTitleUnits)},
                                              {"@URL_UNITS@", decimal(kScriptUrlUnits)},
                                              {"@TEXT_UNITS@", decimal(kScriptTextUnits)},
                                              {"@HELPERS@", kTextHelpers},
                                              {"@SELECTOR@", selector},
                                          });
}

// `state_key` must be the one the observation was built with. Under another key the script finds
// no state object and answers "stale".
std::string build_action_script(std::string_view config_json, std::string_view state_key) {
  const std::string key = json_string_literal(state_key);
  return fill_markers(kActionScript, {
                                         {"@CONFIG@", config_json},
                                         {"@STATE_KEY@", key},
                                         {"@HELPERS@", kTextHelpers},
                                     });
}

const std::string& metadata_script() {
  // Filled on the first call and kept for the rest of the program, so the returned reference stays
  // valid; the language makes this initialisation happen once even with concurrent callers.
  static const std::string script = fill_markers(kMetadataScript, {
                                                                      {"@HELPERS@", kTextHelpers},
                                                                      {"@TITLE_UNITS@", decimal(kScriptTitleUnits)},
                                                                      {"@URL_UNITS@", decimal(kScriptUrlUnits)},
                                                                  });
  return script;
}

// Distances are clamped first and then written without an exponent: 120 and 0.5 give
// "window.scrollBy({left:120,top:0.5,behavior:'instant'})".
std::string build_scroll_script(double delta_x, double delta_y) {
  std::string script = "window.scrollBy({left:";
  script += plain_decimal(clamp_scroll_delta(delta_x));
  script += ",top:";
  script += plain_decimal(clamp_scroll_delta(delta_y));
  script += ",behavior:'instant'})";
  return script;
}

std::string plain_decimal(double value) {
  // The shortest round-trip digits as the system writes doubles, then laid
  // out without exponent: "1.5e-7" becomes "0.00000015", "120.0" "120".
  std::string written;
  cj::write_double(written, value);
  std::string_view text = written;
  std::string out;
  // The sign is set aside so that the digit count and the point's position below cover digits
  // only.
  if (!text.empty() && text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  if (e == std::string_view::npos) {
    // Without an exponent only a closing ".0" has to go: "10.0" becomes "10", while "0.5" passes
    // unchanged.
    if (text.ends_with(".0")) text.remove_suffix(2);
    out += text;
    return out;
  }
  int exponent = 0;
  const std::string_view exponent_text = text.substr(e + 1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  std::string digits;
  std::size_t point = std::string_view::npos;
  // Splits the mantissa into its digits and the number of digits before the point: "1.5" gives
  // "15" and 1.
  for (const char c : text.substr(0, e)) {
    if (c == '.') {
      point = digits.size();
    } else {
      digits += c;
    }
  }
  // A mantissa without a point, as in "5e-7", counts as having it after the last digit.
  if (point == std::string_view::npos) point = digits.size();
  // Where the decimal point lands once the exponent is applied.
  const long long place = static_cast<long long>(point) + exponent;
  // The point lands at or before the first digit, so zeros fill the gap: "1.5e-7" has place 1 - 7
  // = -6, giving "0.", six zeros and "15". At place 0 no zeros are added, and "1.5e-1" becomes
  // "0.15".
  if (place <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-place), '0');
    out += digits;
  } else if (static_cast<std::size_t>(place) >= digits.size()) {
    // The point lands at or behind the last digit, so the number is whole and gets no point:
    // "1.5e3" has place 4 and two digits, so two zeros follow and the result is "1500".
    out += digits;
    out.append(static_cast<std::size_t>(place) - digits.size(), '0');
  } else {
    // The point falls between two digits: "1.234e2" has place 3 and becomes "123.4".
    out += std::string_view(digits).substr(0, static_cast<std::size_t>(place));
    out += '.';
    out += std::string_view(digits).substr(static_cast<std::size_t>(place));
  }
  return out;
}

}  // namespace brackmoor::browser
