import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, test } from "vitest";
import type { PetsState } from "../../api/types";
import { pendingReveal } from "../../state/reveal";
import { chat, message, workspace } from "../../state/test-views";
import { activeChat, resetWorkspace, view } from "../../state/workspace";
import { notices } from "../../state/session";
import { testDom } from "../../ui/test-dom";
import { takePetOpenChat } from "./open-chat";
import { PetSettings, previewBox, previewUrl } from "./PetSettings";

const PNG = "data:image/png;base64,iVBORw0KGgo=";

function pets(settings: Partial<PetsState["settings"]> = {}): PetsState {
  return {
    pets: [
      { key: "builtin:fox", builtin: true, id: "fox", displayName: "Fox", preview: PNG },
      { key: "user:owl", builtin: false, id: "owl", displayName: "Owl", preview: PNG, description: "A night bird" },
      { key: "user:broken", builtin: false, id: "broken", displayName: "Broken", unavailable: true },
    ],
    settings: { enabled: false, selectedId: "builtin:fox", size: 1, position: null, ...settings },
    nativeDrag: false,
  };
}

describe("the pet settings", () => {
  const dom = testDom();
  const settle = () =>
    act(async () => {
      for (let turn = 0; turn < 5; turn++) await new Promise((done) => setTimeout(done, 0));
    });

  test("reads the pets, turns the assistant on, chooses a pet and sizes it with a preview", async () => {
    let current = pets();
    dom.bridge
      .answer("pets-state", () => ({ ok: true, value: current }))
      .answer("pets-configure", (args: Record<string, unknown>) => {
        current = pets({ ...current.settings, ...(args as Partial<PetsState["settings"]>) });
        return { ok: true, value: current };
      })
      .answer("pets-preview-size", (args: Record<string, unknown>) => ({ ok: true, value: { size: args.size } }));
    render(<PetSettings />, dom.root);
    await settle();
    const radios = [...dom.root.querySelectorAll<HTMLInputElement>("input[type=radio]")];
    expect(radios.map((radio) => [radio.checked, radio.disabled])).toEqual([
      [true, false],
      [false, false],
      [false, true],
    ]);
    expect(dom.root.querySelector("figure img")?.getAttribute("alt")).toBe("Fox, at 1×");

    const toggle = dom.root.querySelector<HTMLInputElement>("input[type=checkbox]")!;
    toggle.checked = true;
    await act(() => void toggle.dispatchEvent(new Event("change")));
    await settle();
    radios[1]!.checked = true;
    await act(() => void radios[1]!.dispatchEvent(new Event("change")));
    await settle();
    expect(dom.root.querySelector("figcaption")?.textContent).toContain("Owl");

    const slider = dom.root.querySelector<HTMLInputElement>("input[type=range]")!;
    slider.value = "1.5";
    await act(() => void slider.dispatchEvent(new Event("input")));
    await settle();
    expect(dom.root.querySelector("figure img")?.getAttribute("alt")).toBe("Owl, at 1.5×");
    await act(() => void slider.dispatchEvent(new Event("change")));
    await settle();
    expect(dom.bridge.calls.map((call) => [call.method, call.args])).toEqual([
      ["pets-state", {}],
      ["pets-configure", { enabled: true }],
      ["pets-configure", { selectedId: "user:owl" }],
      ["pets-preview-size", { size: 1.5 }],
      ["pets-configure", { size: 1.5 }],
    ]);
    expect(current.settings).toMatchObject({ enabled: true, selectedId: "user:owl", size: 1.5 });
  });

  test("sizes chosen while an earlier one is still sent are each sent, and the last one stands", async () => {
    let current = pets();
    const held: (() => void)[] = [];
    dom.bridge
      .answer("pets-state", () => ({ ok: true, value: current }))
      .answer("pets-preview-size", (args: Record<string, unknown>) => ({ ok: true, value: { size: args.size } }))
      .answer("pets-configure", (args: Record<string, unknown>) => {
        const next = pets({ ...current.settings, ...(args as Partial<PetsState["settings"]>) });
        current = next;
        return new Promise((done) => held.push(() => done({ ok: true, value: next })));
      });
    render(<PetSettings />, dom.root);
    await settle();
    const slider = dom.root.querySelector<HTMLInputElement>("input[type=range]")!;
    for (const size of ["1.2", "1.4", "1.7"]) {
      slider.value = size;
      await act(() => void slider.dispatchEvent(new Event("input")));
      await act(() => void slider.dispatchEvent(new Event("change")));
    }
    const sent = (method: string) => dom.bridge.calls.filter((call) => call.method === method).map((call) => call.args.size);
    expect(sent("pets-preview-size")).toEqual([1.2, 1.4, 1.7]);
    expect(sent("pets-configure")).toEqual([1.2, 1.4, 1.7]);
    // The first answer comes while the others are still on their way: the slider stays where it was left.
    await act(() => held[0]!());
    await settle();
    expect(dom.root.querySelector(".field span")?.textContent).toBe("Size: 1.7×");
    for (const release of held.slice(1)) await act(() => release());
    await settle();
    expect(dom.root.querySelector(".field span")?.textContent).toBe("Size: 1.7×");
    expect(current.settings.size).toBe(1.7);
  });

  test("shows the engine's refusal, and reads again when the pets changed elsewhere", async () => {
    let reads = 0;
    dom.bridge
      .answer("pets-state", () => {
        reads++;
        return { ok: true, value: pets({ selectedId: "" }) };
      })
      .refuse("pets-configure", "Install and select a pet first.");
    render(<PetSettings />, dom.root);
    await settle();
    const toggle = dom.root.querySelector<HTMLInputElement>("input[type=checkbox]")!;
    toggle.checked = true;
    await act(() => void toggle.dispatchEvent(new Event("change")));
    await settle();
    expect(dom.root.querySelector("[role=alert]")?.textContent).toBe("Install and select a pet first.");
    expect(dom.root.querySelector("figure")).toBeNull();
    await act(() => dom.bridge.event({ type: "pets-updated" }));
    await settle();
    expect(reads).toBe(2);
  });
});

describe("the pet library", () => {
  const dom = testDom();
  const settle = () =>
    act(async () => {
      for (let turn = 0; turn < 5; turn++) await new Promise((done) => setTimeout(done, 0));
    });
  const buttons = () => [...dom.root.querySelectorAll("button")].map((button) => button.getAttribute("aria-label") ?? button.textContent);
  const click = (name: string) =>
    act(() => {
      const button = [...dom.root.querySelectorAll("button")].find((b) => (b.getAttribute("aria-label") ?? b.textContent) === name);
      if (!button) throw new Error(`no button "${name}" among ${JSON.stringify(buttons())}`);
      button.click();
    });

  test("installs from a file and from a folder, and removes an installed pet only once asked again", async () => {
    let current = pets();
    const owlOnly = current.pets.filter((pet) => pet.key !== "user:broken");
    dom.bridge
      .answer("pets-state", () => ({ ok: true, value: current }))
      .answer("pets-install", (args: Record<string, unknown>) => {
        if (args.folder) current = { ...current, pets: [...current.pets, { key: "user:cat", builtin: false, id: "cat", displayName: "Cat", preview: PNG }] };
        return { ok: true, value: current };
      })
      .answer("pets-remove", (args: Record<string, unknown>) => {
        current = { ...current, pets: current.pets.filter((pet) => pet.key !== args.key) };
        return { ok: true, value: current };
      });
    render(<PetSettings />, dom.root);
    await settle();
    // Built-in pets stay; each installed one can be removed.
    expect(buttons().filter((name) => name?.startsWith("Remove"))).toEqual(["Remove Owl…", "Remove Broken…"]);
    expect(dom.root.querySelector(".pet-option")?.textContent).toBe("FoxBuilt in");

    await click("Install a pet from a file…");
    await settle();
    await click("Install a pet from a folder…");
    await settle();
    expect(dom.root.textContent).toContain("Cat");

    await click("Remove Broken…");
    expect(buttons()).toContain("Keep");
    // The focus goes to the answer, and back to the pet's button when it is kept.
    expect(document.activeElement?.textContent).toBe("Remove Broken");
    await click("Keep");
    expect(buttons()).not.toContain("Remove Broken");
    expect(document.activeElement?.getAttribute("aria-label")).toBe("Remove Broken…");
    await click("Remove Broken…");
    await click("Remove Broken");
    await settle();
    expect(dom.root.textContent).not.toContain("Broken");
    expect(current.pets.map((pet) => pet.key)).toEqual([...owlOnly.map((pet) => pet.key), "user:cat"]);
    expect(dom.bridge.calls.map((call) => [call.method, call.args])).toEqual([
      ["pets-state", {}],
      ["pets-install", {}],
      ["pets-install", { folder: true }],
      ["pets-remove", { key: "user:broken" }],
    ]);
  });

  test("shows the engine's refusal of an install and each pet-error until it is dismissed", async () => {
    dom.bridge.answer("pets-state", () => ({ ok: true, value: pets() })).refuse("pets-install", "Pet manifest is missing.");
    render(<PetSettings />, dom.root);
    await settle();
    await click("Install a pet from a folder…");
    await settle();
    expect(dom.root.querySelector("[role=alert]")?.textContent).toBe("Pet manifest is missing.");
    await act(() => dom.bridge.event({ type: "pet-error", message: "Pet window is unavailable." }));
    expect([...dom.root.querySelectorAll("[role=alert]")].map((alert) => alert.textContent)).toEqual([
      "Pet manifest is missing.",
      "Pet window is unavailable.",
    ]);
    await click("Dismiss");
    expect([...dom.root.querySelectorAll("[role=alert]")].map((alert) => alert.textContent)).toEqual(["Pet manifest is missing."]);
  });

  test.each([
    ["a PNG data: URL", PNG, PNG],
    ["a WebP data: URL", "data:image/webp;base64,UklGRg==", null],
    ["an address elsewhere", "https://example.com/pet.png", null],
    ["text that is not Base64", "data:image/png;base64,@@@@", null],
    ["none", undefined, null],
  ])("a preview given as %s", (_name, preview, shown) => {
    expect(previewUrl({ key: "k", builtin: false, id: "k", displayName: "K", preview })).toBe(shown);
  });

  test("the preview's box is half a sheet cell at size 1, as the pet window draws it", () => {
    expect([1, 1.5, 2].map(previewBox)).toEqual([
      { width: 96, height: 104 },
      { width: 144, height: 156 },
      { width: 192, height: 208 },
    ]);
  });
});

describe("the pet's request for a chat", () => {
  afterEach(() => {
    resetWorkspace();
    pendingReveal.value = null;
  });

  test("takes the view the engine sends, which shows the chat, and brings the message into view", () => {
    const first = chat("c1", [message("m1", "user", "Hi")]);
    const second = chat("c2", [message("m2", "assistant", "Done")], { projectId: "p2" });
    view.value = workspace([first, second]);
    const opened = workspace([first, second], { activeChatId: "c2", activeProjectId: "p2" });
    expect(takePetOpenChat({ type: "pet-open-chat", state: opened, messageId: "m2" })).toBe(true);
    expect(activeChat.value?.id).toBe("c2");
    expect(view.value?.activeProjectId).toBe("p2");
    expect(pendingReveal.value).toEqual({ chatId: "c2", messageId: "m2" });
  });

  test.each([
    ["no message named", { type: "pet-open-chat", state: workspace([chat("c1", [])]), messageId: null }, true, "c1"],
    ["a view it cannot read", { type: "pet-open-chat", state: null, messageId: "m1" }, true, null],
    ["another event", { type: "pets-updated" }, false, null],
  ])("%s", (_name, event, taken, shown) => {
    expect(takePetOpenChat(event)).toBe(taken);
    expect(activeChat.value?.id ?? null).toBe(shown);
    expect(pendingReveal.value).toBeNull();
  });

  test("a pet-error becomes a notice in the main window, once for the same text", () => {
    notices.value = [];
    expect(takePetOpenChat({ type: "pet-error", message: "Pet window is unavailable." })).toBe(false);
    expect(takePetOpenChat({ type: "pet-error", message: "Pet window is unavailable." })).toBe(false);
    expect(takePetOpenChat({ type: "pet-error" })).toBe(false);
    expect(notices.value.map((notice) => [notice.kind, notice.text])).toEqual([
      ["pet-error", "Pet window is unavailable."],
      ["pet-error", "The pet could not do its work."],
    ]);
    notices.value = [];
  });
});
