/*
 * Builds the texts that cross between the shell and a page: the script that defines the bridge
 * object, the scripts that deliver events, and the JSON replies to calls. Events and replies each
 * come in two forms, one from a parsed JSON value and one from JSON text. The text forms run
 * through small builder classes, filled by append and closed once by finish, so a long payload
 * need not be held whole beforehand.
 */
#include "shell/pages/page_bridge.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/json/json.h"

namespace brackmoor::shell {

namespace {

// Replies come back as JSON text and are parsed in the page, so the value
// arrives exactly as the shell wrote it. Listeners run one by one; one that
// throws does not keep the others from the event.
constexpr std::string_view kBridgeScript = R"JS((function(){
if (window.__BRACKMOOR_IPC__) return;
var post = function (message) {
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.brackmoor;
  if (!handler) return Promise.reject(new Error("The shell's page bridge is not available."));
  return handler.postMessage(message);
};
var listeners = new Map();
var ipc = {
  invoke: function (name, args) {
    var message = {name: String(name), args: args === undefined ? null : args};
    return post(message).then(function (text) {
      var reply = JSON.parse(text);
      if (reply.ok === true) return reply.value;
      throw new Error(String(reply.error));
    });
  },
  listen: function (channel, fn) {
    var key = String(channel);
    var entry = {fn: fn};
    if (!listeners.has(key)) listeners.set(key, new Set());
    listeners.get(key).add(entry);
    return function () {
      var set = listeners.get(key);
      if (set) set.delete(entry);
    };
  },
  emit: function (channel, payload) {
    var set = listeners.get(String(channel));
    if (!set) return;
    Array.from(set).forEach(function (entry) {
      try { entry.fn(payload); } catch (error) { console.error(error); }
    });
  },
  emitText: function (channel, text) {
    if (!listeners.has(String(channel))) return;
    ipc.emit(channel, JSON.parse(String(text)));
  }
};
Object.freeze(ipc);
Object.defineProperty(window, "__BRACKMOOR_IPC__", {value: ipc, writable: false, configurable: false});
})();)JS";

}  // namespace

// Running the script again in the same window changes nothing: it returns early when the bridge
// exists, which keeps the listeners already registered.
std::string_view page_bridge_script() { return kBridgeScript; }

// The payload is written straight into the call as a literal: channel "tick" with {"n":1} ends in
// emit("tick",{"n":1}). Where the page has no bridge, the leading "&&" test makes the script do
// nothing.
std::string page_event_script(std::string_view channel, const boost::json::value& payload) {
  std::string script = "window.__BRACKMOOR_IPC__&&window.__BRACKMOOR_IPC__.emit(";
  common::json::write_string(script, channel);
  script += ',';
  script += common::json::to_sorted_string(payload);
  script += ");";
  return script;
}

PageEventTextScript::PageEventTextScript(std::string_view channel, std::size_t payload_hint) {
  // An eighth on top leaves room for escapes, and 128 for the fixed text and the channel: a hint
  // of 8000 reserves 9128. A longer payload still works, as the string grows.
  script_.reserve(payload_hint + payload_hint / 8 + 128);
  script_ = "window.__BRACKMOOR_IPC__&&window.__BRACKMOOR_IPC__.emitText(";
  common::json::write_string(script_, channel);
  // Opens a string literal that stays open across the append calls until finish closes it.
  script_ += ",\"";
}

void PageEventTextScript::append(std::string_view piece) { common::json::write_string_part(script_, piece); }

// Callable on an rvalue, since it moves the text out; the builder is not to be used afterwards.
std::string PageEventTextScript::finish() && {
  script_ += "\");";
  return std::move(script_);
}

std::string page_event_text_script(std::string_view channel, std::string_view payload) {
  PageEventTextScript script(channel, payload.size());
  script.append(payload);
  return std::move(script).finish();
}

PageRawReply::PageRawReply(std::size_t value_hint) {
  constexpr std::string_view kHead = R"({"ok":true,"value":)";
  text_.reserve(kHead.size() + value_hint + 1);
  text_ = kHead;
}

// Unlike the event script, pieces go in unescaped. Together they must form one complete JSON
// value, or the page's JSON.parse throws and the call's promise is rejected.
void PageRawReply::append(std::string_view piece) { text_ += piece; }

std::string PageRawReply::finish() && {
  text_ += '}';
  return std::move(text_);
}

std::string page_raw_reply_text(std::string_view value) {
  PageRawReply reply(value.size());
  reply.append(value);
  return std::move(reply).finish();
}

std::string page_reply_text(const std::expected<boost::json::value, std::string>& outcome) {
  // The reply's members in their sorted order around the value written in
  // place: a large answer's tree is not copied into a reply object first.
  std::string text;
  if (outcome) {
    text = R"({"ok":true,"value":)";
    common::json::write_sorted(text, *outcome);
  } else {
    // Has no "ok" member: the bridge tests for ok === true and otherwise throws the error text,
    // rejecting the promise.
    text = R"({"error":)";
    common::json::write_string(text, outcome.error());
  }
  text += '}';
  return text;
}

}  // namespace brackmoor::shell
