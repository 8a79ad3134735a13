import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, test } from "vitest";
import type { Provider, WorkspaceView } from "../../api/types";
import { workspace } from "../../state/test-views";
import { resetWorkspace, view } from "../../state/workspace";
import { testDom } from "../../ui/test-dom";
import { button, click, field, fill, settle } from "../../ui/form/test-helpers";
import { FirstRun } from "./FirstRun";

const OLLAMA: Provider = {
  id: "o1",
  kind: "ollama",
  name: "Ollama",
  url: "http://127.0.0.1:11434",
  models: [{ id: "m1" }, { id: "m2", efforts: ["low", "high"] }],
};
const firstRun = (extra: Partial<WorkspaceView> = {}) => workspace([], { setupComplete: false, ...extra });

describe("the first-run guide", () => {
  const dom = testDom();
  afterEach(resetWorkspace);
  const mutations = () => dom.bridge.calls.filter((call) => call.method === "mutate").map((call) => call.args);

  test("the model step shows the choice already made, also one made after it was drawn, and applies a new one at once", async () => {
    view.value = firstRun();
    await act(() => render(<FirstRun />, dom.root));
    const model = () => field<HTMLSelectElement>(dom.root, "Model");
    expect(model().value).toBe("");
    // Connecting a found service chooses its model while the step is drawn.
    await act(() => void (view.value = firstRun({ providers: [OLLAMA], selection: { providerId: "o1", modelId: "m1", effort: "" } })));
    expect(model().selectedOptions[0]?.textContent).toBe("m1");
    // A model no list holds still shows as the one chosen.
    await act(() => void (view.value = firstRun({ providers: [OLLAMA], selection: { providerId: "o1", modelId: "scribe-coder:14b", effort: "" } })));
    expect(model().selectedOptions[0]?.textContent).toBe("scribe-coder:14b");
    expect(dom.root.textContent).not.toContain("Now:");

    dom.bridge.answer("mutate", (args: Record<string, unknown>) => ({ ok: true, value: firstRun({ providers: [OLLAMA], selection: args.value as never }) }));
    await fill(dom.root, "Model", [...model().options].find((option) => option.textContent === "m2")!.value);
    await fill(dom.root, "Effort", "high");
    expect(mutations()).toEqual([
      { operation: "selection", value: { providerId: "o1", modelId: "m2", effort: "" } },
      { operation: "selection", value: { providerId: "o1", modelId: "m2", effort: "high" } },
    ]);
    expect([model().selectedOptions[0]?.textContent, field<HTMLSelectElement>(dom.root, "Effort").value]).toEqual(["m2", "high"]);
  });

  test("the kind picked by hand brings its name and address, but keeps a name the person typed", async () => {
    view.value = firstRun();
    await act(() => render(<FirstRun />, dom.root));
    const byHand = dom.root.querySelector<HTMLFormElement>("form[aria-label='Add a provider by hand']")!;
    const shown = () => [
      field<HTMLSelectElement>(byHand, "Kind").value,
      field<HTMLInputElement>(byHand, "Name").value,
      field<HTMLInputElement>(byHand, "Address").value,
    ];
    // The guide sets up services at an address; the programs are set up in the settings.
    expect([...field<HTMLSelectElement>(byHand, "Kind").options].map((option) => option.value)).not.toContain("codex");
    await fill(byHand, "Kind", "lmstudio");
    expect(shown()).toEqual(["lmstudio", "LM Studio", "http://localhost:1234/v1"]);
    await fill(byHand, "Name", "The desk machine");
    await fill(byHand, "Kind", "vllm");
    expect(shown()).toEqual(["vllm", "The desk machine", "http://localhost:8000/v1"]);
  });

  test("a refused choice shows the stored one again with the refusal beside it", async () => {
    view.value = firstRun({ providers: [OLLAMA], selection: { providerId: "o1", modelId: "m1", effort: "" } });
    await act(() => render(<FirstRun />, dom.root));
    dom.bridge.refuse("mutate", "Not this model.");
    await fill(dom.root, "Model", field<HTMLSelectElement>(dom.root, "Model").options[2]!.value);
    expect(field<HTMLSelectElement>(dom.root, "Model").selectedOptions[0]?.textContent).toBe("m1");
    expect(field(dom.root, "Model").closest(".setup-step")!.querySelector("[role=alert]")?.textContent).toBe("Not this model.");
  });

  test("a saved provider or names are not saved again until something changes", async () => {
    view.value = firstRun();
    await act(() => render(<FirstRun />, dom.root));
    const byHand = dom.root.querySelector<HTMLFormElement>("form[aria-label='Add a provider by hand']")!;
    dom.bridge.answer("discover", [{ id: "m1" }, { id: "m2" }]).answer("mutate", (args: Record<string, unknown>) => ({
      ok: true,
      value: args.operation === "provider-save" ? firstRun({ providers: [OLLAMA] }) : firstRun({ user: { name: "Grace" }, assistant: { name: "Robin" } }),
    }));
    await fill(byHand, "Address", "http://127.0.0.1:11434");
    await click(byHand, "Find models");
    await click(byHand, "Save provider");
    expect(byHand.textContent).toContain("Ollama saved.");
    expect(button(byHand, "Save provider").disabled).toBe(true);
    // Another choice of models is another provider to save.
    await act(() => void byHand.querySelectorAll<HTMLInputElement>("input[type=checkbox]")[1]!.click());
    await settle();
    expect([button(byHand, "Save provider").disabled, byHand.textContent?.includes("Ollama saved.")]).toEqual([false, false]);

    await fill(dom.root, "Your name", "Grace");
    await fill(dom.root, "The assistant's name", "Robin");
    await click(dom.root, "Save names");
    expect(button(dom.root, "Save names").disabled).toBe(true);
    expect(mutations().map((entry) => entry.operation)).toEqual(["provider-save", "assistant"]);
  });
});
