// The unit tests' bridge sends the page only what comes on "brackmoor:event"
// from the engine (served.ts, from its printed table) or the shell's watchdog.
import { describe, expect, test } from "vitest";
import { FakeBridge } from "./fake-bridge";
import { SERVED_EVENTS } from "./served";

describe("the fake bridge's events", () => {
  test("passes every served type and the shell's own, and refuses any other before a listener hears it", () => {
    const bridge = new FakeBridge();
    const heard: unknown[] = [];
    bridge.listen("brackmoor:event", (payload) => heard.push((payload as { type: unknown }).type));
    for (const type of [...SERVED_EVENTS, "service-error"]) bridge.event({ type });
    expect(heard).toEqual([...SERVED_EVENTS, "service-error"]);

    for (const type of ["made-up", "", undefined, "DELTA", "browser-surface"]) {
      expect(() => bridge.event({ type }), String(type)).toThrow(`the engine sends no event "${String(type)}"`);
    }
    expect(heard).toHaveLength(SERVED_EVENTS.length + 1);
  });
});
