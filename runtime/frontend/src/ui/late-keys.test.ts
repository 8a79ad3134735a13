import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { holdClicksForLateKeys, KEYS_QUIET_MS, TYPED_JUST_NOW_MS } from "./late-keys";

beforeAll(holdClicksForLateKeys);

let form: HTMLFormElement;
let field: HTMLInputElement;
let button: HTMLButtonElement;
let sent: string[];

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
  sent = [];
  form = document.createElement("form");
  field = Object.assign(document.createElement("input"), { type: "password" });
  button = Object.assign(document.createElement("button"), { type: "submit", textContent: "Set password" });
  form.append(field, button);
  document.body.append(form);
  // What the button's handler reads when it is asked to send.
  button.addEventListener("click", (event) => {
    event.preventDefault();
    sent.push(field.value);
  });
  field.focus();
});
afterEach(() => {
  vi.runOnlyPendingTimers();
  vi.useRealTimers();
  form.hidden = true;
});

function key(text: string): void {
  if (document.activeElement !== field) return; // a key the field does not have the focus for goes elsewhere
  field.value += text;
  field.dispatchEvent(new InputEvent("input", { bubbles: true, data: text }));
}

function type(text: string): void {
  for (const one of text) {
    key(one);
    vi.advanceTimersByTime(10);
  }
}

/** A press of the mouse as the browser makes it: the press (which focuses what it lands on unless held back), then the click. */
function press(target: HTMLElement, detail = 1): void {
  const down = new MouseEvent("mousedown", { bubbles: true, cancelable: true, button: 0, detail });
  if (target.dispatchEvent(down)) target.focus();
  target.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, button: 0, detail }));
}

describe("a click right after typing", () => {
  it("waits for the keys the web view delivers after it, which land in the field", () => {
    // The web view's order when busy: the first keys, the click, then the rest.
    type("hollow-pa");
    press(button);
    expect(sent).toEqual([]);
    type("ss-1");
    vi.advanceTimersByTime(KEYS_QUIET_MS + 20);
    expect([sent, document.activeElement === field]).toEqual([["hollow-pass-1"], true]);
  });

  it("pressed twice while held, sends once", () => {
    type("hollow-pass-1");
    press(button);
    press(button);
    vi.advanceTimersByTime(KEYS_QUIET_MS + 20);
    expect(sent).toEqual(["hollow-pass-1"]);
  });

  it.each([
    ["made well after the typing", TYPED_JUST_NOW_MS + 50, 1],
    ["made from the keyboard, in order with the keys", 0, 0],
  ])("%s, runs at once", (_, after, detail) => {
    type("hollow-pass-1");
    vi.advanceTimersByTime(after);
    press(button, detail);
    expect(sent).toEqual(["hollow-pass-1"]);
  });

  it("followed by a click on another button, runs both, in the order they were made", () => {
    const other = Object.assign(document.createElement("button"), { type: "button", textContent: "Remove" });
    other.addEventListener("click", () => sent.push("removed"));
    form.append(other);
    type("hollow-pass-1");
    press(button);
    press(other);
    vi.advanceTimersByTime(KEYS_QUIET_MS + 20);
    expect(sent).toEqual(["hollow-pass-1", "removed"]);
  });

  it("on a button outside the field's form, runs at once and leaves the focus to it", () => {
    const elsewhere = Object.assign(document.createElement("button"), { type: "button", textContent: "Another chat" });
    elsewhere.addEventListener("click", () => sent.push("opened"));
    document.body.append(elsewhere);
    try {
      type("hollow-pass-1");
      press(elsewhere);
      expect([sent, document.activeElement === elsewhere]).toEqual([["opened"], true]);
    } finally {
      elsewhere.remove();
    }
  });

  it("on a button the page disables for a moment while held, runs once it is enabled again", () => {
    type("hollow-pass-1");
    press(button);
    button.disabled = true;
    vi.advanceTimersByTime(KEYS_QUIET_MS + 20);
    expect(sent).toEqual([]);
    button.disabled = false;
    vi.advanceTimersByTime(50);
    expect(sent).toEqual(["hollow-pass-1"]);
  });

  it("on a button that went away while held, does nothing", () => {
    type("hollow-pass-1");
    press(button);
    button.remove();
    vi.advanceTimersByTime(KEYS_QUIET_MS + 20);
    expect(sent).toEqual([]);
  });
});
