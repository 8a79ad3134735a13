// The composer through the real engine: beside a chat of 10,000 messages,
// what is typed right after a chat is chosen goes to that chat; after "New
// chat", to the new chat; and the chat's model is changed where it is shown.
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { LAST_WORDS, writeLongWorkspace } from "./long-workspace";
import { closeAll, openMain, shot, waitFor, type Watched } from "./support";
import { writeTwoChats } from "./two-chats";

describe("the composer beside a chat of 10,000 messages", () => {
  let watched: Watched;
  let folder: string;
  let page: Page;

  beforeAll(async () => {
    folder = mkdtempSync(join(tmpdir(), "main-ui-composer-"));
    watched = await openMain({ prepare: (data) => writeLongWorkspace(data, join(folder, "project"), "http://127.0.0.1:9") });
    page = watched.session.page;
    await page.setViewportSize({ width: 1100, height: 760 });
    await page.getByRole("heading", { level: 1, name: "Short chat" }).waitFor();
  });
  afterAll(() => closeAll(watched, undefined, folder));

  const row = (title: string) => page.getByRole("navigation", { name: "Projects and chats" }).getByRole("button", { name: title, exact: true });
  const composer = () => page.getByRole("textbox", { name: "Message" });
  /** The composer's text once the chat titled `title` shows. */
  const draftIn = async (title: string) => {
    await row(title).click();
    await page.getByRole("heading", { level: 1, name: title }).waitFor();
    return composer().inputValue();
  };
  const clear = async (title: string) => {
    await draftIn(title);
    await composer().fill("");
  };

  // A person clicks where the box stands without waiting for it to settle.
  const intoBox = async () => {
    const box = (await composer().boundingBox())!;
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  };
  // Each way a person goes on at once after the click: straight on with the
  // keys, a click into the box first, or a paste.
  const ways: [string, (text: string) => Promise<void>][] = [
    ["typed at once", (text) => page.keyboard.type(text, { delay: 30 })],
    [
      "typed after a click into the box",
      async (text) => {
        await intoBox();
        await page.keyboard.type(text, { delay: 30 });
      },
    ],
    [
      "pasted after a click into the box",
      async (text) => {
        await intoBox();
        await page.keyboard.insertText(text);
      },
    ],
  ];

  test.each(ways)("leaving the long chat, what is %s goes to the chosen chat", async (_way, go) => {
    await clear("Short chat");
    await draftIn("Long chat");
    await page.getByText(LAST_WORDS).waitFor();
    await composer().fill("");
    await row("Short chat").click({ noWaitAfter: true });
    await go("for the short chat");
    await waitFor(async () => (await page.getByRole("heading", { level: 1, name: "Short chat" }).count()) === 1, "the short chat shown");
    await waitFor(async () => (await composer().inputValue()) === "for the short chat", "the words in the short chat's composer");
    expect(await draftIn("Long chat")).toBe("");
    expect(await draftIn("Short chat")).toBe("for the short chat");
  });

  test.each(ways)("choosing the long chat, what is %s goes to it", async (_way, go) => {
    await clear("Long chat");
    await clear("Short chat");
    await row("Long chat").click({ noWaitAfter: true });
    await go("for the long chat");
    await waitFor(async () => (await composer().inputValue()) === "for the long chat", "the words in the long chat's composer");
    await page.getByRole("heading", { level: 1, name: "Long chat" }).waitFor();
    expect(await draftIn("Short chat")).toBe("");
    expect(await draftIn("Long chat")).toBe("for the long chat");
    await shot(page, "composer-long-chat-draft");
  });

  test("nothing broke the page's policy or threw", () => {
    expect(watched.problems).toEqual([]);
  });
});

describe("the composer of a chat just made, and the chat's model", () => {
  let watched: Watched;
  let folder: string;
  let page: Page;

  beforeAll(async () => {
    folder = mkdtempSync(join(tmpdir(), "main-ui-composer-"));
    watched = await openMain({ prepare: (data) => writeTwoChats(data, folder) });
    page = watched.session.page;
    await page.setViewportSize({ width: 1100, height: 760 });
    await page.getByRole("heading", { level: 1, name: "Morning" }).waitFor();
  });
  afterAll(() => closeAll(watched, undefined, folder));

  const composer = () => page.getByRole("textbox", { name: "Message" });
  // The button, not a chat row of that title (it stands before the rows).
  const newChat = () => page.getByRole("button", { name: "New chat", exact: true }).first();
  const stored = async () =>
    (
      (await watched.session.call("state")).value as {
        value: { activeChatId: string; chats: { id: string; title: string; selection?: { modelId: string; effort: string } | null }[] };
      }
    ).value;
  const focused = () => page.evaluate(() => `${document.activeElement?.tagName} ${document.activeElement?.getAttribute("aria-label")}`);

  test.each<[string, () => Promise<void>]>([
    ["a click", () => newChat().click()],
    [
      "Enter",
      async () => {
        await newChat().focus();
        await page.keyboard.press("Enter");
      },
    ],
  ])('after "New chat" by %s, what is typed at once goes to the new chat\'s composer and makes no other chat', async (_way, press) => {
    const before = (await stored()).chats.length;
    await press();
    await page.keyboard.type("a new thought, typed at once", { delay: 30 });
    await waitFor(async () => (await composer().inputValue()) === "a new thought, typed at once", "the words in the new chat's composer");
    const after = await stored();
    expect(after.chats.length).toBe(before + 1);
    expect(after.chats.find((chat) => chat.id === after.activeChatId)?.title).toBe("New chat");
    expect(await focused()).toBe("TEXTAREA Message");
    await composer().fill("");
  });

  test("the composer shows the chat's model and effort and changes them for this chat", async () => {
    await page.getByRole("navigation", { name: "Projects and chats" }).getByRole("button", { name: "Morning", exact: true }).click();
    await page.getByRole("heading", { level: 1, name: "Morning" }).waitFor();
    const model = page.getByRole("combobox", { name: "Model", exact: true });
    const effort = page.getByRole("combobox", { name: "Effort", exact: true });
    expect(await model.locator("option:checked").textContent()).toBe("M1");
    await model.selectOption({ label: "M2" });
    await waitFor(async () => (await stored()).chats.find((chat) => chat.id === "c1")?.selection?.modelId === "m2", "the chat's model changed");
    await waitFor(async () => (await effort.count()) === 0, "no effort for a model without one");
    await page.locator(".chat-head").getByText("M2").waitFor();
    await model.selectOption({ label: "M1" });
    await effort.selectOption("high");
    await waitFor(async () => {
      const selection = (await stored()).chats.find((chat) => chat.id === "c1")?.selection;
      return selection?.modelId === "m1" && selection.effort === "high";
    }, "the chat's model and effort changed");
    expect((await stored()).chats.find((chat) => chat.id === "c2")?.selection ?? null).toBe(null);
    await shot(page, "composer-model");
    expect(watched.problems).toEqual([]);
  });
});
