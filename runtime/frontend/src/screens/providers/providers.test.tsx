import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, test } from "vitest";
import type { Provider, WorkspaceView } from "../../api/types";
import { workspace } from "../../state/test-views";
import { resetWorkspace, view } from "../../state/workspace";
import { testDom } from "../../ui/test-dom";
import { stopCatalog } from "./catalog";
import { alerts, button, check, click, field, fill, hasButton, settle, submit } from "../../ui/form/test-helpers";
import { ProvidersSection } from "./ProvidersSection";

const local: Provider = {
  id: "pv1",
  kind: "ollama",
  name: "Home",
  url: "http://127.0.0.1:11434",
  runtimeContextMode: "model",
  runtimeContext: 32768,
  models: [
    { id: "m1", name: "M1", contextWindow: 131072, tools: true, contextOverride: null } as Provider["models"][number],
    { id: "m2", name: "M2", tools: false, contextOverride: 8192 } as Provider["models"][number],
  ],
};
const cloud: Provider = { id: "pv2", kind: "openrouter", name: "OR", url: "https://openrouter.ai/api/v1", encryptedKey: "sealed", models: [] };
const codex: Provider = { id: "pv3", kind: "codex", name: "Codex", url: "", command: "/bin/codex", models: [] };

function withProviders(providers: Provider[]): WorkspaceView {
  return workspace([], { providers });
}

const dialog = (title: string) => {
  const found = document.querySelector<HTMLDialogElement>(`dialog[aria-label="${title}"]`);
  if (!found) throw new Error(`no dialog "${title}"`);
  return found;
};

describe("the providers section", () => {
  const dom = testDom();
  afterEach(() => {
    stopCatalog();
    resetWorkspace();
  });

  async function shown(providers: Provider[]) {
    view.value = withProviders(providers);
    render(<ProvidersSection />, dom.root);
    await settle();
  }

  /** Answers "mutate" with the view `next` gives for each operation, recording them. */
  function mutations(next: (operation: string, value: unknown) => WorkspaceView | string) {
    const seen: [string, unknown][] = [];
    dom.bridge.answer("mutate", (args: Record<string, unknown>) => {
      seen.push([args.operation as string, args.value]);
      const answer = next(args.operation as string, args.value);
      return typeof answer === "string" ? { ok: false, error: answer } : { ok: true, value: answer };
    });
    return seen;
  }

  test("lists each provider with its models, their context windows and whether a key is saved", async () => {
    await shown([local, cloud]);
    const home = dom.root.querySelector<HTMLElement>('[aria-labelledby="provider-pv1"]')!;
    expect(home.querySelector("h4")?.textContent).toBe("Home");
    expect(home.textContent).toContain("Ollama · http://127.0.0.1:11434");
    const models = [...home.querySelectorAll(".provider-models > li")].map((entry) => entry.querySelector(".model-facts")?.textContent);
    expect(models).toEqual(["Context window: 131,072 tokens", "Context window: 8,192 tokens, set by you · No tools"]);
    expect(dom.root.querySelector('[aria-labelledby="provider-pv2"]')?.textContent).toContain("key saved");
    expect(hasButton(dom.root, "Account pages of OR")).toBe(true);
    expect(hasButton(dom.root, "Sign in to OR")).toBe(false);
  });

  test("sets a model's context window and gives the model's own back", async () => {
    await shown([local]);
    const seen = mutations((operation, value) => {
      const { modelId, tokens } = value as { modelId: string; tokens: number | null };
      const models = local.models.map((model) => (model.id === modelId ? { ...model, contextOverride: tokens } : model));
      return operation === "model-capacity" ? withProviders([{ ...local, models }]) : "unexpected";
    });
    const form = dom.root.querySelector<HTMLFormElement>('form[aria-label="Context window of M1"]')!;
    await fill(form, "Context window", "65536");
    await submit(form);
    const again = dom.root.querySelector<HTMLFormElement>('form[aria-label="Context window of M1"]')!;
    expect(again.closest("li")?.textContent).toContain("65,536 tokens, set by you");
    await click(again, "Use the model's own");
    expect(seen).toEqual([
      ["model-capacity", { providerId: "pv1", modelId: "m1", tokens: 65536 }],
      ["model-capacity", { providerId: "pv1", modelId: "m1", tokens: null }],
    ]);
    expect(dom.root.querySelector('form[aria-label="Context window of M1"]')?.closest("li")?.textContent).toContain("131,072 tokens");
  });

  test("shows the engine's refusal of a context window", async () => {
    await shown([local]);
    mutations(() => "Use a context capacity from 2048 to 10000000 tokens.");
    const form = dom.root.querySelector<HTMLFormElement>('form[aria-label="Context window of M2"]')!;
    await fill(form, "Context window", "100");
    await submit(form);
    expect(alerts(form)).toEqual(["Use a context capacity from 2048 to 10000000 tokens."]);
  });

  test("takes the catalogue as it arrives and reads the state it changed", async () => {
    await shown([local]);
    const merged = withProviders([{ ...local, models: [...local.models, { id: "m3", name: "M3", contextWindow: 4096 }] }]);
    dom.bridge.answer("state", merged).answer("native-questions", []).answer("pending-approvals", []);
    await act(() =>
      dom.bridge.event({
        type: "catalog-updated",
        models: [
          {
            providerId: "pv1",
            models: [
              { id: "m1", name: "M1", description: "A small model.", contextWindow: 131072 },
              { id: "m3", contextWindow: 4096 },
            ],
          },
        ],
        catalogInfo: { source: "bundled" },
      }),
    );
    await settle();
    expect(dom.bridge.methods()).toEqual(["state", "native-questions", "pending-approvals"]);
    expect(dom.root.querySelector(".model-about")?.textContent).toBe("A small model.");
    expect(dom.root.textContent).toContain("M3");
    expect(dom.root.textContent).toContain("The model catalogue is up to date.");
  });

  test("adds a provider with a model the service lists and one named by hand", async () => {
    await shown([]);
    dom.bridge.answer("discover", [{ id: "llama", name: "Llama", contextWindow: 8192 }]);
    const seen = mutations((_operation, value) => withProviders([{ ...(value as Provider), id: "new" }]));
    await click(dom.root, "Add a provider");
    const form = dialog("Add a provider");
    expect(field<HTMLInputElement>(form, "Name").value).toBe("Ollama");
    await fill(form, "Address", "http://127.0.0.1:9999");
    await click(form, "Find models");
    expect(dom.bridge.calls.find((call) => call.method === "discover")?.args).toEqual({
      kind: "ollama",
      name: "Ollama",
      url: "http://127.0.0.1:9999",
      runtimeContextMode: "model",
    });
    await click(form, "Add Llama");
    await fill(form, "Model id", "qwen");
    await click(form, "Add this model");
    await check(form, "A working limit of");
    await fill(form, "Working limit in tokens", "16384");
    await submit(form.querySelector("form")!);
    expect(seen).toEqual([
      [
        "provider-save",
        {
          kind: "ollama",
          name: "Ollama",
          url: "http://127.0.0.1:9999",
          models: [
            { id: "llama", name: "Llama", contextWindow: 8192 },
            { id: "qwen", name: "qwen" },
          ],
          runtimeContextMode: "manual",
          runtimeContext: 16384,
        },
      ],
    ]);
    expect(document.querySelector('dialog[aria-label="Add a provider"]')).toBeNull();
    expect(dom.root.querySelector('[aria-labelledby="provider-new"]')).not.toBeNull();
  });

  test.each<[string, { key?: string; forget?: boolean }, Record<string, unknown>]>([
    ["leaves the saved key alone when none is typed", {}, {}],
    ["replaces the saved key with a typed one", { key: "sk-new" }, { apiKey: "sk-new" }],
    ["forgets the saved key", { forget: true }, { apiKey: null }],
  ])("an edit %s, never showing it", async (_name, change, expected) => {
    await shown([cloud]);
    const seen = mutations(() => withProviders([cloud]));
    await click(dom.root, "Edit OR");
    const form = dialog("Edit OR");
    const key = field<HTMLInputElement>(form, "API key");
    expect([key.type, key.value, key.placeholder]).toEqual(["password", "", "Saved; type a new one to replace it"]);
    if (change.key) await fill(form, "API key", change.key);
    if (change.forget) await check(form, "Remove the saved API key");
    await fill(form, "Name", "OpenRouter");
    await submit(form.querySelector("form")!);
    expect(seen).toEqual([
      [
        "provider-save",
        { id: "pv2", kind: "openrouter", name: "OpenRouter", url: "https://openrouter.ai/api/v1", models: [], runtimeContextMode: "model", ...expected },
      ],
    ]);
  });

  test("keeps the edit open with the engine's refusal while a chat uses the provider", async () => {
    await shown([local]);
    mutations(() => "Stop chats using this provider before editing it.");
    await click(dom.root, "Edit Home");
    const form = dialog("Edit Home");
    await click(form, "Remove M2");
    await submit(form.querySelector("form")!);
    expect(alerts(form)).toEqual(["Stop chats using this provider before editing it."]);
    expect(view.value?.providers[0]?.models).toHaveLength(2);
  });

  test("deletes a provider once asked, and shows a refusal", async () => {
    await shown([local, cloud]);
    let refusal = "Stop chats using this provider first.";
    const seen = mutations((_operation, value) => refusal || withProviders([cloud].filter((entry) => entry.id !== value)));
    await click(dom.root, "Delete Home");
    await click(dialog("Delete Home?"), "Delete");
    expect(alerts(dom.root)).toEqual(["Stop chats using this provider first."]);
    refusal = "";
    await click(dom.root, "Delete Home");
    await click(dialog("Delete Home?"), "Cancel");
    await click(dom.root, "Delete OR");
    await click(dialog("Delete OR?"), "Delete");
    expect(seen).toEqual([
      ["provider-delete", "pv1"],
      ["provider-delete", "pv2"],
    ]);
    expect(dom.root.querySelectorAll(".provider")).toHaveLength(0);
    expect(dom.root.textContent).toContain("No provider yet.");
  });

  test("signs in to a provider program: the link opened in a chosen browser or copied, the outcome heard", async () => {
    await shown([codex]);
    dom.bridge
      .answer("codex-login", { started: true, attemptId: "a1" })
      .answer("login-browsers", [{ id: "firefox.desktop", name: "Firefox", icon: null }])
      .answer("codex-login-open", { opened: true })
      .answer("codex-login-copy", { copied: true });
    await click(dom.root, "Sign in to Codex");
    const box = dialog("Sign in to Codex");
    expect(hasButton(box, "Open the sign-in page")).toBe(false);
    await click(box, "Start sign-in");
    await fill(box, "Browser", "firefox.desktop");
    await click(box, "Open the sign-in page");
    await click(box, "Copy the sign-in link");
    expect(box.querySelector("[role=status]")?.textContent).toBe("The sign-in link is on the clipboard.");
    await act(() => dom.bridge.event({ type: "login", success: false, error: "Sign-in cancelled." }));
    expect(alerts(box)).toEqual(["Sign-in cancelled."]);
    await act(() => dom.bridge.event({ type: "login", success: true, error: null }));
    expect([...box.querySelectorAll("[role=status]")].map((entry) => entry.textContent)).toContain("Signed in.");
    expect(dom.bridge.calls.map((call) => [call.method, call.args])).toEqual([
      ["codex-login", codex],
      ["login-browsers", { refresh: false }],
      ["codex-login-open", { attemptId: "a1", browserId: "firefox.desktop" }],
      ["codex-login-copy", { attemptId: "a1" }],
    ]);
  });

  test("shows a sign-in link's refusal as it comes", async () => {
    await shown([codex]);
    dom.bridge
      .answer("codex-login", { started: true, attemptId: "a1" })
      .answer("login-browsers", [])
      .refuse("codex-login-open", "This sign-in link expired. Start sign-in again.");
    await click(dom.root, "Sign in to Codex");
    const box = dialog("Sign in to Codex");
    await click(box, "Start sign-in");
    await click(box, "Open the sign-in page");
    expect(alerts(box)).toEqual(["This sign-in link expired. Start sign-in again."]);
    expect(button(box, "Start sign-in again")).toBeTruthy();
  });

  test("opens OpenRouter's credits and management keys pages in the chosen browser", async () => {
    await shown([cloud]);
    let scans = 0;
    dom.bridge
      .answer("login-browsers", () => ({ ok: true, value: scans++ ? [{ id: "chromium.desktop", name: "Chromium" }] : [] }))
      .answer("openrouter-credits-open", { opened: true });
    await click(dom.root, "Account pages of OR");
    const box = dialog("OR: account pages");
    await click(box, "Open the credits page");
    await click(box, "Look for browsers again");
    await fill(box, "Browser", "chromium.desktop");
    await click(box, "Open the management keys page");
    expect(box.querySelector("[role=status]")?.textContent).toBe("The management keys page is open.");
    expect(dom.bridge.calls.map((call) => [call.method, call.args])).toEqual([
      ["login-browsers", { refresh: false }],
      ["openrouter-credits-open", { page: "credits", browserId: "default" }],
      ["login-browsers", { refresh: true }],
      ["openrouter-credits-open", { page: "management-keys", browserId: "chromium.desktop" }],
    ]);
  });
});
