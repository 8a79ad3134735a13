import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, test } from "vitest";
import { notices, resetSession } from "../../state/session";
import { view } from "../../state/workspace";
import { chat, message, workspace } from "../../state/test-views";
import { testDom } from "../../ui/test-dom";
import { sidePanel } from "../../ui/panel/side-panel";
import { buttonIn, settle } from "../../ui/panel/test-support";
import type { BrowserState } from "./api";
import { BrowserPanel } from "./BrowserPanel";
import { SharedBrowserOpener } from "./opener";

const dom = testDom();
const project = { id: "p1", name: "Site", path: "/tmp/site", access: "workspace" as const };
const OPEN: BrowserState = {
  chat: "c1",
  open: true,
  visible: false,
  url: "http://127.0.0.1:8000/one",
  title: "Page one",
  loading: false,
  canGoBack: false,
  canGoForward: false,
  snapshot: null,
  error: "",
  consoleCount: 0,
};

const button = (name: string) => buttonIn(dom.root, name);
const calls = (method: string) => dom.bridge.calls.filter((call) => call.method === method).map((call) => call.args);

afterEach(() => {
  sidePanel.value = null;
  view.value = null;
  resetSession();
});

/** The panel for chat c1, its browser answering `state` and every operation answered. */
async function showPanel(state: BrowserState) {
  view.value = workspace([chat("c1", [])]);
  dom.bridge
    .answer("shared-browser:state", state)
    // As the engine does: a rectangle under 160 by 100 is hidden.
    .answer("shared-browser:layout", (args: Record<string, unknown>) => {
      const bounds = args.bounds as { width: number; height: number } | undefined;
      const visible = args.visible === true && !!bounds && bounds.width >= 160 && bounds.height >= 100;
      return { ok: true, value: visible ? { visible, bounds } : { visible } };
    })
    .answer("shared-browser:window-space", (args: Record<string, unknown>) => ({ ok: true, value: { expanded: args.expanded === true } }));
  await act(() => render(<BrowserPanel project={project} />, dom.root));
  await settle(
    () => dom.root.textContent?.includes(state.open ? state.title || "Blank page" : "The browser is closed.") ?? false,
    "the panel to show the state",
  );
}

describe("the Browser panel", () => {
  test("lays the picture out while the browser is open and takes it away when the panel goes", async () => {
    await showPanel(OPEN);
    expect(calls("shared-browser:layout")[0]).toMatchObject({ chatId: "c1", visible: true, bounds: { x: 0, y: 0 } });
    expect(calls("shared-browser:window-space")).toEqual([{ chatId: "c1", expanded: true }]);
    await act(() => render(null, dom.root));
    expect(calls("shared-browser:layout").at(-1)).toEqual({ chatId: "c1", visible: false });
    expect(calls("shared-browser:window-space").at(-1)).toEqual({ chatId: "c1", expanded: false });
  });

  test("follows the state event of its own chat only, and shows the page's error as it comes", async () => {
    await showPanel(OPEN);
    expect(button("Back").disabled).toBe(true);
    await act(() => dom.bridge.event({ type: "shared-browser", ...OPEN, chat: "c2", title: "Elsewhere", canGoBack: true }));
    expect(dom.root.textContent).not.toContain("Elsewhere");
    await act(() =>
      dom.bridge.event({
        type: "shared-browser",
        ...OPEN,
        title: "Page two",
        url: "http://127.0.0.1:8000/two",
        canGoBack: true,
        error: "Page could not load: net::ERR_ABORTED",
      }),
    );
    expect(dom.root.textContent).toContain("Page two");
    expect(button("Back").disabled).toBe(false);
    expect((dom.root.querySelector('input[aria-label="Address"]') as HTMLInputElement).value).toBe("http://127.0.0.1:8000/two");
    expect(dom.root.querySelector('[role="alert"]')?.textContent).toBe("Page could not load: net::ERR_ABORTED");
    // A closed browser's event names its chat "chatId".
    await act(() => dom.bridge.event({ type: "shared-browser", chatId: "c1", open: false, visible: false }));
    expect(dom.root.textContent).toContain("The browser is closed.");
    expect(dom.root.querySelector("canvas")).toBeNull();
  });

  test("the surface's show and hide records pause and resume the picture", async () => {
    await showPanel(OPEN);
    const paused = () => dom.root.textContent?.includes("The picture is paused.") ?? false;
    // happy-dom lays nothing out, so the engine's answer hides it until a record shows it.
    await settle(paused, "the picture to wait for its surface");
    await act(() =>
      dom.bridge.emit("brackmoor-native", {
        type: "browser-surface",
        action: "show",
        id: "browser-1",
        chat: "c1",
        bounds: { x: 0, y: 0, width: 400, height: 300 },
      }),
    );
    expect(paused()).toBe(false);
    // Another chat's surface going says nothing of this one.
    await act(() => dom.bridge.emit("brackmoor-native", { type: "browser-surface", action: "hide", id: "browser-2", chat: "c2" }));
    expect(paused()).toBe(false);
    await act(() => dom.bridge.emit("brackmoor-native", { type: "browser-surface", action: "hide", id: "browser-1", chat: "c1" }));
    expect(paused()).toBe(true);
    const before = calls("shared-browser:layout").length;
    await act(() => button("Show the page").click());
    await settle(() => calls("shared-browser:layout").length > before + 1, "the picture to be laid out again");
    expect(calls("shared-browser:layout").at(-1)).toMatchObject({ visible: true });
  });

  test("opens the browser at the address typed, and shows the engine's refusal as it comes", async () => {
    await showPanel({ chat: "c1", open: false, visible: false });
    dom.bridge.refuse("shared-browser:open", "The shared browser could not start: no browser");
    const address = dom.root.querySelector('input[aria-label="Address"]') as HTMLInputElement;
    await act(() => {
      address.value = "http://127.0.0.1:8000/one";
      address.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(() => button("Go").click());
    await settle(() => dom.root.textContent?.includes("could not start") ?? false, "the refusal to show");
    expect(calls("shared-browser:open")).toEqual([{ chatId: "c1", url: "http://127.0.0.1:8000/one" }]);
    expect(dom.root.querySelector('[role="alert"]')?.textContent).toBe("The shared browser could not start: no browser");
  });

  test("quitting and opening by keyboard leave the focus on what takes the pressed button's place", async () => {
    await showPanel(OPEN);
    dom.bridge.answer("shared-browser:close", { open: false, chatId: "c1" });
    dom.bridge.answer("shared-browser:state", { chat: "c1", open: false, visible: false });
    const quit = button("Quit browser");
    quit.focus();
    await act(() => quit.click());
    await settle(() => dom.root.textContent?.includes("The browser is closed.") ?? false, "the browser to close");
    expect(document.activeElement).toBe(button("Open the browser"));

    dom.bridge.answer("shared-browser:open", OPEN);
    await act(() => button("Open the browser").click());
    await settle(() => dom.root.querySelector("canvas") !== null, "the browser to open");
    expect(document.activeElement).toBe(dom.root.querySelector('input[aria-label="Address"]'));
  });
});

describe("what the panel adds to the chat", () => {
  // Each call answers the workspace it left, whose storage notice is raised as any view's is.
  const added = workspace([chat("c1", [message("m1", "user", "A picture")])], { storageNotices: ["The chat could not be saved: disk full"] });
  test.each([
    {
      what: "a capture of the page",
      method: "shared-browser:screenshot",
      value: { ...OPEN, image: "brackmoor-image://saved/a.png" },
      run: () => act(() => button("Capture to chat").click()),
      said: "Added a capture of the page to the chat.",
    },
    {
      what: "a picture of a local page",
      method: "browser-preview",
      value: { title: "Local", url: "http://localhost:5173/", image: "brackmoor-image://saved/b.png" },
      run: async () => {
        const box = dom.root.querySelector('input[aria-label="Local page address"]') as HTMLInputElement;
        await act(() => {
          box.value = "http://localhost:5173/";
          box.dispatchEvent(new Event("input", { bubbles: true }));
        });
        await act(() => void box.form!.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true })));
      },
      said: "Added a picture of Local to the chat.",
    },
  ])("$what takes the workspace answered, with its storage notice", async ({ method, value, run, said }) => {
    await showPanel(OPEN);
    dom.bridge.answer(method, { state: added, value });
    await run();
    await settle(() => dom.root.textContent?.includes(said) ?? false, "the panel to say what it added");
    expect(view.value?.chats[0]?.messages.map((each) => each.id)).toEqual(["m1"]);
    expect(notices.value.map((notice) => [notice.kind, notice.text])).toEqual([["storage", "The chat could not be saved: disk full"]]);
  });
});

describe("the notice that a chat's model opened its browser", () => {
  test("opens the Browser panel for the chat shown, not for another", async () => {
    view.value = workspace([chat("c1", []), chat("c2", [])]);
    await act(() => render(<SharedBrowserOpener />, dom.root));
    await act(() => dom.bridge.event({ type: "open-shared-browser", chatId: "c2" }));
    expect(sidePanel.value).toBeNull();
    await act(() => dom.bridge.event({ type: "open-shared-browser", chatId: "c1" }));
    expect(sidePanel.value).toBe("browser");
  });
});
