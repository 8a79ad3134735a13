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

std::string_view page_bridge_script() { return kBridgeScript; }

std::string page_event_script(std::string_view channel, const boost::json::value& payload) {
  std::string script = "window.__BRACKMOOR_IPC__&&window.__BRACKMOOR_IPC__.emit(";
  common::json::write_string(script, channel);
  script += ',';
  script += common::json::to_sorted_string(payload);
  script += ");";
  return script;
}

std::string page_event_text_script(std::string_view channel, std::string_view payload) {
  std::string script;
  script.reserve(payload.size() + payload.size() / 8 + 128);
  script = "window.__BRACKMOOR_IPC__&&window.__BRACKMOOR_IPC__.emitText(";
  common::json::write_string(script, channel);
  script += ',';
  common::json::write_string(script, payload);
  script += ");";
  return script;
}

std::string page_raw_reply_text(std::string_view value) {
  constexpr std::string_view kHead = R"({"ok":true,"value":)";
  std::string text;
  text.reserve(kHead.size() + value.size() + 1);
  text += kHead;
  text += value;
  text += '}';
  return text;
}

std::string page_reply_text(const std::expected<boost::json::value, std::string>& outcome) {
  // The reply's members in their sorted order around the value written in
  // place: a large answer's tree is not copied into a reply object first.
  std::string text;
  if (outcome) {
    text = R"({"ok":true,"value":)";
    common::json::write_sorted(text, *outcome);
  } else {
    text = R"({"error":)";
    common::json::write_string(text, outcome.error());
  }
  text += '}';
  return text;
}

}  // namespace brackmoor::shell
