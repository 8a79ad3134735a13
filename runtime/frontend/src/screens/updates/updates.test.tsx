import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, test } from "vitest";
import { testDom } from "../../ui/test-dom";
import type { UpdateState } from "./api";
import { polling, resetUpdates } from "./store";
import { UpdateNotice } from "./UpdateNotice";
import { bytesText, phaseText, progressText, UpdatePanel } from "./UpdatePanel";
import { waitFor } from "../../ui/test-wait";

function state(phase: string, fields: Partial<UpdateState> = {}): UpdateState {
  return {
    phase,
    installedVersion: "1.0.0",
    availableVersion: phase === "idle" || phase === "current" ? null : "1.0.1",
    updateKind: "code",
    automaticInstallAvailable: true,
    progress: 0,
    bytesDownloaded: 0,
    totalBytes: null,
    notes: null,
    error: null,
    ...fields,
  };
}

const settle = () =>
  act(async () => {
    for (let turn = 0; turn < 5; turn++) await new Promise((done) => setTimeout(done, 0));
  });

const until = (condition: () => boolean, what: string): Promise<void> => waitFor(condition, what);

describe("the update screen", () => {
  const dom = testDom();
  afterEach(() => resetUpdates());
  const buttons = () => [...dom.root.querySelectorAll("button")].map((button) => button.textContent);
  const click = (name: string) =>
    act(() => {
      const button = [...dom.root.querySelectorAll("button")].find((b) => b.textContent === name);
      if (!button) throw new Error(`no button "${name}" among ${JSON.stringify(buttons())}`);
      button.click();
    });
  const line = () => dom.root.querySelector(".update-phase")?.textContent;

  test.each([
    ["idle", state("idle"), "Wrenhollow 1.0.0.", ["Check for updates"]],
    ["current", state("current"), "Wrenhollow 1.0.0 is up to date.", ["Check again"]],
    ["available", state("available"), "Version 1.0.1 is available.", ["Check again", "Download", "Download and install"]],
    ["ready", state("ready"), "Version 1.0.1 is downloaded and ready to install.", ["Install and restart", "Show the download"]],
    ["installing", state("installing"), "Installing version 1.0.1…", []],
    ["error", state("error", { error: "network error: refused" }), "The update stopped.", ["Check again"]],
  ])("%s: says where it stands and offers what can be done", async (_name, given, text, offered) => {
    dom.bridge.answer("update-state", given);
    render(<UpdatePanel />, dom.root);
    await settle();
    expect(line()).toBe(text);
    expect(buttons()).toEqual(offered);
    expect(dom.root.querySelector(".update-error")?.textContent ?? null).toBe(given.error);
    expect(dom.root.querySelector("[role=alert]")).toBeNull();
  });

  test("checks, downloads with its progress read while the event stays away, cancels, downloads again", async () => {
    let current = state("idle");
    const downloading = (progress: number) => state("downloading", { progress, bytesDownloaded: progress * 40_000, totalBytes: 4_000_000 });
    let reads = 0;
    dom.bridge
      .answer("update-state", () => {
        reads++;
        // Each read while downloading finds it further on.
        if (current.phase === "downloading") current = current.progress! >= 50 ? state("ready", { notes: current.notes }) : downloading(current.progress! + 25);
        return { ok: true, value: current };
      })
      .answer("update-check", () => ({ ok: true, value: (current = state("available", { notes: "**Faster** start\n\n<img src=x onerror=alert(1)>" })) }))
      .answer("update-download", () => ({ ok: true, value: (current = { ...downloading(0), notes: current.notes }) }))
      .answer("update-cancel", () => ({ ok: true, value: (current = state("available", { notes: current.notes, error: "Cancelled." })) }));
    render(<UpdatePanel />, dom.root);
    await settle();
    await click("Check for updates");
    await settle();
    expect(line()).toBe("Version 1.0.1 is available.");
    // The notes are Markdown, sanitized: raw HTML shows as text.
    const notes = dom.root.querySelector("[aria-label='Release notes']")!;
    expect(notes.querySelector("strong")?.textContent).toBe("Faster");
    expect(notes.querySelector("img")).toBeNull();
    expect(notes.textContent).toContain("<img src=x onerror=alert(1)>");

    await click("Download");
    await settle();
    const bar = () => dom.root.querySelector<HTMLProgressElement>("progress[aria-label='Download progress']");
    expect(bar()?.value).toBe(0);
    expect(buttons()).toEqual(["Cancel download"]);
    await until(() => (bar()?.value ?? 0) >= 25, "the progress read again");
    expect(dom.root.querySelector(".update-progress")?.textContent).toBe("25 %, 1 MB of 4 MB");
    await click("Cancel download");
    await settle();
    expect(bar()).toBeNull();
    expect(line()).toBe("Version 1.0.1 is available.");
    expect(dom.root.querySelector(".update-error")?.textContent).toBe("Cancelled.");

    await click("Download");
    await until(() => line() === "Version 1.0.1 is downloaded and ready to install.", "the download's end");
    // Once the state stops moving, no read is due.
    expect(polling()).toBe(false);
  });

  test("the event moves the screen on without a read, and an install says the program starts again", async () => {
    dom.bridge
      .answer("update-state", state("available"))
      .answer("update-install", { relaunch: true, quit: true })
      .answer("update-show-download", { revealed: true });
    render(<UpdatePanel />, dom.root);
    await settle();
    await act(() => dom.bridge.event({ type: "update", state: state("ready") }));
    expect(line()).toBe("Version 1.0.1 is downloaded and ready to install.");
    await act(() => dom.bridge.event({ type: "update", state: null }));
    expect(line()).toBe("Version 1.0.1 is downloaded and ready to install.");
    await click("Show the download");
    await click("Install and restart");
    await settle();
    expect(line()).toBe("Wrenhollow is starting again…");
    expect(dom.bridge.calls.map((call) => call.method)).toEqual(["update-state", "update-show-download", "update-install"]);
  });

  test("a step pressed by keyboard leaves the focus on the first button the next state offers", async () => {
    dom.bridge
      .answer("update-state", state("idle"))
      .answer("update-check", state("checking"))
      .answer("update-download", state("downloading", { progress: 10 }));
    render(<UpdatePanel />, dom.root);
    await settle();
    const press = async (name: string) => {
      const button = [...dom.root.querySelectorAll("button")].find((each) => each.textContent === name)!;
      button.focus();
      await click(name);
      await settle();
    };
    await press("Check for updates");
    expect(buttons()).toEqual([]);
    await act(() => dom.bridge.event({ type: "update", state: state("available") }));
    expect(document.activeElement?.textContent).toBe("Check again");
    await press("Download");
    expect(document.activeElement?.textContent).toBe("Cancel download");
  });

  test("an available release is downloaded and installed in one step", async () => {
    dom.bridge.answer("update-state", state("available")).answer("update-apply", { relaunch: true, quit: true });
    render(<UpdatePanel />, dom.root);
    await settle();
    await click("Download and install");
    await settle();
    expect(line()).toBe("Wrenhollow is starting again…");
    expect(dom.bridge.calls.map((call) => call.method)).toEqual(["update-state", "update-apply"]);
  });

  test("shows the engine's refusal of an install as it comes", async () => {
    dom.bridge.answer("update-state", state("ready")).refuse("update-install", "Finish or stop active work before installing an update.");
    render(<UpdatePanel />, dom.root);
    await settle();
    await click("Install and restart");
    await settle();
    expect(dom.root.querySelector("[role=alert]")?.textContent).toBe("Finish or stop active work before installing an update.");
    expect(line()).toBe("Version 1.0.1 is downloaded and ready to install.");
  });
});

describe("the main window's update notice", () => {
  const dom = testDom();
  afterEach(() => resetUpdates());

  test("shows while a release is ready, installs from there, and goes when dismissed for that version", async () => {
    dom.bridge.answer("update-state", state("idle")).answer("update-install", { relaunch: true, quit: true });
    render(<UpdateNotice />, dom.root);
    await settle();
    expect(dom.root.textContent).toBe("");
    await act(() => dom.bridge.event({ type: "update", state: state("ready") }));
    expect(dom.root.querySelector("[role=region]")?.getAttribute("aria-label")).toBe("Update");
    expect(dom.root.querySelector("p")?.textContent).toBe("Version 1.0.1 is ready to install.");
    await act(() => dom.root.querySelector<HTMLButtonElement>("button")!.click());
    await settle();
    expect(dom.root.querySelector("p")?.textContent).toBe("Wrenhollow is starting again…");
    await act(() => dom.root.querySelector<HTMLButtonElement>("button[aria-label='Dismiss the update notice']")!.click());
    expect(dom.root.textContent).toBe("");
    // Another version is news again.
    await act(() => dom.bridge.event({ type: "update", state: state("ready", { availableVersion: "1.0.2" }) }));
    expect(dom.root.querySelector("p")?.textContent).toBe("Version 1.0.2 is ready to install.");
  });
});

describe("the words", () => {
  test.each([
    [999, "999 B"],
    [1500, "1.5 kB"],
    [4_000_000, "4 MB"],
    [2_500_000_000, "2.5 GB"],
  ])("%d bytes read as %s", (bytes, text) => expect(bytesText(bytes)).toBe(text));

  test.each([
    [state("downloading", { progress: 42.7, bytesDownloaded: 1_200_000, totalBytes: 3_000_000 }), "42 %, 1.2 MB of 3 MB"],
    [state("downloading", { progress: null, bytesDownloaded: 1500, totalBytes: null }), "1.5 kB"],
  ])("progress %#", (given, text) => expect(progressText(given)).toBe(text));

  test("a state with no installed version still reads", () => {
    expect(phaseText(state("current", { installedVersion: undefined }))).toBe("Wrenhollow is up to date.");
  });
});
