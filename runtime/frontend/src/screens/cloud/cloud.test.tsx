import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, test } from "vitest";
import { chat, workspace } from "../../state/test-views";
import { resetWorkspace } from "../../state/workspace";
import { testDom } from "../../ui/test-dom";
import { alerts, button, check, click, fill, hasButton, settle, submit } from "../../ui/form/test-helpers";
import type { CloudConnection, CloudEntry } from "./api";
import { cloudInput, CloudSection } from "./CloudSection";

const FINGERPRINT = "SHA256:" + "c".repeat(43);

function connection(extra: Partial<CloudConnection> = {}): CloudConnection {
  return {
    id: "k1",
    type: "sftp",
    name: "Files",
    root: "/srv",
    host: "files.test",
    username: "ada",
    port: 22,
    secure: true,
    fingerprint: "",
    credentialConfigured: true,
    ...extra,
  };
}

const file = (name: string): CloudEntry => ({ id: `/srv/${name}`, name, folder: false, size: 12, parent: "/srv" });
const folder = (name: string): CloudEntry => ({ id: `/srv/${name}`, name, folder: true, size: 0, parent: "/srv" });
const dialog = (title: string) => document.querySelector<HTMLDialogElement>(`dialog[aria-label="${title}"]`)!;
const status = (providers: CloudConnection[]) => ({ providers, credentialStorageAvailable: true, connectionsUnavailable: null });

describe("what a connection's form saves", () => {
  const draft = { type: "sftp", name: " Files ", host: " files.test ", port: "2222", username: "ada", root: " /srv ", secure: true, secret: "" };
  test.each([
    [
      "a new SFTP connection with its password",
      null,
      { secret: "pw" },
      { type: "sftp", name: "Files", root: "/srv", host: "files.test", username: "ada", port: "2222", password: "pw" },
    ],
    [
      "an edit with the password left empty keeps the saved one",
      connection(),
      {},
      { id: "k1", type: "sftp", name: "Files", root: "/srv", host: "files.test", username: "ada", port: "2222" },
    ],
    [
      "FTP says whether it wants TLS",
      null,
      { type: "ftp", secure: false, secret: "pw" },
      { type: "ftp", name: "Files", root: "/srv", host: "files.test", username: "ada", port: "2222", secure: false, password: "pw" },
    ],
    [
      "a token provider sends its token and no server",
      null,
      { type: "dropbox", root: "", secret: "tok" },
      { type: "dropbox", name: "Files", root: "", token: "tok" },
    ],
  ])("%s", (_name, saved, patch, expected) => {
    expect(cloudInput(saved, { ...draft, ...patch })).toEqual(expected);
  });
});

describe("the cloud storage settings", () => {
  const dom = testDom();
  afterEach(resetWorkspace);

  async function shown(providers: CloudConnection[]) {
    dom.bridge.answer("cloud-status", status(providers));
    await act(() => render(<CloudSection />, dom.root));
    await settle();
  }

  test("a saved connection is listed without its secret; a new one is saved and the list read again", async () => {
    await shown([]);
    expect(dom.root.textContent).toContain("No cloud connection yet.");
    let saved: Record<string, unknown> | null = null;
    dom.bridge.answer("cloud-save", (args: Record<string, unknown>) => {
      saved = args;
      dom.bridge.answer("cloud-status", status([connection()]));
      return { ok: true, value: workspace([chat("c1", [])]) };
    });
    await click(dom.root, "Add a cloud connection");
    const form = dialog("Add a cloud connection").querySelector("form")!;
    await fill(form, "Name", "Files");
    await fill(form, "Host", "files.test");
    await fill(form, "User name", "ada");
    await fill(form, "Password", "secret");
    await submit(form);
    expect(saved).toEqual({ type: "sftp", name: "Files", root: "/", host: "files.test", username: "ada", password: "secret" });
    expect(dom.root.textContent).toContain("SFTP · files.test:22 · ada · root /srv · credential saved");
  });

  test("a connection saved while a removal still reads the list is listed", async () => {
    const backup = connection({ id: "k2", name: "Backup" });
    await shown([connection(), backup]);
    let release = () => {};
    dom.bridge.answer("cloud-remove", () => {
      dom.bridge.answer("cloud-status", () => new Promise((done) => (release = () => done({ ok: true, value: status([connection()]) }))));
      return { ok: true, value: workspace([chat("c1", [])]) };
    });
    dom.bridge.answer("cloud-save", () => {
      dom.bridge.answer("cloud-status", status([connection(), connection({ id: "k3", name: "Photos" })]));
      return { ok: true, value: workspace([chat("c1", [])]) };
    });
    await click(dom.root, "Remove Backup");
    await click(dialog("Remove Backup?"), "Remove");
    await click(dom.root, "Add a cloud connection");
    const form = dialog("Add a cloud connection").querySelector("form")!;
    await fill(form, "Name", "Photos");
    await fill(form, "Host", "files.test");
    await fill(form, "Password", "secret");
    await submit(form);
    release();
    await settle();
    expect(dom.bridge.calls.filter((call) => call.method === "cloud-status")).toHaveLength(3);
    expect([...dom.root.querySelectorAll(".cloud-connection h4")].map((title) => title.textContent)).toEqual(["Files", "Photos"]);
  });

  test("a connection removed by keyboard leaves the focus on the next connection", async () => {
    await shown([connection(), connection({ id: "k2", name: "Backup" })]);
    dom.bridge.answer("cloud-remove", () => {
      dom.bridge.answer("cloud-status", status([connection({ id: "k2", name: "Backup" })]));
      return { ok: true, value: workspace([chat("c1", [])]) };
    });
    const remove = button(dom.root, "Remove Files");
    remove.focus();
    await act(() => void remove.click());
    const confirm = button(dialog("Remove Files?"), "Remove");
    confirm.focus();
    await act(() => {
      confirm.click();
      // The browser gives the focus back to what opened the dialog when it closes.
      remove.focus();
    });
    await settle();
    expect([...dom.root.querySelectorAll(".cloud-connection h4")].map((title) => title.textContent)).toEqual(["Backup"]);
    expect(document.activeElement).toBe(button(dom.root, "Test Backup"));
  });

  test("a machine that cannot keep credentials says so and offers no new connection", async () => {
    dom.bridge.answer("cloud-status", { providers: [], credentialStorageAvailable: false, connectionsUnavailable: null });
    await act(() => render(<CloudSection />, dom.root));
    await settle();
    expect(dom.root.textContent).toContain("cannot keep cloud credentials safely");
    expect(button(dom.root, "Add a cloud connection").disabled).toBe(true);
  });

  test("a test that meets an untrusted host key shows its fingerprint first; trusting sends exactly that one", async () => {
    await shown([connection()]);
    dom.bridge.answer("cloud-test", { ok: false, needsTrust: true, fingerprint: FINGERPRINT }).answer("cloud-trust", { ok: true });
    expect(hasButton(dom.root, "Trust this host key")).toBe(false);
    await click(dom.root, "Test Files");
    const group = dom.root.querySelector('[aria-label="Host key of Files"]')!;
    expect([...group.querySelectorAll(".fingerprint")].map((code) => code.textContent)).toEqual([FINGERPRINT]);
    await click(group, "Trust this host key");
    expect(dom.bridge.calls.find((call) => call.method === "cloud-trust")?.args).toEqual({ id: "k1", fingerprint: FINGERPRINT });
    expect(dom.root.textContent).toContain("Host key trusted. Test again to connect.");
  });

  test("a refused test shows the engine's text", async () => {
    await shown([connection()]);
    dom.bridge.refuse("cloud-test", "Cloud connection or protocol operation failed.");
    await click(dom.root, "Test Files");
    expect(alerts(dom.root)).toEqual(["Cloud connection or protocol operation failed."]);
  });

  test("browsing opens folders by their ids, and the trail goes back up, the focus on the folder gone to", async () => {
    await shown([connection()]);
    dom.bridge.answer("cloud-list", (args: { folder?: string }) => ({
      ok: true,
      value: args.folder ? { folder: args.folder, entries: [file("deep.txt")] } : { folder: "/srv", entries: [folder("docs"), file("a.txt")] },
    }));
    await click(dom.root, "Browse Files");
    // By keyboard: the control pressed goes with the folder it was in; the folder opened takes the focus.
    button(dom.root, "Open docs").focus();
    await click(dom.root, "Open docs");
    expect(dom.root.textContent).toContain("deep.txt");
    expect(document.activeElement?.textContent).toBe("docs");
    button(dom.root.querySelector("nav")!, "Files").focus();
    await click(dom.root.querySelector("nav")!, "Files");
    expect(document.activeElement?.textContent).toBe("Files");
    expect(dom.bridge.calls.filter((call) => call.method === "cloud-list").map((call) => call.args)).toEqual([
      { id: "k1" },
      { id: "k1", folder: "/srv/docs" },
      { id: "k1" },
    ]);
    expect(dom.root.textContent).toContain("a.txt");
  });

  test("going back up while a folder still lists shows the folder gone back to, not the late listing", async () => {
    await shown([connection()]);
    let release = () => {};
    dom.bridge.answer("cloud-list", (args: { folder?: string }) =>
      args.folder
        ? new Promise((done) => (release = () => done({ ok: true, value: { folder: args.folder, entries: [file("deep.txt")] } })))
        : { ok: true, value: { folder: "/srv", entries: [folder("docs"), file("a.txt")] } },
    );
    await click(dom.root, "Browse Files");
    await click(dom.root, "Open docs");
    await click(dom.root.querySelector("nav")!, "Files");
    release();
    await settle();
    expect(dom.bridge.calls.filter((call) => call.method === "cloud-list")).toHaveLength(3);
    expect(dom.root.querySelector("[aria-label='In Files']")?.textContent).toContain("a.txt");
    expect(dom.root.textContent).not.toContain("deep.txt");
  });

  test("an upload that ends after another folder was opened lists the folder shown", async () => {
    await shown([connection()]);
    let release = () => {};
    dom.bridge
      .answer("cloud-list", (args: { folder?: string }) => ({
        ok: true,
        value: args.folder ? { folder: args.folder, entries: [file("deep.txt")] } : { folder: "/srv", entries: [folder("docs"), file("a.txt")] },
      }))
      .answer("cloud-upload", () => new Promise((done) => (release = () => done({ ok: true, value: [{ name: "up.txt", uploaded: true }] }))));
    await click(dom.root, "Browse Files");
    await click(dom.root, "Upload files here");
    await click(dom.root, "Open docs");
    release();
    await settle();
    expect(dom.bridge.calls.find((call) => call.method === "cloud-upload")?.args).toEqual({ id: "k1", folder: "/srv" });
    expect(dom.bridge.calls.filter((call) => call.method === "cloud-list").map((call) => call.args)).toEqual([
      { id: "k1" },
      { id: "k1", folder: "/srv/docs" },
      { id: "k1", folder: "/srv/docs" },
    ]);
    expect(dom.root.querySelector("[aria-label='In docs']")?.textContent).toContain("deep.txt");
  });

  test("files are deleted only after the plan's names were shown and confirmed; cancelling deletes nothing", async () => {
    await shown([connection()]);
    dom.bridge
      .answer("cloud-list", { folder: "/srv", entries: [file("a.txt"), file("b.txt")] })
      .answer("cloud-delete-plan", { token: "t-1", names: ["a.txt", "b.txt"], provider: "Files" })
      .answer("cloud-delete", [
        { name: "a.txt", deleted: true },
        { name: "b.txt", deleted: false, error: "The remote file changed." },
      ]);
    await click(dom.root, "Browse Files");
    await check(dom.root, "a.txt");
    await check(dom.root, "b.txt");
    await click(dom.root, "Delete 2 chosen");
    expect(dom.bridge.calls.find((call) => call.method === "cloud-delete-plan")?.args).toEqual({ id: "k1", fileIds: ["/srv/a.txt", "/srv/b.txt"] });
    expect([...dialog("Delete from Files?").querySelectorAll("li")].map((item) => item.textContent)).toEqual(["a.txt", "b.txt"]);
    await click(dialog("Delete from Files?"), "Cancel");
    expect(dom.bridge.methods()).not.toContain("cloud-delete");

    await click(dom.root, "Delete 2 chosen");
    await click(dialog("Delete from Files?"), "Delete 2 files");
    expect(dom.bridge.calls.find((call) => call.method === "cloud-delete")?.args).toEqual({ token: "t-1" });
    expect([...dom.root.querySelectorAll(".cloud-report li")].map((item) => item.textContent)).toEqual(["a.txt: deleted", "b.txt: The remote file changed."]);
  });

  test("an upload goes into the folder shown and lists it again", async () => {
    await shown([connection()]);
    dom.bridge.answer("cloud-list", { folder: "/srv", entries: [] }).answer("cloud-upload", [
      { name: "up.txt", uploaded: true },
      { name: "same.txt", uploaded: false, skipped: true },
    ]);
    await click(dom.root, "Browse Files");
    await click(dom.root, "Upload files here");
    expect(dom.bridge.calls.find((call) => call.method === "cloud-upload")?.args).toEqual({ id: "k1", folder: "/srv" });
    expect(dom.bridge.methods().filter((method) => method === "cloud-list")).toHaveLength(2);
    expect([...dom.root.querySelectorAll(".cloud-report li")].map((item) => item.textContent)).toEqual(["up.txt: uploaded", "same.txt: skipped"]);
  });
});
