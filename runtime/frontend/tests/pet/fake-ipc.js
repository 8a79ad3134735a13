// A strict stand-in for the shell's page bridge in the pet window, served
// as a script of its own before the page's. It takes only what the shell
// and the engine take from a pet window: the shell's commands and toolkit
// operations as the shell's printed table has them (window.__fakeShellAccess,
// from shell-access-script.mjs), "desktop_invoke" on "brackmoor:pet" with
// the eight operations and their values, and of the operations the table
// serves "window:start_dragging"; anything else rejects with the shell's or
// the engine's text. Every call is recorded for the test, answers come a little
// later as the engine's do, and policy violations are counted.
"use strict";
(() => {
  const access = window.__fakeShellAccess;
  if (!access) throw new Error("The shell's page-access table was not loaded before the pet fake.");
  const LABEL = "pet-assistant";
  const OPERATIONS = ["open", "state", "disable", "hitboxes", "drag-start", "drag-move", "drag-end", "interactive"];
  const VALUE_KEYS = ["enabled", "selectedId", "size", "path", "folder", "key", "chatId", "active", "rects"];
  const listeners = new Map();
  const fake = {
    calls: [],
    violations: [],
    refusals: [],
    /** Delivers an engine message as the shell does. */
    emit(channel, payload) {
      for (const fn of listeners.get(channel) || []) fn(payload);
    },
  };

  document.addEventListener("securitypolicyviolation", (event) => {
    fake.violations.push(`${event.violatedDirective} ${event.blockedURI}`);
  });

  function refuse(text) {
    fake.refusals.push(text);
    return Promise.reject(new Error(text));
  }

  function isObject(value) {
    return typeof value === "object" && value !== null && !Array.isArray(value);
  }

  function validRect(rect) {
    return (
      isObject(rect) &&
      ["x", "y", "width", "height"].every((key) => typeof rect[key] === "number" && Number.isFinite(rect[key]) && Math.abs(rect[key]) < 100000)
    );
  }

  // What each operation reads; the page sends nothing else.
  function checkValues(method, values) {
    const keys = Object.keys(values);
    for (const key of keys) if (!VALUE_KEYS.includes(key)) return `The pet window sent "${key}", which the engine drops.`;
    const allowed = { open: ["chatId"], hitboxes: ["rects"], interactive: ["active"] }[method] || [];
    for (const key of keys) if (!allowed.includes(key)) return `"${method}" takes no "${key}".`;
    if (method === "open" && "chatId" in values && typeof values.chatId !== "string") return "Invalid pet control value.";
    if (method === "interactive" && typeof values.active !== "boolean") return '"interactive" needs a bool "active".';
    if (method === "hitboxes") {
      if (!Array.isArray(values.rects)) return "Invalid pet hitboxes.";
      if (values.rects.length > 4) return "Invalid pet control value.";
      if (!values.rects.every(validRect)) return "Invalid pet hitbox.";
      if (!values.rects.every((r) => r.width >= 0 && r.width <= 360 && r.height >= 0 && r.height <= 664)) {
        return "A hitbox the engine would not take.";
      }
    }
    return null;
  }

  // The page's timers and animation frames still to run, so a test can see
  // that nothing runs once nothing changes. The stand-in's own answers use
  // the timer the page does not see.
  const timeout = window.setTimeout.bind(window);
  const pendingTimers = new Set();
  const pendingFrames = new Set();
  const clearTimer = window.clearTimeout.bind(window);
  const frame = window.requestAnimationFrame.bind(window);
  const cancelFrame = window.cancelAnimationFrame.bind(window);
  window.setTimeout = (fn, ms, ...rest) => {
    const id = timeout(() => {
      pendingTimers.delete(id);
      if (typeof fn === "function") fn(...rest);
    }, ms);
    pendingTimers.add(id);
    return id;
  };
  window.clearTimeout = (id) => {
    pendingTimers.delete(id);
    clearTimer(id);
  };
  window.requestAnimationFrame = (fn) => {
    const id = frame((time) => {
      pendingFrames.delete(id);
      fn(time);
    });
    pendingFrames.add(id);
    return id;
  };
  window.cancelAnimationFrame = (id) => {
    pendingFrames.delete(id);
    cancelFrame(id);
  };
  fake.pending = () => pendingTimers.size + pendingFrames.size;

  function answer(value) {
    return new Promise((resolve) => timeout(() => resolve(value), 5));
  }

  window.__BRACKMOOR_PLATFORM__ = "linux";
  window.__BRACKMOOR_WINDOW__ = LABEL;
  window.__BRACKMOOR_IPC__ = {
    invoke(name, args) {
      if (!access.isShellCommand(access.table, name)) {
        const judged = access.judgeOperation(access.table, LABEL, name);
        if (judged.error) return refuse(judged.error);
        if (name !== "window:start_dragging") return refuse(`The pet fake does not answer ${name}.`);
        fake.calls.push({ method: name, args });
        return answer(null);
      }
      const channel = isObject(args) && typeof args.channel === "string" ? args.channel : undefined;
      const refused = access.refuseCommand(access.table, name, LABEL, name === "desktop_invoke" ? channel : undefined);
      if (refused) return refuse(refused);
      if (name !== "desktop_invoke") return refuse(`The pet fake does not answer ${name}.`);
      if (typeof args.method !== "string") return refuse(access.refusalText(access.table, "untrusted-window"));
      const values = args.args === undefined || args.args === null ? {} : args.args;
      if (!isObject(values)) return refuse("The pet window's values must be an object.");
      if (!OPERATIONS.includes(args.method)) return refuse("Unknown pet operation.");
      const fault = checkValues(args.method, values);
      if (fault) return refuse(fault);
      fake.calls.push({ method: args.method, args: values });
      if (args.method === "state") return fetch("/__fake__/state.json").then((reply) => reply.json());
      return answer(true);
    },
    listen(channel, fn) {
      if (channel !== "brackmoor:pet-state") throw new Error(`The pet window hears nothing on ${channel}.`);
      const list = listeners.get(channel) || [];
      list.push(fn);
      listeners.set(channel, list);
      return () => list.splice(list.indexOf(fn), 1);
    },
    emit(channel, payload) {
      fake.emit(channel, payload);
    },
  };
  window.__fakePet = fake;
})();
