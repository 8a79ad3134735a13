// A click made while the person goes on typing, on the real engine: Send
// takes what the composer held at the press and the words typed after it stay
// there; Stop and Deny act within the click itself, before the next key; and
// every key typed before the click is where it was typed.
import { mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Locator, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import {
  chatStep,
  closeAll,
  done,
  FakeModel,
  line,
  ndjson,
  openMain,
  psStep,
  setUpWorkspace,
  shot,
  toolCall,
  waitFor,
  writeMorningWorkspace,
  type Watched,
} from "./support";

type Seen = ["key", string] | ["press", string | null] | ["call", string];

/** What the page saw, in order: keys, presses (with what the focused field held), and the engine calls it sent. */
function recordOrder(): void {
  const seen: Seen[] = [];
  (window as unknown as { __order: Seen[] }).__order = seen;
  addEventListener("keydown", (event) => event.key.length === 1 && seen.push(["key", event.key]), true);
  addEventListener("mousedown", () => seen.push(["press", (document.activeElement as HTMLTextAreaElement | null)?.value ?? null]), true);
  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (data) {
    try {
      const message = JSON.parse(String(data)) as { type?: string; args?: { method?: string } };
      if (message.type === "call" && message.args?.method) seen.push(["call", message.args.method]);
    } catch {
      // Not a call.
    }
    return send.call(this, data);
  };
}

describe("a click while typing", () => {
  let watched: Watched;
  let model: FakeModel;
  let folder: string;
  let page: Page;

  beforeAll(async () => {
    folder = mkdtempSync(join(tmpdir(), "main-ui-clicks-"));
    model = await FakeModel.start([
      psStep,
      chatStep({ role: "user", content: "take your time" }, { stall: true }),
      chatStep({ role: "user", content: "write a note" }, ndjson([toolCall("write_file", { path: "note.txt", content: "A note.\n" }), done])),
      chatStep({ role: "tool" }, ndjson([line("Left it."), done])),
    ]);
    watched = await openMain({
      prepare: (data) => {
        // The morning workspace with its project asking before each change, and a second chat.
        writeMorningWorkspace(data, folder);
        const file = join(data, "workspace.json");
        const workspace = JSON.parse(readFileSync(file, "utf8")) as { projects: { access: string }[]; chats: Record<string, unknown>[] };
        workspace.projects[0]!.access = "ask";
        workspace.chats.push({ ...workspace.chats[0], id: "c2", title: "Evening" });
        writeFileSync(file, JSON.stringify(workspace));
      },
    });
    page = watched.session.page;
    await setUpWorkspace(watched.session, model);
    await page.addInitScript(recordOrder);
    await page.setViewportSize({ width: 1100, height: 760 });
    await page.reload();
    await page.getByRole("heading", { level: 1, name: "Morning" }).waitFor();
  });
  afterAll(() => closeAll(watched, model, folder));

  const composer = () => page.getByRole("textbox", { name: "Message" });
  const order = () => page.evaluate(() => (window as unknown as { __order: Seen[] }).__order);
  const stored = async () =>
    ((await watched.session.call("state")).value as { value: { chats: { id: string; promptQueue?: { prompt: string }[] }[] } }).value.chats[0]!;

  /** `text` typed into the composer 10 ms a key, and `target` clicked once the page has had `before` keys, while the keys go on. */
  async function clickWhileTyping(target: Locator, text: string, before = 8): Promise<{ pressed: string; seen: Seen[] }> {
    await composer().click();
    const start = await composer().inputValue();
    await page.evaluate(() => (window as unknown as { __order: Seen[] }).__order.splice(0));
    const typing = page.keyboard.type(text, { delay: 10 });
    await waitFor(async () => (await order()).filter((entry) => entry[0] === "key").length >= before, "the first keys");
    const at = (await target.boundingBox())!;
    await page.mouse.click(at.x + at.width / 2, at.y + at.height / 2);
    await typing;
    const seen = await order();
    const press = seen.findIndex((entry) => entry[0] === "press");
    const keysBefore = seen.slice(0, press).flatMap((entry) => (entry[0] === "key" ? [entry[1]] : []));
    // Every key typed before the press is in the box at the press.
    expect(seen[press]).toEqual(["press", start + keysBefore.join("")]);
    return { pressed: keysBefore.join(""), seen: seen.slice(press + 1) };
  }

  /** Whether the engine was called with `method` before the next key after the press. */
  const calledAtOnce = (after: Seen[], method: string) => {
    const call = after.findIndex((entry) => entry[0] === "call" && entry[1] === method);
    const key = after.findIndex((entry) => entry[0] === "key");
    return call >= 0 && (key < 0 || call < key);
  };

  test("Send queues what the box held at the press, and the words typed on stay in it; Stop stops within its click, every word kept", async () => {
    await composer().fill("take your time");
    await composer().press("Enter");
    const stop = page.getByRole("button", { name: "Stop", exact: true });
    await stop.waitFor();

    const words = "first part and this is for my next message which goes on for a while";
    const sent = await clickWhileTyping(page.getByRole("button", { name: "Send", exact: true }), words);
    expect(calledAtOnce(sent.seen, "queue-prompt")).toBe(true);
    await page.getByRole("region", { name: "Queued messages" }).getByText(sent.pressed.trim()).waitFor();
    expect((await stored()).promptQueue?.map((entry) => entry.prompt)).toEqual([sent.pressed.trim()]);
    const rest = words.slice(sent.pressed.length);
    await waitFor(async () => (await composer().inputValue()) === rest, "the words typed after Send in the composer").catch(async (error) => {
      throw new Error(`${(error as Error).message}: ${JSON.stringify({ rest, now: await composer().inputValue(), sent })}`);
    });

    const more = " and the words typed before the stop and after it";
    const stopped = await clickWhileTyping(stop, more);
    expect(calledAtOnce(stopped.seen, "stop")).toBe(true);
    await stop.waitFor({ state: "detached" });
    await page.getByText("Stopped by you.").waitFor();
    expect(await composer().inputValue()).toBe(rest + more);
    await shot(page, "clicks-stopped-while-typing");
  });

  test("Deny answers within its click, and every key typed before it and after it is in the composer", async () => {
    await page.getByRole("navigation", { name: "Projects and chats" }).getByRole("button", { name: "Evening", exact: true }).click();
    await page.getByRole("heading", { level: 1, name: "Evening" }).waitFor();
    await composer().fill("write a note");
    await composer().press("Enter");
    const approval = page.getByRole("group").filter({ has: page.getByRole("button", { name: "Deny", exact: true }) });
    await approval.waitFor();
    await composer().fill("");
    const words = "while i deny this one ok and go on";
    const denied = await clickWhileTyping(approval.getByRole("button", { name: "Deny", exact: true }), words);
    expect(calledAtOnce(denied.seen, "approval")).toBe(true);
    await approval.waitFor({ state: "detached" });
    // The keys typed after the press go on into the composer too, none onto Deny.
    expect(await composer().inputValue()).toBe(words);
    await page.getByText("Left it.").waitFor();
  });

  test("nothing broke the page's policy or threw", () => {
    expect(watched.problems).toEqual([]);
  });
});
