import { options, render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flushNow, renderInFrames } from "../../render/frame";
import { lock } from "../../state/session";
import { testDom } from "../../ui/test-dom";
import { LockSettings, UnlockScreen } from "./Lock";

const dom = testDom();
const unlocked = { configured: true, locked: false, requireOnStartup: true, remainingDelayMs: 0 };

// Renders wait for animation frames the test never runs: only the page's
// own flushes (after an input, before a click) draw them, as in a busy page.
let debounce: typeof options.debounceRendering;
beforeEach(() => {
  debounce = options.debounceRendering;
  vi.stubGlobal("requestAnimationFrame", () => 1);
  vi.stubGlobal("cancelAnimationFrame", () => undefined);
  renderInFrames();
});
afterEach(() => {
  options.debounceRendering = debounce;
  vi.unstubAllGlobals();
  lock.value = null;
});

const field = (label: string) =>
  [...dom.root.querySelectorAll("label")].find((entry) => entry.querySelector("span")?.textContent === label)!.querySelector("input")!;
const box = (label: string) => [...dom.root.querySelectorAll("label")].find((entry) => entry.textContent?.trim() === label)!.querySelector("input")!;
const button = (name: string) => [...dom.root.querySelectorAll("button")].find((entry) => entry.textContent === name)!;
// The calls' answers come, then the frame that draws them.
const settle = async () => {
  await act(() => new Promise((done) => setTimeout(done, 0)));
  flushNow();
};

/** A key at a time, as a fast typist or a password manager does. */
function type(input: HTMLInputElement, text: string): void {
  input.focus();
  for (const key of text) {
    input.value += key;
    input.dispatchEvent(new InputEvent("input", { bubbles: true, data: key, inputType: "insertText" }));
  }
}

describe("the app lock's settings", () => {
  it.each([
    {
      what: "a first password typed twice, Set password clicked at once",
      state: { ...unlocked, configured: false, requireOnStartup: false },
      typed: { "Password (at least 8 characters)": "hollow-pass-1", "Repeat the password": "hollow-pass-1" },
      click: "Set password",
      sent: { password: "hollow-pass-1", requireOnStartup: true },
      said: "Password set.",
    },
    {
      what: "a changed password goes with the current one",
      state: unlocked,
      typed: { "Current password": "hollow-pass-1", "New password (empty to keep it)": "hollow-pass-2", "Repeat the new password": "hollow-pass-2" },
      click: "Change password",
      sent: { password: "hollow-pass-2", currentPassword: "hollow-pass-1", requireOnStartup: true },
      said: "Password changed.",
    },
    {
      what: "the start's question alone keeps the password",
      state: unlocked,
      typed: { "Current password": "hollow-pass-1" },
      untick: true,
      click: "Save",
      sent: { currentPassword: "hollow-pass-1", requireOnStartup: false },
      said: "Saved.",
    },
  ])("$what", async ({ state, typed, untick, click, sent, said }) => {
    lock.value = state;
    dom.bridge.answer("lock-configure", unlocked);
    await act(() => render(<LockSettings />, dom.root));
    for (const [label, text] of Object.entries(typed)) type(field(label), text);
    if (untick) box("Ask for it when Wrenhollow starts").click();
    button(click).click();
    await settle();
    expect(dom.bridge.calls.map((call) => [call.method, call.args])).toEqual([["lock-configure", sent]]);
    expect(dom.root.querySelector("[role=status]")?.textContent).toBe(said);
    // The fields are empty again, for a password that is now set.
    expect([...dom.root.querySelectorAll("input:not([type=checkbox])")].map((input) => (input as HTMLInputElement).value)).toEqual(["", "", ""]);
  });

  it("sets nothing when the two entries differ, and shows them on request", async () => {
    lock.value = { ...unlocked, configured: false };
    await act(() => render(<LockSettings />, dom.root));
    type(field("Password (at least 8 characters)"), "hollow-pass-1");
    type(field("Repeat the password"), "hollow-pas");
    button("Set password").click();
    await settle();
    expect(dom.bridge.calls).toEqual([]);
    expect(dom.root.querySelector("[role=alert]")?.textContent).toBe("The two passwords differ.");
    expect(document.activeElement).toBe(field("Repeat the password"));
    box("Show the passwords").click();
    await settle();
    expect(field("Password (at least 8 characters)").type).toBe("text");
  });
});

describe("the unlock screen", () => {
  it("has the focus in its field, and a refused password goes with the engine's text", async () => {
    lock.value = { ...unlocked, locked: true };
    dom.bridge.refuse("lock-unlock", "Incorrect password.").answer("lock-state", { ...unlocked, locked: true });
    await act(() => render(<UnlockScreen />, dom.root));
    const input = field("Password");
    expect(document.activeElement).toBe(input);
    type(input, "wrong one");
    button("Unlock").click();
    await settle();
    expect(dom.bridge.calls[0]).toEqual({ method: "lock-unlock", args: { password: "wrong one" } });
    expect([input.value, dom.root.querySelector("[role=alert]")?.textContent, document.activeElement === input]).toEqual(["", "Incorrect password.", true]);
  });
});
