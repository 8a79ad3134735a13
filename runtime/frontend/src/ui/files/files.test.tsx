import { render } from "preact";
import { act } from "preact/test-utils";
import { describe, expect, test } from "vitest";
import { testDom } from "../test-dom";
import { alerts, click, hasButton, settle } from "../form/test-helpers";
import { openedText } from "./api";
import { AttachmentTools, OutputTools } from "./FileTools";
import { SetupHelp } from "./SetupHelp";

describe("what the person reads once a file was opened", () => {
  test.each([
    [{ opened: true, application: "gedit", copy: false }, "notes.md opened in gedit."],
    [{ opened: true, copy: true }, "notes.md opened."],
    [{ revealed: true, copy: false }, "notes.md is shown in the file manager."],
    [{ pickerOpened: true, copy: false }, "Choose the application in the system's window."],
    [{ cancelled: true, copy: false }, ""],
  ])("%j", (answer, text) => {
    expect(openedText(answer, "notes.md")).toBe(text);
  });
});

/** Waits for the open-with menu (loaded when first opened) and its listing. */
async function menuOf(root: ParentNode): Promise<Element> {
  const listed = () => root.querySelector(".open-with-menu button") && !root.querySelector(".open-with-menu [role=status]");
  for (let round = 0; round < 50 && !listed(); round++) await settle();
  return root.querySelector(".open-with-menu")!;
}

describe("a changed file's tools", () => {
  const dom = testDom();
  const APPS = { applications: [{ id: "gedit.desktop", name: "gedit", icon: "" }] };

  test.each([
    ["without an id", { path: "a.txt" }],
    ["deleted", { id: "ch1", path: "a.txt", status: "deleted" }],
  ])("a change %s offers nothing to open", async (_name, change) => {
    await act(() => render(<OutputTools chatId="c1" change={change} />, dom.root));
    expect(dom.root.querySelectorAll("button")).toHaveLength(0);
  });

  test("Show in folder asks for that output of that chat", async () => {
    dom.bridge.answer("output-reveal", { revealed: true, copy: false });
    await act(() => render(<OutputTools chatId="c1" change={{ id: "ch1", path: "site/a.txt", status: "modified" }} />, dom.root));
    await click(dom.root, "Show in folder (site/a.txt)");
    expect(dom.bridge.calls).toEqual([{ method: "output-reveal", args: { chatId: "c1", changeId: "ch1" } }]);
    expect(dom.root.querySelector("[role=status]")?.textContent).toBe("site/a.txt is shown in the file manager.");
  });

  test("the open-with menu lists the editors, opens with the one chosen, and looks again when asked", async () => {
    dom.bridge.answer("open-with-list", APPS).answer("open-with-open", { opened: true, application: "gedit", copy: false });
    await act(() => render(<OutputTools chatId="c1" change={{ id: "ch1", path: "a.txt" }} />, dom.root));
    await click(dom.root, "Open with… (a.txt)");
    const menu = await menuOf(dom.root);
    await click(menu, "Look again for editors");
    await click(menu, "gedit");
    expect(dom.bridge.calls).toEqual([
      { method: "open-with-list", args: { refresh: false } },
      { method: "open-with-list", args: { refresh: true } },
      { method: "open-with-open", args: { chatId: "c1", changeId: "ch1", applicationId: "gedit.desktop" } },
    ]);
    expect(dom.root.querySelector(".open-with-menu")).toBeNull();
    expect(dom.root.querySelector("[role=status]")?.textContent).toBe("a.txt opened in gedit.");
  });

  test.each([
    [
      "Esc closes the menu",
      (menu: Element) => act(() => void menu.querySelector("button")!.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }))),
    ],
    ["an editor chosen closes the menu", (menu: Element) => click(menu, "gedit")],
  ])("%s and the focus goes back to its button", async (_name, leave) => {
    dom.bridge.answer("open-with-list", APPS).answer("open-with-open", { opened: true, application: "gedit", copy: false });
    await act(() => render(<OutputTools chatId="c1" change={{ id: "ch1", path: "a.txt" }} />, dom.root));
    await click(dom.root, "Open with… (a.txt)");
    const menu = await menuOf(dom.root);
    expect(menu.contains(document.activeElement)).toBe(true);
    await leave(menu);
    await settle();
    expect(dom.root.querySelector(".open-with-menu")).toBeNull();
    expect(document.activeElement?.getAttribute("aria-label")).toBe("Open with… (a.txt)");
  });

  test("another application goes to the system's picker; a refusal stays in the menu", async () => {
    dom.bridge.answer("open-with-list", APPS).refuse("open-with-open", "Choose a valid file to open.");
    await act(() => render(<OutputTools chatId="c1" change={{ id: "ch1", path: "a.txt" }} />, dom.root));
    await click(dom.root, "Open with… (a.txt)");
    const menu = await menuOf(dom.root);
    await click(menu, "Another application…");
    expect(dom.bridge.calls.at(-1)).toEqual({ method: "open-with-open", args: { chatId: "c1", changeId: "ch1", applicationId: "__different" } });
    expect(alerts(menu)).toEqual(["Choose a valid file to open."]);
  });
});

describe("an attached file's tools", () => {
  const dom = testDom();
  const cloud = (mode: string) => ({ id: "l1", kind: "file", name: "notes.txt", cloud: { connectionId: "k1", linkId: "l1", mode } });

  test("an attached text opens its copy by the attachment's id", async () => {
    dom.bridge
      .answer("open-with-list", { applications: [{ id: "kate.desktop", name: "Kate", icon: "" }] })
      .answer("open-with-open", { opened: true, application: "Kate", copy: true });
    await act(() => render(<AttachmentTools chatId="c1" record={{ id: "a1", kind: "file", name: "n.md" }} name="n.md" />, dom.root));
    await click(dom.root, "Open with… (n.md)");
    await click(await menuOf(dom.root), "Kate");
    expect(dom.bridge.calls.at(-1)).toEqual({ method: "open-with-open", args: { chatId: "c1", attachmentId: "a1", applicationId: "kate.desktop" } });
  });

  test("a cloud Reference has no tools", async () => {
    await act(() => render(<AttachmentTools chatId="c1" record={cloud("reference")} name="notes.txt" />, dom.root));
    expect(dom.root.querySelectorAll("button")).toHaveLength(0);
    expect(dom.bridge.calls).toEqual([]);
  });

  test("an Edit copy says when it was last published and publishes again", async () => {
    let published: string | null = null;
    dom.bridge
      .answer("cloud-link-lookup", () => ({ ok: true, value: { id: "l1", publishedAt: published } }))
      .answer("cloud-publish", () => {
        published = "2026-12-24T10:00:00Z";
        return { ok: true, value: { published: true, name: "notes.txt" } };
      });
    await act(() => render(<AttachmentTools chatId="c1" record={cloud("edit")} name="notes.txt" />, dom.root));
    await settle();
    expect(dom.root.querySelector("[role=status]")).toBeNull();
    await click(dom.root, "Publish (notes.txt)");
    expect(dom.bridge.calls.map((call) => [call.method, call.args])).toEqual([
      ["cloud-link-lookup", { chatId: "c1", id: "l1" }],
      ["cloud-publish", { chatId: "c1", id: "l1" }],
      ["cloud-link-lookup", { chatId: "c1", id: "l1" }],
    ]);
    expect(dom.root.querySelector("[role=status]")?.textContent).toBe("notes.txt published.");
  });

  test("a refused publication shows the engine's text; a link that is gone offers no publishing", async () => {
    dom.bridge
      .answer("cloud-link-lookup", { id: "l1", publishedAt: null })
      .refuse("cloud-publish", "The remote file changed. Download a new working copy before publishing.");
    await act(() => render(<AttachmentTools chatId="c1" record={cloud("edit")} name="notes.txt" />, dom.root));
    await click(dom.root, "Publish (notes.txt)");
    expect(alerts(dom.root)).toEqual(["The remote file changed. Download a new working copy before publishing."]);

    render(null, dom.root);
    dom.bridge.refuse("cloud-link-lookup", "Cloud reference no longer exists.");
    await act(() => render(<AttachmentTools chatId="c1" record={cloud("edit")} name="notes.txt" />, dom.root));
    await settle();
    expect(hasButton(dom.root, "Publish (notes.txt)")).toBe(false);
    expect(dom.root.textContent).toBe("Cloud reference no longer exists.");
  });
});

describe("a provider's install page", () => {
  const dom = testDom();

  test("opens the guide the engine knows for that provider", async () => {
    dom.bridge.answer("setup-help", { opened: true });
    await act(() => render(<SetupHelp id="ollama" name="Ollama" />, dom.root));
    await click(dom.root, "How to install Ollama");
    expect(dom.bridge.calls).toEqual([{ method: "setup-help", args: { id: "ollama" } }]);
  });

  test("no button for a provider without a guide", async () => {
    await act(() => render(<SetupHelp id="openrouter" name="OpenRouter" />, dom.root));
    expect(dom.root.querySelectorAll("button")).toHaveLength(0);
  });
});
