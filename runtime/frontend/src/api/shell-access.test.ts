// The stand-ins of the shell allow nothing the shell refuses. What the shell
// refuses is its printed table (shell-access.json, which ctest's
// "frontend_contract" holds to `brackmoor_live_native --page-access`); each
// stand-in is asked every command and operation from each window kind.
import { afterAll, describe, expect, test } from "vitest";
import fakeIpcSource from "../../tests/pet/fake-ipc.js?raw";
import { shellAccessScript } from "../../tests/pet/shell-access-script.mjs";
import { FakeBridge } from "./fake-bridge";
import access from "./shell-access.json";
import rulesSource from "./shell-rules.mjs?raw";
import accessText from "./shell-access.json?raw";
import { judgeOperation } from "./shell-rules.mjs";
import { cases, shellRefusal } from "./shell-access-cases";

/** What a stand-in did with a call: went on, or refused with this text. */
async function outcome(run: () => Promise<unknown>): Promise<string | null> {
  try {
    await run();
    return null;
  } catch (error) {
    return (error as Error).message;
  }
}

/** A stand-in may refuse more than the shell (it answers only what a test set up), never less; its refusals of what the shell refuses are the shell's texts. */
function expectNoLooser(fake: string | null, shell: string | null, what: string, shellTexts: Set<string>) {
  if (shell !== null) expect(fake, what).toBe(shell);
  else if (fake !== null) expect(shellTexts.has(fake), `${what}: refused with a text of the shell's: ${fake}`).toBe(false);
}

const shellTexts = (name: string) =>
  new Set([
    access.refusals["untrusted-window"],
    access.refusals["untrusted-origin"],
    access.refusals["not-allowed"].replace("{name}", name),
    access.refusals["not-available"].replace("{name}", name),
  ]);

test("the unit tests' FakeBridge, the main window's page", async () => {
  for (const { name, channel } of cases) {
    const bridge = new FakeBridge().answer("state", {});
    for (const operation of Object.keys(access.operations)) {
      if (judgeOperation(access, "main", operation).access === "served") bridge.answer(operation, { ok: true, value: null });
    }
    const args = name === "desktop_invoke" ? { channel, method: "state", args: {} } : undefined;
    const fake = await outcome(() => bridge.invoke(name, args));
    expectNoLooser(fake, shellRefusal("main", name, channel), `${name} ${channel ?? ""}`, shellTexts(name));
  }
});

describe("the pet page test's fake (tests/pet/fake-ipc.js)", () => {
  const saved = { ipc: window.__BRACKMOOR_IPC__, label: window.__BRACKMOOR_WINDOW__ };
  afterAll(() => {
    window.__BRACKMOOR_IPC__ = saved.ipc;
    window.__BRACKMOOR_WINDOW__ = saved.label;
  });

  test("a pet window's page", async () => {
    new Function(shellAccessScript(rulesSource, accessText))();
    new Function(fakeIpcSource)();
    const ipc = window.__BRACKMOOR_IPC__!;
    const label = window.__BRACKMOOR_WINDOW__!;
    expect(label).toBe("pet-assistant");
    for (const { name, channel } of cases) {
      const args = name === "desktop_invoke" ? { channel, method: "disable", args: {} } : {};
      const fake = await outcome(() => ipc.invoke(name, args));
      expectNoLooser(fake, shellRefusal(label, name, channel), `${name} ${channel ?? ""}`, shellTexts(name));
    }
  });
});
