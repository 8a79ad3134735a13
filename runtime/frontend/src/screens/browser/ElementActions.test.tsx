import { render } from "preact";
import { act } from "preact/test-utils";
import { describe, expect, it } from "vitest";
import { testDom } from "../../ui/test-dom";
import { ElementActions, PageScroll } from "./ElementActions";

const dom = testDom();
const settle = () => act(() => new Promise((done) => setTimeout(done, 0)));

function choose(label: RegExp, value: string) {
  const select = [...dom.root.querySelectorAll("select")].find((each) => label.test(each.getAttribute("aria-label") ?? ""))!;
  select.value = value;
  select.dispatchEvent(new Event("change", { bubbles: true }));
}

describe("an element acted on by hand", () => {
  it.each([
    { kind: "click", set: () => undefined, method: "shared-browser:click", args: {} },
    {
      kind: "fill",
      set: () => {
        const box = dom.root.querySelector<HTMLInputElement>("input")!;
        box.value = "hello";
        box.dispatchEvent(new Event("input", { bubbles: true }));
      },
      method: "shared-browser:fill",
      args: { text: "hello" },
    },
    { kind: "press", set: () => choose(/^Key for/, "PageDown"), method: "shared-browser:press", args: { key: "PageDown" } },
    { kind: "up", set: () => undefined, method: "shared-browser:scroll", args: { deltaY: -600 } },
    { kind: "down", set: () => undefined, method: "shared-browser:scroll", args: { deltaY: 600 } },
  ])("$kind goes to the browser with its snapshot and reference, and the list is taken again", async ({ kind, set, method, args }) => {
    let again = 0;
    dom.bridge.answer(method, { ok: true });
    await act(() =>
      render(
        <ElementActions chatId="c1" snapshotId="s7" element={{ ref: "e3", role: "textbox", name: "Words" }} onDone={async () => void (again += 1)} />,
        dom.root,
      ),
    );
    await act(() => choose(/^Action on e3 Words$/, kind));
    await act(set);
    await act(() => dom.root.querySelector<HTMLButtonElement>("button")!.click());
    await settle();
    expect(dom.bridge.calls).toEqual([{ method, args: { chatId: "c1", snapshotId: "s7", ref: "e3", ...args } }]);
    expect(again).toBe(1);
  });

  it("shows the engine's refusal, and takes the spent list again all the same", async () => {
    let again = 0;
    dom.bridge.refuse("shared-browser:click", "browser operation failed: control is not visible");
    await act(() =>
      render(
        <ElementActions chatId="c1" snapshotId="s7" element={{ ref: "e1", role: "button", name: "Press" }} onDone={async () => void (again += 1)} />,
        dom.root,
      ),
    );
    await act(() => dom.root.querySelector<HTMLButtonElement>("button")!.click());
    await settle();
    expect(dom.root.querySelector("[role=alert]")?.textContent).toBe("browser operation failed: control is not visible");
    expect(again).toBe(1);
  });

  it("scrolls the page itself without a reference", async () => {
    dom.bridge.answer("shared-browser:scroll", { ok: true });
    await act(() => render(<PageScroll chatId="c1" snapshotId="s7" onDone={async () => undefined} />, dom.root));
    await act(() => [...dom.root.querySelectorAll("button")].find((each) => each.textContent === "Scroll the page down")!.click());
    await settle();
    expect(dom.bridge.calls).toEqual([{ method: "shared-browser:scroll", args: { chatId: "c1", snapshotId: "s7", deltaY: 600 } }]);
  });
});
