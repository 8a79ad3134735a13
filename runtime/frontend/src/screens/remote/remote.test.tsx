import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, test } from "vitest";
import { workspace } from "../../state/test-views";
import { resetWorkspace, view } from "../../state/workspace";
import { testDom } from "../../ui/test-dom";
import { alerts, button, check, click, field, fill, hasButton, settle } from "../../ui/form/test-helpers";
import type { RemoteState } from "./api";
import { readDevices, RemoteSection } from "./RemoteSection";

const STOPPED: RemoteState = { settings: { enabled: false, lan: false, address: "", port: 0 }, running: false, url: null, error: null, credentials: [] };
const RUNNING: RemoteState = {
  settings: { enabled: true, lan: false, address: "", port: 47900 },
  running: true,
  url: "http://127.0.0.1:47900/",
  error: null,
  credentials: [],
};
const TOKEN = { id: "t1", name: "backup", scopes: ["chats:read"], projectIds: ["p1"], expiresAt: 1_900_000_000 };

describe("remote access in the settings", () => {
  const dom = testDom();
  let state: RemoteState;
  beforeEach(() => {
    localStorage.clear();
    view.value = workspace([], {
      projects: [
        { id: "p1", name: "Site", path: "/tmp/site", access: "workspace" },
        { id: "p2", name: "Blog", path: "/tmp/blog", access: "workspace" },
      ],
    });
  });
  afterEach(resetWorkspace);

  async function shown(first: RemoteState) {
    state = first;
    dom.bridge.answer("remote-state", () => ({ ok: true, value: state }));
    render(<RemoteSection />, dom.root);
    await settle();
  }
  const calls = (method: string) => dom.bridge.calls.filter((entry) => entry.method === method).map((entry) => entry.args);

  test("the box and the choice apply as they change, the address and port wait for their Save; each sends all four", async () => {
    await shown(STOPPED);
    expect(dom.root.textContent).toContain("Not running.");
    expect(hasButton(dom.root, "Pair a device")).toBe(false);
    dom.bridge.answer("remote-configure", (args: Record<string, unknown>) => {
      state = { ...STOPPED, settings: args as unknown as RemoteState["settings"] };
      if (state.settings.enabled) state = { ...state, running: true, url: `http://${state.settings.address || "127.0.0.1"}:${state.settings.port || 47832}/` };
      return { ok: true, value: { enabled: state.settings.enabled } };
    });
    expect(button(dom.root, "Save").disabled).toBe(true);
    await fill(dom.root, "Address", "192.168.1.20");
    await fill(dom.root, "Port", "47900");
    expect(calls("remote-configure")).toEqual([]);
    await click(dom.root, "Save");
    await check(dom.root, "Devices on the local network");
    await check(dom.root, "Turn on remote access");
    expect(calls("remote-configure")).toEqual([
      { enabled: false, lan: false, address: "192.168.1.20", port: 47900 },
      { enabled: false, lan: true, address: "192.168.1.20", port: 47900 },
      { enabled: true, lan: true, address: "192.168.1.20", port: 47900 },
    ]);
    expect(dom.root.textContent).toContain("Running at http://192.168.1.20:47900/");
    expect([field(dom.root, "Turn on remote access").checked, button(dom.root, "Save").disabled]).toEqual([true, true]);
  });

  test("a box the engine refuses shows the stored value again, its refusal beside it", async () => {
    await shown(STOPPED);
    dom.bridge.refuse("remote-configure", "Choose this computer's private LAN IP address.");
    await check(dom.root, "Turn on remote access");
    expect([field(dom.root, "Turn on remote access").checked, alerts(dom.root)]).toEqual([false, ["Choose this computer's private LAN IP address."]]);
    expect(field(dom.root, "Turn on remote access").closest(".settings-check")!.textContent).toContain("Choose this computer's private LAN IP address.");
  });

  test("a start the engine refuses is said once, though the server's state then holds the same words", async () => {
    const busy = "The remote access port is already in use.";
    await shown(STOPPED);
    dom.bridge.answer("remote-configure", () => {
      state = { ...STOPPED, settings: { ...STOPPED.settings, enabled: true }, error: busy };
      return { ok: false, error: busy };
    });
    await check(dom.root, "Turn on remote access");
    await settle();
    expect(alerts(dom.root)).toEqual([busy]);
    // Another failure of a control is said beside it, the server's own beside the server's state.
    dom.bridge.refuse("remote-configure", "Choose this computer's private LAN IP address.");
    await check(dom.root, "Devices on the local network");
    expect(alerts(dom.root).sort()).toEqual([busy, "Choose this computer's private LAN IP address."].sort());
  });

  test.each([
    ["a port out of range is refused in the page", "70000", null, "The port is a whole number from 0 to 65535."],
    [
      "the engine's refusal is shown as it comes",
      "47900",
      "LAN service requires a private or loopback bind address",
      "LAN service requires a private or loopback bind address",
    ],
  ])("%s", async (_what, port, refusal, said) => {
    await shown(STOPPED);
    if (refusal) dom.bridge.refuse("remote-configure", refusal);
    await fill(dom.root, "Port", port);
    await click(dom.root, "Save");
    expect(alerts(dom.root)).toEqual([said]);
    expect(calls("remote-configure").length).toBe(refusal ? 1 : 0);
  });

  test("pairs a device with its projects and scopes, shows the code large with its countdown, and remembers the device", async () => {
    await shown(RUNNING);
    dom.bridge.answer("remote-pair", () => ({ ok: true, value: { id: "d1", code: "04718233", expiresIn: 300 } }));
    await fill(dom.root, "Name", "Ada's phone");
    await check(dom.root, "Blog");
    await check(dom.root, "Steer a running chat", false);
    await check(dom.root, "See the usage");
    await click(dom.root, "Pair a device");
    expect(calls("remote-pair")).toEqual([
      { name: "Ada's phone", projectIds: ["p1", "p2"], scopes: ["projects:read", "chats:read", "messages:send", "chats:stop", "usage:read"] },
    ]);
    const code = dom.root.querySelector(".remote-code-digits")!;
    expect(code.textContent?.replace(/\s/g, "")).toBe("04718233");
    expect(code.getAttribute("aria-label")).toBe("Pairing code 0 4 7 1 8 2 3 3");
    expect(dom.root.querySelector(".remote-code")?.textContent).toContain("within 5 min");
    expect(readDevices().map((device) => [device.id, device.name, device.projectIds])).toEqual([["d1", "Ada's phone", ["p1", "p2"]]]);
    expect(button(dom.root, "Revoke Ada's phone")).toBeTruthy();
    expect(dom.root.querySelector("[aria-label='Paired devices']")?.textContent).toContain("Projects: Site, Blog");
  });

  test("a token for scripts is shown once with a copy control, then listed by name only", async () => {
    await shown(RUNNING);
    const secret = "qmx_" + "a".repeat(64);
    dom.bridge.answer("remote-token", () => {
      state = { ...RUNNING, credentials: [TOKEN] };
      return { ok: true, value: { id: "t1", token: secret, expiresIn: 2592000 } };
    });
    let copied = "";
    Object.defineProperty(navigator, "clipboard", { configurable: true, value: { writeText: async (text: string) => void (copied = text) } });
    await fill(dom.root, "Name", "backup");
    await click(dom.root, "Make a token for scripts");
    expect(calls("remote-token")).toEqual([
      { name: "backup", projectIds: ["p1"], scopes: ["projects:read", "chats:read", "messages:send", "chats:steer", "chats:stop"] },
    ]);
    expect(dom.root.querySelector<HTMLInputElement>(".remote-token input")?.value).toBe(secret);
    expect(dom.root.textContent).toContain("it lasts 30 days");
    await click(dom.root, "Copy token");
    expect(copied).toBe(secret);
    await click(dom.root, "Done");
    expect(dom.root.innerHTML).not.toContain(secret);
    expect(dom.root.querySelector("[aria-label='Tokens']")?.textContent).toContain("backup");
  });

  test("each device and token is revoked on its own", async () => {
    // A device paired over a day ago holds no session any more and is not listed.
    const day = 86_400_000;
    localStorage.setItem(
      "wrenhollow.remote.devices",
      JSON.stringify([
        { id: "d1", name: "Phone", projectIds: ["p1"], scopes: ["chats:read"], pairedAt: Date.now() - 60_000 },
        { id: "d0", name: "Old tablet", projectIds: ["p1"], scopes: ["chats:read"], pairedAt: Date.now() - 2 * day },
      ]),
    );
    await shown({ ...RUNNING, credentials: [TOKEN] });
    dom.bridge.answer("remote-revoke", (args: { id: string }) => {
      if (args.id === "t1") state = { ...RUNNING, credentials: [] };
      return { ok: true, value: { revoked: args.id === "t1" } };
    });
    expect(hasButton(dom.root, "Revoke Old tablet")).toBe(false);
    await click(dom.root, "Revoke Phone");
    expect(calls("remote-revoke")).toEqual([{ id: "d1" }]);
    expect(readDevices()).toEqual([]);
    expect(dom.root.textContent).toContain("Phone had already ended.");
    expect(hasButton(dom.root, "Revoke backup")).toBe(true);
    await click(dom.root, "Revoke backup");
    expect(calls("remote-revoke")).toEqual([{ id: "d1" }, { id: "t1" }]);
    expect(dom.root.textContent).toContain("backup was revoked.");
    expect(dom.root.textContent).toContain("No live token.");
  });

  test("a token made while a revocation still reads the state is listed: the second read is not dropped", async () => {
    await shown({ ...RUNNING, credentials: [TOKEN] });
    // The revocation's read of the state is held until the token is made.
    let release = () => {};
    dom.bridge.answer("remote-revoke", () => {
      const before = { ...RUNNING, credentials: [] };
      dom.bridge.answer("remote-state", () => new Promise((done) => (release = () => done({ ok: true, value: before }))));
      return { ok: true, value: { revoked: true } };
    });
    await click(dom.root, "Revoke backup");
    const made = { ...TOKEN, id: "t2", name: "ci" };
    dom.bridge.answer("remote-token", () => {
      dom.bridge.answer("remote-state", { ...RUNNING, credentials: [made] });
      return { ok: true, value: { id: "t2", token: "qmx_" + "b".repeat(64), expiresIn: 2592000 } };
    });
    await fill(dom.root, "Name", "ci");
    await click(dom.root, "Make a token for scripts");
    release();
    await settle();
    expect(calls("remote-state")).toHaveLength(3);
    expect(dom.root.querySelector("[aria-label='Tokens']")?.textContent).toContain("ci");
    expect(dom.root.textContent).toContain("backup was revoked.");
  });

  test.each([
    ["Phone", "Revoke Tablet"],
    ["backup", "Revoke nightly"],
  ])("revoking %s by keyboard leaves the focus on the next row's Revoke", async (name, next) => {
    localStorage.setItem(
      "wrenhollow.remote.devices",
      JSON.stringify(
        ["Phone", "Tablet"].map((device) => ({ id: device, name: device, projectIds: ["p1"], scopes: ["chats:read"], pairedAt: Date.now() - 60_000 })),
      ),
    );
    const nightly = { ...TOKEN, id: "t2", name: "nightly" };
    await shown({ ...RUNNING, credentials: [TOKEN, nightly] });
    dom.bridge.answer("remote-revoke", (args: { id: string }) => {
      state = { ...RUNNING, credentials: state.credentials.filter((token) => token.id !== args.id) };
      return { ok: true, value: { revoked: true } };
    });
    const revoke = button(dom.root, `Revoke ${name}`);
    revoke.focus();
    await act(() => void revoke.click());
    await settle();
    expect(hasButton(dom.root, `Revoke ${name}`)).toBe(false);
    expect(document.activeElement).toBe(button(dom.root, next));
  });

  test.each([
    ["the code", "remote-pair", { id: "d1", code: "04718233", expiresIn: 300 }, "Pair a device"],
    ["the token", "remote-token", { id: "t1", token: "qmx_" + "c".repeat(64), expiresIn: 2592000 }, "Make a token for scripts"],
  ])("Done on %s gives the focus back to the button that made it", async (_what, method, answer, maker) => {
    await shown(RUNNING);
    dom.bridge.answer(method, answer);
    await click(dom.root, maker);
    const done = button(dom.root, "Done");
    done.focus();
    await act(() => void done.click());
    expect(hasButton(dom.root, "Done")).toBe(false);
    expect(document.activeElement).toBe(button(dom.root, maker));
  });

  test("the engine's refusal of the state is shown", async () => {
    dom.bridge.refuse("remote-state", "Unlock Wrenhollow first.");
    render(<RemoteSection />, dom.root);
    await settle();
    expect(alerts(dom.root)).toEqual(["Unlock Wrenhollow first."]);
  });
});
