import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, test } from "vitest";
import { clearPending, pendingOf, removePending } from "../../state/attachments";
import { chat, workspace } from "../../state/test-views";
import { resetWorkspace } from "../../state/workspace";
import { testDom } from "../../ui/test-dom";
import { alerts, button, check, click, settle } from "../../ui/form/test-helpers";
import { AttachFromCloud } from "./AttachFromCloud";

const connection = {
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
};
const file = (name: string) => ({ id: `/srv/${name}`, name, folder: false, size: 12, parent: "/srv" });
const dialog = (title: string) => document.querySelector<HTMLDialogElement>(`dialog[aria-label="${title}"]`)!;
const status = { providers: [connection], credentialStorageAvailable: true, connectionsUnavailable: null };

describe("attaching from cloud storage in the composer", () => {
  const dom = testDom();
  afterEach(() => {
    clearPending("c1");
    resetWorkspace();
  });

  const record = (id: string, name: string, mode: string) => ({
    id,
    kind: "file",
    name,
    chatId: "c1",
    cloud: { connectionId: "k1", linkId: id, mode },
    readOnly: mode === "reference",
  });

  async function picker(files: ReturnType<typeof file>[]) {
    dom.bridge.answer("cloud-status", status).answer("cloud-list", { folder: "/srv", entries: files });
    await act(() => render(<AttachFromCloud chatId="c1" />, dom.root));
    await click(dom.root, "Attach from cloud");
    // The picker is loaded when first asked for.
    for (let round = 0; round < 50 && !dialog("Attach from cloud")?.querySelector("input"); round++) await settle();
    return dialog("Attach from cloud");
  }

  test("at most eight files can be chosen", async () => {
    const names = Array.from({ length: 9 }, (_, index) => `f${index + 1}.txt`);
    const shown = await picker(names.map(file));
    for (const name of names.slice(0, 8)) await check(shown, name);
    const boxes = [...shown.querySelectorAll<HTMLInputElement>("input[type=checkbox]")];
    expect(boxes.map((box) => box.disabled)).toEqual([...Array(8).fill(false), true]);
    expect(button(shown, "Attach 8 files").disabled).toBe(false);
  });

  test("the chosen files are staged in the mode chosen and wait in the composer", async () => {
    const shown = await picker([file("a.txt"), file("b.txt")]);
    dom.bridge.answer("cloud-stage", { records: [record("l1", "a.txt", "edit")], state: workspace([chat("c1", [])]) });
    await check(shown, "a.txt");
    const edit = [...shown.querySelectorAll<HTMLInputElement>("input[type=radio]")][1]!;
    await act(() => void edit.click());
    await click(shown, "Attach");
    expect(dom.bridge.calls.find((call) => call.method === "cloud-stage")?.args).toEqual({ chatId: "c1", mode: "edit", id: "k1", fileIds: ["/srv/a.txt"] });
    expect(pendingOf("c1")).toEqual([{ kind: "file", id: "l1", name: "a.txt" }]);
    expect(document.querySelector('dialog[aria-label="Attach from cloud"]')).toBeNull();
  });

  test("a refused staging keeps the picker open with the engine's text", async () => {
    const shown = await picker([file("a.txt")]);
    dom.bridge.refuse("cloud-stage", "Reference files must be UTF-8 text up to 2 MB.");
    await check(shown, "a.txt");
    await click(shown, "Attach");
    expect(alerts(shown)).toEqual(["Reference files must be UTF-8 text up to 2 MB."]);
    expect(pendingOf("c1")).toEqual([]);
  });

  test("a Reference that leaves the composer lets its temporary copy go; an Edit copy stays", async () => {
    const shown = await picker([file("a.txt"), file("b.txt")]);
    dom.bridge
      .answer("cloud-stage", { records: [record("l1", "a.txt", "reference"), record("l2", "b.txt", "edit")], state: workspace([chat("c1", [])]) })
      .answer("cloud-discard-temp", true);
    await check(shown, "a.txt");
    await check(shown, "b.txt");
    await click(shown, "Attach 2 files");
    await act(() => removePending("c1", "l2"));
    await settle();
    expect(dom.bridge.methods()).not.toContain("cloud-discard-temp");
    await act(() => removePending("c1", "l1"));
    await settle();
    expect(dom.bridge.calls.filter((call) => call.method === "cloud-discard-temp").map((call) => call.args)).toEqual([{ chatId: "c1", ids: ["l1"] }]);
  });
});
