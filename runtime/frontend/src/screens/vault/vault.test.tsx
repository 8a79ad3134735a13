import { render } from "preact";
import { afterEach, describe, expect, test } from "vitest";
import { workspace } from "../../state/test-views";
import { resetWorkspace, view } from "../../state/workspace";
import { testDom } from "../../ui/test-dom";
import { alerts, check, click, field, fill, hasButton, settle, submit } from "../../ui/form/test-helpers";
import type { VaultEntry, VaultListing } from "./api";
import { VaultSection } from "./VaultSection";

const STORAGE = {
  encrypted: true,
  locked: false,
  message: "Entire entries are encrypted using your operating system keyring. Passwords are never returned to the assistant.",
};
const FINGERPRINT = "SHA256:" + "a".repeat(43);
const OLD = "SHA256:" + "b".repeat(43);

function entry(extra: Partial<VaultEntry> = {}): VaultEntry {
  return {
    id: "e1",
    projectId: "p1",
    tag: "files",
    type: "sftp",
    host: "127.0.0.1",
    port: 2222,
    basePath: "/upload",
    username: "ada",
    authType: "password",
    actions: "Upload the site.",
    hostFingerprint: "",
    updatedAt: "2026-12-01T00:00:00.000Z",
    createdAt: "2026-12-01T00:00:00.000Z",
    passwordConfigured: true,
    ...extra,
  };
}

const dialog = (title: string) => document.querySelector<HTMLDialogElement>(`dialog[aria-label="${title}"]`)!;

describe("the saved connections", () => {
  const dom = testDom();
  afterEach(resetWorkspace);

  async function shown(entries: VaultEntry[], projectId: string | null = "p1") {
    view.value = workspace([], { activeProjectId: projectId });
    let listing: VaultListing = { entries, storage: STORAGE };
    dom.bridge.answer("vault-list", () => ({ ok: true, value: listing }));
    render(<VaultSection />, dom.root);
    await settle();
    return (next: VaultEntry[]) => (listing = { entries: next, storage: STORAGE });
  }

  test("lists the project's entries without any password, with the storage's note", async () => {
    await shown([
      entry(),
      entry({
        id: "e2",
        tag: "api",
        type: "https",
        host: "api.example.invalid",
        port: 443,
        basePath: "/",
        username: "",
        passwordConfigured: false,
        hostFingerprint: "",
      }),
    ]);
    expect(dom.bridge.calls[0]).toEqual({ method: "vault-list", args: { projectId: "p1" } });
    const items = [...dom.root.querySelectorAll(".vault-entry")].map((item) => item.querySelector(".muted")?.textContent);
    expect(items).toEqual(["SFTP · 127.0.0.1:2222 · /upload · ada · password saved", "HTTPS · api.example.invalid:443 · no password"]);
    expect(dom.root.textContent).toContain(STORAGE.message);
    expect(dom.root.textContent).toContain("For the project Site.");
  });

  test("shows the engine's refusal when no project is open", async () => {
    view.value = workspace([], { activeProjectId: null });
    dom.bridge.refuse("vault-list", "Choose a project first.");
    render(<VaultSection />, dom.root);
    await settle();
    expect(alerts(dom.root)).toEqual(["Choose a project first."]);
    expect(dom.root.querySelector<HTMLButtonElement>("button")?.disabled).toBe(true);
  });

  test("adds an entry, then lists it", async () => {
    const relist = await shown([]);
    dom.bridge.answer("vault-save", (args: Record<string, unknown>) => {
      relist([entry()]);
      return { ok: true, value: { ...entry(), ...args } };
    });
    await click(dom.root, "Add a connection");
    const form = dialog("Add a connection");
    await fill(form, "Tag", "files");
    await fill(form, "Host", "127.0.0.1");
    await fill(form, "Port", "2222");
    await fill(form, "Base folder", "/upload");
    await fill(form, "User name", "ada");
    await fill(form, "Password", "s3cret");
    await fill(form, "What it is for", "Upload the site.");
    await submit(form.querySelector("form")!);
    expect(dom.bridge.calls.find((call) => call.method === "vault-save")?.args).toEqual({
      projectId: "p1",
      tag: "files",
      type: "sftp",
      host: "127.0.0.1",
      port: "2222",
      basePath: "/upload",
      username: "ada",
      password: "s3cret",
      actions: "Upload the site.",
    });
    expect(dialog("Add a connection")).toBeNull();
    expect(dom.root.querySelector(".vault-entry h4")?.textContent).toBe("files");
  });

  test.each([
    ["keeps the saved password when none is typed", "", false, {}],
    ["replaces it with a typed one", "n3w", false, { password: "n3w" }],
    ["removes it when asked", "", true, { password: "" }],
  ])("an edit %s, and never shows it", async (_name, typed, remove, expected) => {
    await shown([entry()]);
    dom.bridge.answer("vault-save", entry());
    await click(dom.root, "Edit files");
    const form = dialog("Edit files");
    const password = field<HTMLInputElement>(form, "Password");
    expect([password.type, password.value, password.placeholder]).toEqual(["password", "", "Saved; type a new one to replace it"]);
    if (typed) await fill(form, "Password", typed);
    if (remove) await check(form, "Remove the saved password");
    await submit(form.querySelector("form")!);
    expect(dom.bridge.calls.find((call) => call.method === "vault-save")?.args).toEqual({
      projectId: "p1",
      id: "e1",
      tag: "files",
      type: "sftp",
      host: "127.0.0.1",
      port: "2222",
      basePath: "/upload",
      username: "ada",
      actions: "Upload the site.",
      ...expected,
    });
  });

  test("keeps the form open with the engine's refusal", async () => {
    await shown([]);
    dom.bridge.refuse("vault-save", "Enter a hostname or IP address without a path.");
    await click(dom.root, "Add a connection");
    const form = dialog("Add a connection");
    await fill(form, "Tag", "files");
    await fill(form, "Host", "example.invalid/path");
    await submit(form.querySelector("form")!);
    expect(alerts(form)).toEqual(["Enter a hostname or IP address without a path."]);
  });

  test("asks an HTTPS entry how it signs in", async () => {
    await shown([]);
    await click(dom.root, "Add a connection");
    const form = dialog("Add a connection");
    expect(() => field(form, "Sign-in")).toThrow();
    await fill(form, "Type", "https");
    expect(field<HTMLSelectElement>(form, "Sign-in").value).toBe("basic");
    expect(field<HTMLInputElement>(form, "Port").placeholder).toBe("443");
  });

  test.each([
    ["a first host key", false, ""],
    ["a host key that differs from the trusted one", true, OLD],
  ])("a test that meets %s shows its fingerprint, and only then trusts it", async (_name, mismatch, trusted) => {
    const relist = await shown([entry({ hostFingerprint: trusted })]);
    dom.bridge
      .answer("vault-test", {
        ok: false,
        trustRequired: true,
        entryId: "e1",
        tag: "files",
        host: "127.0.0.1",
        port: 2222,
        fingerprint: FINGERPRINT,
        trustedFingerprint: trusted,
        mismatch,
        message: "Verify and explicitly trust this host fingerprint in Project Secrets, then test again. No password was sent.",
      })
      .answer("vault-trust", () => {
        relist([entry({ hostFingerprint: FINGERPRINT })]);
        return { ok: true, value: entry({ hostFingerprint: FINGERPRINT }) };
      });
    expect(hasButton(dom.root, "Trust this host key")).toBe(false);
    await click(dom.root, "Test files");
    const group = dom.root.querySelector('[aria-label="Host key of files"]')!;
    expect(group.textContent).toContain("No password was sent.");
    expect([...group.querySelectorAll(".fingerprint")].map((code) => code.textContent)).toEqual(mismatch ? [FINGERPRINT, OLD] : [FINGERPRINT]);
    await click(group, "Trust this host key");
    expect(dom.bridge.calls.find((call) => call.method === "vault-trust")?.args).toEqual({ projectId: "p1", id: "e1", fingerprint: FINGERPRINT });
    expect(dom.root.textContent).toContain("Host key trusted. Test again to connect.");
    expect(dom.root.querySelector(".vault-entry .muted + .muted .fingerprint")?.textContent).toBe(FINGERPRINT);
  });

  test.each([
    ["passes", { method: "answer", value: { ok: true, tag: "files", type: "sftp", operation: "test" } }, "The connection works.", []],
    ["fails", { method: "refuse", value: "Secret action failed: connection refused." }, null, ["Secret action failed: connection refused."]],
  ])("a test that %s says so", async (_name, reply, status, errors) => {
    await shown([entry()]);
    if (reply.method === "answer") dom.bridge.answer("vault-test", reply.value);
    else dom.bridge.refuse("vault-test", reply.value as string);
    await click(dom.root, "Test files");
    expect(dom.root.querySelector(".vault-entry [role=status]")?.textContent ?? null).toBe(status);
    expect(alerts(dom.root)).toEqual(errors);
  });

  test("deletes an entry once asked", async () => {
    const relist = await shown([entry()]);
    dom.bridge.answer("vault-delete", () => {
      relist([]);
      return { ok: true, value: { deleted: true } };
    });
    await click(dom.root, "Delete files");
    await click(dialog("Delete files?"), "Delete");
    expect(dom.bridge.calls.find((call) => call.method === "vault-delete")?.args).toEqual({ projectId: "p1", id: "e1" });
    expect(dom.root.textContent).toContain("No saved connection yet.");
  });
});
