// Drafts and the message limit through the real engine: each chat's draft
// comes back after a reload and in a page opened anew, a paste too large to
// keep says so and the words typed beside it come back without it, a prompt
// past the limit is neither sent nor cleared, the lock screen shows no
// draft, and a deleted chat's draft goes with it.
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { closeAll, openMain, shot, waitFor, type Watched } from "./support";
import { writeTwoChats } from "./two-chats";

describe("drafts and the message limit", () => {
  let watched: Watched;
  let folder: string;
  let page: Page;

  beforeAll(async () => {
    folder = mkdtempSync(join(tmpdir(), "main-ui-drafts-"));
    watched = await openMain({ prepare: (data) => writeTwoChats(data, folder) });
    page = watched.session.page;
    await page.setViewportSize({ width: 1100, height: 760 });
    await page.getByRole("heading", { level: 1, name: "Morning" }).waitFor();
  });
  afterAll(() => closeAll(watched, undefined, folder));

  const row = (title: string) => page.getByRole("navigation", { name: "Projects and chats" }).getByRole("button", { name: title, exact: true });
  const composer = () => page.getByRole("textbox", { name: "Message" });
  const open = async (title: string) => {
    await row(title).click();
    await page.getByRole("heading", { level: 1, name: title }).waitFor();
  };
  const draftIn = async (title: string) => {
    await open(title);
    return composer().inputValue();
  };
  const messages = async (chatId: string) => {
    const state = (await watched.session.call("state")).value as { value: { chats: { id: string; messages: unknown[] }[] } };
    return state.value.chats.find((chat) => chat.id === chatId)!.messages.length;
  };
  /** Pastes `text` into the composer as the clipboard would. */
  const paste = (text: string) =>
    composer().evaluate((box, text) => {
      const data = new DataTransfer();
      data.setData("text/plain", text);
      const event = new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true });
      // Unless the page takes it, the text goes into the box as a browser puts it.
      if (box.dispatchEvent(event)) {
        (box as HTMLTextAreaElement).setRangeText(text, (box as HTMLTextAreaElement).selectionStart, (box as HTMLTextAreaElement).selectionEnd, "end");
        box.dispatchEvent(new InputEvent("input", { bubbles: true, inputType: "insertFromPaste" }));
      }
    }, text);

  test("each chat's draft comes back after a reload and in a page opened anew", async () => {
    await open("Morning");
    await composer().pressSequentially("morning words", { delay: 20 });
    await open("Evening");
    await composer().pressSequentially("evening words", { delay: 20 });
    await page.reload();
    await page.getByRole("heading", { level: 1, name: "Evening" }).waitFor();
    expect(await composer().inputValue()).toBe("evening words");
    expect(await draftIn("Morning")).toBe("morning words");
    // A new page of the same program, as after a start: the tab's own storage is gone.
    const again = await watched.session.open("/");
    await page.close();
    watched.session.pages.splice(0, watched.session.pages.length, again);
    page = again;
    await page.getByRole("heading", { level: 1, name: "Morning" }).waitFor();
    expect(await composer().inputValue()).toBe("morning words");
    expect(await draftIn("Evening")).toBe("evening words");
  });

  test("a draft of 10 MB takes keys at once, says its paste is not kept, keeps the words typed beside it and the other chat's draft", async () => {
    const errors: string[] = [];
    page.on("pageerror", (error) => errors.push(error.message));
    await open("Morning");
    await composer().fill("");
    await composer().pressSequentially("before it ", { delay: 20 });
    await paste("w".repeat(10_000_000));
    await page.getByRole("list", { name: "Pasted texts" }).getByText("Pasted text, 10,000,000 characters").waitFor();
    await composer().pressSequentially("and after it", { delay: 30 });
    await page.getByText("A paste over 400,000 characters is not kept once the window closes; the rest is.").waitFor();
    await page.getByText("Too long to send: 10,000,022 of 100,000 characters.").waitFor();
    expect(await composer().inputValue()).toBe("before it and after it");
    await shot(page, "composer-large-draft");
    await page.reload();
    await page.getByRole("heading", { level: 1, name: "Morning" }).waitFor();
    expect(await draftIn("Evening")).toBe("evening words");
    expect(await draftIn("Morning")).toBe("before it and after it");
    expect(await page.getByRole("list", { name: "Pasted texts" }).count()).toBe(0);
    expect(errors).toEqual([]);
    await composer().fill("");
  });

  test("a prompt past the limit shows its length, is not sent on Enter or Send, and stays", async () => {
    await open("Morning");
    await composer().fill("");
    await paste("p".repeat(99_990));
    await page.getByText("99,990 of 100,000 characters.").waitFor();
    await composer().press("End");
    await composer().pressSequentially(" and a bit more", { delay: 20 });
    await page.getByText("Too long to send: 100,005 of 100,000 characters.").waitFor();
    await composer().press("Enter");
    expect(await page.getByRole("button", { name: "Send", exact: true }).isDisabled()).toBe(true);
    await shot(page, "composer-past-limit");
    expect(await messages("c1")).toBe(0);
    expect((await composer().inputValue()).length).toBe(100_005);
    await page.reload();
    await page.getByRole("heading", { level: 1, name: "Morning" }).waitFor();
    expect((await composer().inputValue()).length).toBe(100_005);
    await composer().fill("");
  });

  test("the lock screen shows no draft, and unlocked the draft is back", async () => {
    await open("Evening");
    await composer().fill("words nobody may read while locked");
    await watched.session.call("lock-configure", { password: "correct horse" });
    await watched.session.call("lock-now");
    await page.getByRole("heading", { name: "Wrenhollow is locked" }).waitFor();
    expect(
      await page.evaluate(
        () => document.body.innerText.includes("nobody may read") || [...document.querySelectorAll("textarea")].some((box) => box.value.includes("nobody")),
      ),
    ).toBe(false);
    await page.reload();
    await page.getByRole("heading", { name: "Wrenhollow is locked" }).waitFor();
    expect(await page.locator("textarea").count()).toBe(0);
    await page.getByLabel("Password").fill("correct horse");
    await page.getByRole("button", { name: "Unlock", exact: true }).click();
    await page.getByRole("heading", { level: 1, name: "Evening" }).waitFor();
    await waitFor(async () => (await composer().inputValue()) === "words nobody may read while locked", "the draft back");
    await watched.session.call("lock-configure", { currentPassword: "correct horse", remove: true });
  });

  test("a deleted chat's draft leaves the storage with it", async () => {
    await open("Morning");
    await composer().fill("a draft of a chat about to go");
    const kept = () => page.evaluate(() => localStorage.getItem("wrenhollow.draft.c1"));
    await waitFor(async () => (await kept())?.includes("about to go"), "the draft kept");
    await page.getByRole("button", { name: "Chat actions" }).click();
    await page.getByRole("menuitem", { name: "Delete chat" }).click();
    await page.getByRole("dialog", { name: "Delete chat" }).getByRole("button", { name: "Delete", exact: true }).click();
    await row("Morning").waitFor({ state: "detached" });
    await waitFor(async () => (await kept()) === null, "the draft gone");
    expect(watched.problems).toEqual([]);
  });
});
