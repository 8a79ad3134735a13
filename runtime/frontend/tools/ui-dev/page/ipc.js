// The page side of the browser bridge, served as a file and run before the
// page's own scripts (the page's policy allows only its own origin's
// scripts). It sets the window globals the desktop program sets and the
// page bridge `__BRACKMOOR_IPC__`, whose calls and events travel over a
// WebSocket to the bridge; the bridge's own prompts are laid over the page
// in a shadow root of their own. `config` is given by the server.
"use strict";
if (window.__BRACKMOOR_IPC__) return;

window.__BRACKMOOR_PLATFORM__ = "linux";
window.__BRACKMOOR_WINDOW__ = config.window;
window.__BRACKMOOR_BOOT_APPEARANCE__ = config.appearance;
Object.defineProperty(window, "__BRACKMOOR_UI_DEV__", {
  value: Object.freeze({ imageBase: config.imageBase }),
  writable: false,
  configurable: false,
});

var NOT_CONNECTED = "Agent service is not connected.";
var listeners = new Map();
var waiting = new Map();
var unsent = [];
var nextSeq = 1;
var socket = null;
var ended = false;

function send(message) {
  if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(message));
  else if (!ended) unsent.push(message);
}

function connect() {
  var address = (location.protocol === "https:" ? "wss://" : "ws://") + location.host + config.socket + "?window=" + encodeURIComponent(config.window);
  socket = new WebSocket(address);
  socket.onopen = function () {
    var queued = unsent;
    unsent = [];
    queued.forEach(send);
  };
  socket.onmessage = function (event) {
    var message;
    try {
      message = JSON.parse(event.data);
    } catch (error) {
      return;
    }
    take(message);
  };
  socket.onclose = function () {
    ended = true;
    unsent = [];
    var calls = Array.from(waiting.values());
    waiting.clear();
    calls.forEach(function (call) {
      call.reject(new Error(NOT_CONNECTED));
    });
    overlay().notice("The ui-dev bridge has ended: this page is no longer connected.");
  };
}

var ipc = {
  invoke: function (name, args) {
    var seq = nextSeq++;
    return new Promise(function (resolve, reject) {
      if (ended) return reject(new Error(NOT_CONNECTED));
      waiting.set(seq, { name: String(name), args: args, resolve: resolve, reject: reject });
      send({ type: "call", seq: seq, name: String(name), args: args === undefined ? null : args });
    });
  },
  listen: function (channel, fn) {
    var key = String(channel);
    var entry = { fn: fn };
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
      try {
        entry.fn(payload);
      } catch (error) {
        console.error(error);
      }
    });
  },
};
Object.freeze(ipc);
Object.defineProperty(window, "__BRACKMOOR_IPC__", { value: ipc, writable: false, configurable: false });

// -- the reads of this window, which only the page knows ----------------------
function physical(value) {
  return Math.round(value * (window.devicePixelRatio || 1));
}
function point(x, y) {
  return { x: physical(x), y: physical(y) };
}
function extent(width, height) {
  return { width: physical(width), height: physical(height) };
}
function monitor() {
  var scale = window.devicePixelRatio || 1;
  var s = window.screen;
  var left = s.availLeft || 0;
  var top = s.availTop || 0;
  return {
    name: null,
    position: { x: 0, y: 0 },
    size: { width: Math.round(s.width * scale), height: Math.round(s.height * scale) },
    scaleFactor: Math.max(1, Math.round(scale)),
    workArea: { position: point(left, top), size: extent(s.availWidth, s.availHeight) },
  };
}
var pet = config.window.indexOf("pet-") === 0;
var READS = {
  "window:scale_factor": function () {
    return Math.max(1, Math.round(window.devicePixelRatio || 1));
  },
  "window:inner_position": function () {
    return point(window.screenX, window.screenY);
  },
  "window:outer_position": function () {
    return point(window.screenX, window.screenY);
  },
  "window:inner_size": function () {
    return extent(window.innerWidth, window.innerHeight);
  },
  "window:outer_size": function () {
    return extent(window.outerWidth, window.outerHeight);
  },
  "window:current_monitor": monitor,
  "window:primary_monitor": monitor,
  "window:available_monitors": function () {
    return [monitor()];
  },
  "window:monitor_from_point": monitor,
  "window:title": function () {
    return document.title;
  },
  "window:theme": function () {
    return "dark";
  },
  "webview:webview_position": function () {
    return { x: 0, y: 0 };
  },
  "webview:webview_size": function () {
    return extent(window.innerWidth, window.innerHeight);
  },
  "window:is_always_on_top": function () {
    return pet;
  },
  "window:is_closable": function () {
    return true;
  },
  "window:is_decorated": function () {
    return !pet;
  },
  "window:is_enabled": function () {
    return true;
  },
  "window:is_focused": function () {
    return document.hasFocus();
  },
  "window:is_fullscreen": function () {
    return Boolean(document.fullscreenElement);
  },
  "window:is_maximizable": function () {
    return !pet;
  },
  "window:is_resizable": function () {
    return !pet;
  },
  "window:is_maximized": function () {
    return false;
  },
  "window:is_minimizable": function () {
    return true;
  },
  "window:is_minimized": function () {
    return document.visibilityState === "hidden";
  },
  "window:is_visible": function () {
    return document.visibilityState === "visible";
  },
  "window:internal_toggle_maximize": function () {
    return null;
  },
  "window:start_dragging": function () {
    return null;
  },
};

function readLocally(call) {
  if (call.name === "window:cursor_position") throw new Error("No pointer");
  if (call.name === "window:monitor_from_point") {
    var x = call.args && call.args.x;
    var y = call.args && call.args.y;
    if (typeof x !== "number" || typeof y !== "number") throw new Error("Invalid arguments for " + call.name + ".");
  }
  var read = READS[call.name];
  if (!read) throw new Error("Command " + call.name + " is not available on Linux.");
  return read();
}

// -- what the bridge sends --------------------------------------------------
function take(message) {
  switch (message.type) {
    case "reply": {
      var call = waiting.get(message.seq);
      if (!call) return;
      waiting.delete(message.seq);
      if (message.local) {
        try {
          call.resolve(readLocally(call));
        } catch (error) {
          call.reject(error);
        }
      } else if (typeof message.error === "string") {
        call.reject(new Error(message.error));
      } else {
        call.resolve(message.value === undefined ? null : message.value);
      }
      return;
    }
    case "emit":
      ipc.emit(message.channel, message.payload);
      return;
    case "eval": {
      // The engine's script, served once as a file: the policy runs no other.
      var script = document.createElement("script");
      script.src = config.evalPrefix + message.key + ".js";
      script.onload = script.onerror = function () {
        script.remove();
      };
      (document.head || document.documentElement).appendChild(script);
      return;
    }
    case "reload":
      location.reload();
      return;
    case "focus":
      window.focus();
      return;
    case "title":
      document.title = message.title;
      return;
    case "closed":
      overlay().notice("The engine closed this window.");
      return;
    case "dialog":
      overlay().dialog(message);
      return;
    case "dialog-gone":
      overlay().dismiss(message.id);
      return;
    case "clipboard":
      // A page without the clipboard (or whose write throws at once) answers too.
      Promise.resolve()
        .then(function () {
          return navigator.clipboard.writeText(message.text);
        })
        .then(
          function () {
            send({ type: "clipboard-done", id: message.id });
          },
          function (error) {
            send({ type: "clipboard-done", id: message.id, error: String((error && error.message) || error) });
          },
        );
      return;
  }
}

// -- the bridge's own prompts -------------------------------------------------
var layer = null;
function overlay() {
  if (layer) return layer;
  var host = document.createElement("div");
  host.setAttribute("data-ui-dev", "");
  var root = host.attachShadow({ mode: "open" });
  var styles = document.createElement("link");
  styles.rel = "stylesheet";
  styles.href = config.styles;
  root.appendChild(styles);
  // The page's own keys (Esc stops a turn) do not see the prompt's.
  ["keydown", "keyup", "keypress"].forEach(function (kind) {
    root.addEventListener(kind, function (event) {
      event.stopPropagation();
    });
  });
  document.documentElement.appendChild(host);
  var open = new Map();

  function element(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function box(id, titleText) {
    // A modal dialog of its own, so that it stands in the top layer over a
    // modal dialog of the page's (the settings) instead of under it, inert.
    var backdrop = element("dialog", "backdrop");
    // It goes only with an answer or the bridge's word, never with Esc alone.
    backdrop.addEventListener("cancel", function (event) {
      event.preventDefault();
    });
    var panel = element("div", "panel");
    var heading = element("h2", "title", titleText);
    heading.id = "ui-dev-title-" + id;
    backdrop.setAttribute("aria-labelledby", heading.id);
    panel.appendChild(element("p", "lead", "ui-dev"));
    panel.appendChild(heading);
    backdrop.appendChild(panel);
    root.appendChild(backdrop);
    backdrop.showModal();
    open.set(id, backdrop);
    return panel;
  }

  function buttons(panel, entries) {
    var row = element("div", "buttons");
    entries.forEach(function (entry) {
      var button = element("button", entry.primary ? "primary" : "", entry.label);
      button.type = entry.submit ? "submit" : "button";
      if (!entry.submit) button.addEventListener("click", entry.act);
      row.appendChild(button);
    });
    panel.appendChild(row);
  }

  function answer(id, value) {
    dismiss(id);
    send({ type: "dialog-answer", id: id, answer: value });
  }

  function dismiss(id) {
    var node = open.get(id);
    if (node) node.remove();
    open.delete(id);
  }

  var FILE_TITLES = { file: "Open a file", files: "Open files", folder: "Choose a folder", save: "Save as" };
  var FILE_ACTIONS = { file: "Open", files: "Open", folder: "Choose", save: "Save" };

  function fileDialog(message) {
    var panel = box(message.id, message.title || FILE_TITLES[message.kind]);
    var form = element("form");
    var label = element("label", "field");
    var many = message.kind === "files";
    label.appendChild(element("span", "", many ? "Paths, one a line" : message.kind === "folder" ? "Folder path" : "Path"));
    var input = element(many ? "textarea" : "input");
    if (!many) input.type = "text";
    input.value = message.defaultPath || "";
    input.spellcheck = false;
    label.appendChild(input);
    form.appendChild(label);
    if (message.filters && message.filters.length) {
      form.appendChild(
        element(
          "p",
          "hint",
          message.filters
            .map(function (f) {
              return (
                f.name +
                ": " +
                f.extensions
                  .map(function (e) {
                    return "*." + e;
                  })
                  .join(" ")
              );
            })
            .join("; "),
        ),
      );
    }
    form.addEventListener("submit", function (event) {
      event.preventDefault();
      var paths = input.value
        .split("\n")
        .map(function (p) {
          return p.trim();
        })
        .filter(Boolean);
      answer(message.id, paths);
    });
    form.addEventListener("keydown", function (event) {
      if (event.key === "Escape") answer(message.id, []);
    });
    buttons(form, [
      {
        label: "Cancel",
        act: function () {
          answer(message.id, []);
        },
      },
      { label: FILE_ACTIONS[message.kind], primary: true, submit: true },
    ]);
    panel.appendChild(form);
    input.focus();
  }

  function messageBox(message) {
    var panel = box(message.id, message.title);
    panel.appendChild(element("p", "message", message.message));
    var form = element("form");
    form.addEventListener("submit", function (event) {
      event.preventDefault();
      answer(message.id, true);
    });
    buttons(form, [{ label: "OK", primary: true, submit: true }]);
    panel.appendChild(form);
    form.querySelector("button").focus();
  }

  function openWith(message) {
    var panel = box(message.id, "Open with");
    var form = element("form");
    var label = element("label", "field");
    label.appendChild(element("span", "", "Program to open " + message.path + " with"));
    var input = element("input");
    input.type = "text";
    input.spellcheck = false;
    label.appendChild(input);
    form.appendChild(label);
    form.addEventListener("submit", function (event) {
      event.preventDefault();
      answer(message.id, input.value.trim() || null);
    });
    form.addEventListener("keydown", function (event) {
      if (event.key === "Escape") answer(message.id, null);
    });
    buttons(form, [
      {
        label: "Cancel",
        act: function () {
          answer(message.id, null);
        },
      },
      { label: "Open", primary: true, submit: true },
    ]);
    panel.appendChild(form);
    input.focus();
  }

  layer = {
    dialog: function (message) {
      if (open.has(message.id)) return;
      if (message.dialog === "file") fileDialog(message);
      else if (message.dialog === "message") messageBox(message);
      else if (message.dialog === "open-with") openWith(message);
    },
    dismiss: dismiss,
    notice: function (text) {
      var bar = element("div", "notice", text);
      bar.setAttribute("role", "status");
      root.appendChild(bar);
    },
  };
  return layer;
}

connect();
