// The chat's Multi-Model pair: set in the chat's settings, and its worker's
// answers shown under the primary's.
import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, test } from "vitest";
import type { Provider } from "../../api/types";
import { chat, workspace } from "../../state/test-views";
import { view } from "../../state/workspace";
import { buttonIn, settle } from "../../ui/panel/test-support";
import { testDom } from "../../ui/test-dom";
import { ChatHeader } from "./ChatHeader";
import { PairAnswers } from "./PairAnswers";

const dom = testDom();
const button = (name: string) => buttonIn(dom.root, name);
const text = () => dom.root.textContent?.replace(/\s+/g, " ") ?? "";
const callsOf = (method: string) => dom.bridge.calls.filter((call) => call.method === method).map((call) => call.args);

afterEach(() => {
  view.value = null;
});

describe("the chat's worker model", () => {
  const providers: Provider[] = [
    {
      id: "o1",
      name: "Ollama",
      kind: "ollama",
      url: "http://127.0.0.1:1",
      models: [
        { id: "m1", name: "M1" },
        { id: "m2", name: "M2", efforts: ["low", "high"] },
      ],
    } as Provider,
  ];
  const picked = { providerId: "o1", modelId: "m1", effort: "" };

  async function openSettings(extra: Record<string, unknown> = {}) {
    const open = chat("c1", [], { selection: picked, ...extra });
    view.value = workspace([open], { providers });
    await act(() => render(<ChatHeader chat={open} running={false} />, dom.root));
    await act(() => button("Chat actions").click());
    await act(() => button("Chat settings").click());
    return dom.root.querySelector("dialog")!;
  }

  const choose = async (dialog: Element, label: string, value: string) =>
    act(() => {
      const select = dialog.querySelector<HTMLSelectElement>(`select[aria-label='${label}']`)!;
      select.value = value;
      select.dispatchEvent(new Event("change"));
    });

  test("switched on, the pair is saved before the chat's own settings; a refusal stops there and shows", async () => {
    const dialog = await openSettings();
    expect(dialog.querySelector("select[aria-label='Worker model']")).toBeNull();
    await act(() => dialog.querySelector<HTMLInputElement>("input[type=checkbox]")!.click());
    await choose(dialog, "Worker model", "o1\u0000m2");
    await choose(dialog, "Worker model effort", "high");
    const idle = "Multi-Model settings can change only while this chat is idle. Stop or finish the current response and its worker first.";
    dom.bridge.refuse("mutate", idle);
    await act(() => buttonIn(dialog as HTMLElement, "Save").click());
    await settle(() => dialog.textContent?.includes(idle) ?? false, "the refusal to show");
    expect(callsOf("mutate").map((call) => call.operation)).toEqual(["multi-model-settings"]);

    dom.bridge.answer("mutate", () => ({ ok: true, value: workspace([chat("c1", [])], { providers }) }));
    await act(() => buttonIn(dialog as HTMLElement, "Save").click());
    await settle(() => callsOf("mutate").length === 3, "both changes to be sent");
    expect(callsOf("mutate").slice(1)).toEqual([
      {
        operation: "multi-model-settings",
        value: { chatId: "c1", enabled: true, primary: picked, secondary: { providerId: "o1", modelId: "m2", effort: "high" } },
      },
      { operation: "chat-settings", value: { id: "c1", title: "Chat c1", access: "inherit" } },
    ]);
  });

  test("switched off, the pair goes first and the chat keeps the model it gets back; unchanged, the pair is not sent", async () => {
    const pair = { enabled: true, primary: picked, secondary: { providerId: "o1", modelId: "m2", effort: "low" } };
    dom.bridge.answer("mutate", () => ({ ok: true, value: workspace([chat("c1", [])], { providers }) }));
    let dialog = await openSettings({ multiModel: pair });
    expect(dialog.querySelector<HTMLSelectElement>("select[aria-label='Worker model']")!.value).toBe("o1\u0000m2");
    await act(() => buttonIn(dialog as HTMLElement, "Save").click());
    await settle(() => callsOf("mutate").length === 1, "the save");
    expect(callsOf("mutate")[0]!.operation).toBe("chat-settings");

    dialog = await openSettings({ multiModel: pair });
    await act(() => dialog.querySelector<HTMLInputElement>("input[type=checkbox]")!.click());
    await act(() => buttonIn(dialog as HTMLElement, "Save").click());
    await settle(() => callsOf("mutate").length === 3, "the save");
    expect(callsOf("mutate").slice(1)).toEqual([
      { operation: "multi-model-settings", value: { chatId: "c1", enabled: false } },
      { operation: "chat-settings", value: { id: "c1", title: "Chat c1", access: "inherit" } },
    ]);
  });
});

test("a Multi-Model answer names both models, and each assignment's answer is read when asked for", async () => {
  const pair = {
    primary: { model: "M1", effort: "" },
    secondary: { model: "M2", effort: "high" },
    workers: [
      { id: "w1", title: "Secondary · M2 · Footer", status: "completed" },
      { id: "w2", status: "failed", model: "M2" },
    ],
  };
  dom.bridge.answer("subagent-detail", (args: Record<string, unknown>) => ({
    ok: true,
    value:
      args.id === "w1"
        ? { id: "w1", result: "The footer is fixed.", resultTruncated: true, error: null }
        : { id: "w2", result: null, error: "Worker stopped." },
  }));
  await act(() => render(<PairAnswers chatId="c1" pair={pair} />, dom.root));
  expect(text()).toContain("Primary M1 · Secondary M2 · high");
  const answers = () => [...dom.root.querySelectorAll("section")];
  expect(answers().map((each) => each.getAttribute("aria-label"))).toEqual(["Secondary answer 1", "Secondary answer 2"]);
  expect(answers().map((each) => each.querySelector("h4")?.textContent)).toEqual(["Secondary · M2 · Footer", "Secondary · M2 · failed"]);
  // Nothing is read until a person asks.
  expect(callsOf("subagent-detail")).toEqual([]);
  // By keyboard: the answer takes the button's place, and the focus goes to it.
  button("Show the worker's answer 1").focus();
  await act(() => button("Show the worker's answer 1").click());
  await settle(() => answers()[0]!.textContent?.includes("The footer is fixed.…") ?? false, "the first answer");
  expect(document.activeElement).toBe(answers()[0]);
  await act(() => button("Show the worker's answer 2").click());
  await settle(() => answers()[1]!.textContent?.includes("Worker stopped.") ?? false, "the second's error");
  expect(callsOf("subagent-detail")).toEqual([
    { chatId: "c1", id: "w1" },
    { chatId: "c1", id: "w2" },
  ]);
});
