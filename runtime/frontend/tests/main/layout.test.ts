// The window's layout at its extremes: the smallest window the desktop
// program allows (920×680, its geometry hints) and a large one, at the
// smallest and largest interface and chat scales the engine takes, in each
// palette, with a turn running and a queue of three waiting. The page never
// scrolls as a whole, the transcript keeps half the window, and no control
// of the chat's head or the sidebar is drawn over another.
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { chatStep, closeAll, done, FakeModel, line, ndjson, openMain, psStep, setUpWorkspace, shot, waitFor, type Watched } from "./support";
import { appearanceReloaded, layoutFaults, PALETTES } from "./layout-support";

// The engine takes 80 to 150 for the interface and 80 to 175 for the chat.
const SCALES = [
  { ui: 80, chat: 80 },
  { ui: 100, chat: 100 },
  { ui: 150, chat: 175 },
  { ui: 150, chat: 80 },
];
const WINDOWS = [
  { width: 920, height: 680 },
  { width: 1440, height: 900 },
];
const LONG = "Find every place the sidebar's search box is drawn and check how it wraps at the largest scale";

describe("the layout at the window's extremes", () => {
  let watched: Watched;
  let model: FakeModel;
  let folder: string;
  let page: Page;

  const composer = () => page.getByRole("textbox", { name: "Message" });
  const queue = () => page.getByRole("region", { name: "Queued messages" });
  const appearance = (palette: string, ui: number, chat: number) =>
    appearanceReloaded(watched, palette, ui, chat, () =>
      queue()
        .getByText(/^Third/)
        .waitFor(),
    );

  beforeAll(async () => {
    folder = mkdtempSync(join(tmpdir(), "main-ui-layout-"));
    model = await FakeModel.start([
      psStep,
      chatStep(
        { role: "user", content: "say hello" },
        ndjson([line("Hello. Here is a short answer.\n\n"), line("```python\nprint('hi')\n```\n\nThat is all."), done]),
      ),
      chatStep({ role: "user", content: "hold on" }, { stall: true }),
    ]);
    watched = await openMain();
    page = watched.session.page;
    const { session } = watched;
    await setUpWorkspace(session, model);
    await session.call("mutate", { operation: "project", value: { path: folder, name: "A project with a rather long name", access: "workspace" } });
    await session.call("mutate", { operation: "chat-create", value: { title: "Layout of the window at the largest scale it takes", activate: true } });
    await page.reload();
    await composer().fill("say hello");
    await composer().press("Enter");
    await page.getByText("That is all.").waitFor();
    await page.getByRole("button", { name: "Stop", exact: true }).waitFor({ state: "detached" });
    await composer().fill("hold on");
    await composer().press("Enter");
    await page.getByRole("button", { name: "Stop", exact: true }).waitFor();
    for (const prompt of [`First: ${LONG}`, `Second: ${LONG}`, `Third: ${LONG}`]) {
      await composer().fill(prompt);
      await page.getByRole("button", { name: "Send", exact: true }).click();
      await queue().getByText(prompt, { exact: true }).waitFor();
    }
  });
  afterAll(() => closeAll(watched, model, folder));

  for (const size of WINDOWS) {
    for (const scale of SCALES) {
      test(`${size.width}×${size.height} at ${scale.ui} % and chat ${scale.chat} %, in each palette`, async () => {
        await page.setViewportSize(size);
        const found: Record<string, string[]> = {};
        for (const palette of PALETTES) {
          await appearance(palette, scale.ui, scale.chat);
          found[palette] = await layoutFaults(page);
          await shot(page, `layout-${size.width}x${size.height}-${scale.ui}-${scale.chat}-${palette}`);
        }
        expect(found).toEqual({ brackmoor: [], zune: [], kin: [] });
      });
    }
  }

  test("a side panel open beside the queue leaves its prompts readable", async () => {
    const panel = () => page.getByRole("complementary");
    for (const [size, ui] of [
      [{ width: 920, height: 680 }, 150],
      [{ width: 1280, height: 860 }, 100],
      [{ width: 1280, height: 860 }, 150],
    ] as const) {
      await page.setViewportSize(size);
      await appearance("brackmoor", ui, 100);
      await page.getByRole("toolbar", { name: "Panels" }).getByRole("button", { name: "Activity" }).click();
      await panel().waitFor();
      await shot(page, `layout-panel-${size.width}x${size.height}-${ui}`);
      expect(await layoutFaults(page)).toEqual([]);
      await panel()
        .getByRole("button", { name: /^Close/ })
        .click();
      await panel().waitFor({ state: "detached" });
    }
  });

  test("the side panel's edge sets its width by keyboard and pointer, kept across loads", async () => {
    await page.setViewportSize({ width: 1440, height: 900 });
    await appearance("brackmoor", 100, 100);
    const panel = page.getByRole("complementary");
    const edge = panel.getByRole("separator", { name: "Panel width" });
    const width = async () => Math.round((await panel.boundingBox())!.width);
    const told = async () => Number(await edge.getAttribute("aria-valuenow"));
    await page.getByRole("toolbar", { name: "Panels" }).getByRole("button", { name: "Board" }).click();
    await edge.waitFor();
    const opened = await width();
    await waitFor(async () => (await told()) === opened, "the edge to tell the panel's width");

    // The arrow keys: left widens, right narrows; Home is the narrowest.
    await edge.focus();
    await page.keyboard.press("ArrowLeft");
    await page.keyboard.press("ArrowLeft");
    await waitFor(async () => (await width()) === opened + 32 && (await told()) === opened + 32, "two steps wider");
    await page.keyboard.press("Home");
    await waitFor(async () => (await width()) === 18 * 15, "the narrowest width (18rem)");

    // The pointer: the edge dragged 150 px to the left.
    const box = (await edge.boundingBox())!;
    await page.mouse.move(box.x + box.width / 2, box.y + 200);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width / 2 - 75, box.y + 200, { steps: 3 });
    await page.mouse.move(box.x + box.width / 2 - 150, box.y + 200, { steps: 3 });
    await page.mouse.up();
    await waitFor(async () => Math.abs((await width()) - (270 + 150)) <= 1, "the dragged width");
    const dragged = await width();
    expect(await layoutFaults(page)).toEqual([]);
    await shot(page, "layout-panel-dragged");

    await page.reload();
    await queue()
      .getByText(/^Third/)
      .waitFor();
    await page.getByRole("toolbar", { name: "Panels" }).getByRole("button", { name: "Board" }).click();
    await edge.waitFor();
    expect(await width()).toBe(dragged);
    // No wider than leaves the chat its room, however far the edge goes.
    await edge.focus();
    await page.keyboard.press("End");
    await waitFor(async () => (await width()) < dragged || (await width()) > dragged, "the widest width");
    expect(await layoutFaults(page)).toEqual([]);
    const chat = (await page.locator(".chat").boundingBox())!;
    expect(chat.width).toBeGreaterThanOrEqual(28 * 15 - 1);
    await panel.getByRole("button", { name: /^Close/ }).click();
  });

  test("a side panel widened on a large window keeps its share of the room at the small size, and its edge tells the width it shows", async () => {
    const panel = page.getByRole("complementary");
    const edge = panel.getByRole("separator", { name: "Panel width" });
    const open = async () => {
      await page.getByRole("toolbar", { name: "Panels" }).getByRole("button", { name: "Board" }).click();
      await edge.waitFor();
      // The panel's heading takes the focus as it opens.
      await waitFor(() => page.evaluate(() => document.activeElement?.id === "side-panel-title"), "the panel's heading focused");
    };
    const geometry = () =>
      page.evaluate(() => {
        const box = (selector: string) => document.querySelector(selector)!.getBoundingClientRect();
        const edge = document.querySelector(".side-panel-edge")!;
        return {
          panel: box(".side-panel"),
          sidebar: box(".sidebar"),
          chat: box(".workspace-main"),
          rem: parseFloat(getComputedStyle(document.documentElement).fontSize),
          told: ["aria-valuenow", "aria-valuemin", "aria-valuemax"].map((name) => Number(edge.getAttribute(name))),
        };
      });
    await page.setViewportSize({ width: 1440, height: 900 });
    await appearance("brackmoor", 100, 100);
    await open();
    await edge.focus();
    await page.keyboard.press("End");
    await waitFor(async () => {
      const { panel, told } = await geometry();
      return Math.round(panel.width) === told[2];
    }, "the widest width");
    const wide = await geometry();
    const share = wide.panel.width / (wide.panel.right - wide.sidebar.right);
    expect(share).toBeGreaterThan(0.5);

    await page.setViewportSize({ width: 920, height: 680 });
    await waitFor(async () => {
      const { panel, told } = await geometry();
      return panel.right <= 920 && told[0] === Math.round(panel.width);
    }, "the panel at the small size, its edge telling its width");
    const small = await geometry();
    const room = small.panel.right - small.sidebar.right;
    // The same share of the room, over the chat: the sidebar and a strip of the chat stay in sight.
    expect(Math.abs(small.panel.width - share * room)).toBeLessThanOrEqual(1);
    expect(small.panel.left).toBeGreaterThanOrEqual(small.sidebar.right + 4 * small.rem - 1);
    const [now, low, high] = small.told;
    expect(now).toBe(Math.round(small.panel.width));
    expect(low! <= now! && now! <= high!).toBe(true);
    await shot(page, "layout-panel-share-920x680");
    await panel.getByRole("button", { name: /^Close/ }).click();

    // A width stored in pixels by an earlier page, far outside the range: the edge tells the width shown.
    await page.evaluate(() => {
      localStorage.removeItem("wrenhollow.sidePanelShare");
      localStorage.setItem("wrenhollow.sidePanelWidth", "99999");
    });
    await page.setViewportSize({ width: 1440, height: 900 });
    await page.reload();
    await queue()
      .getByText(/^Third/)
      .waitFor();
    await open();
    const stored = await geometry();
    expect(stored.told[0]).toBe(Math.round(stored.panel.width));
    expect(stored.told[0]).toBe(stored.told[2]);
    expect(await layoutFaults(page)).toEqual([]);
    await panel.getByRole("button", { name: /^Close/ }).click();
  });

  test("the settings fit the window at every scale: the list in full beside the one section, which alone scrolls", async () => {
    const dialog = page.getByRole("dialog", { name: "Settings", exact: true });
    const faults: string[] = [];
    for (const size of WINDOWS) {
      await page.setViewportSize(size);
      for (const ui of [80, 100, 150]) {
        for (const palette of PALETTES) {
          await appearance(palette, ui, 100);
          await page.getByRole("button", { name: "Settings", exact: true }).click();
          await dialog.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Providers and models" }).click();
          await dialog.getByRole("region", { name: "Providers and models" }).waitFor();
          const seen = await dialog.evaluate((box) => {
            const found: string[] = [];
            const frame = box.getBoundingClientRect();
            if (frame.top < 0 || frame.left < 0 || frame.bottom > window.innerHeight || frame.right > window.innerWidth)
              found.push("the dialog reaches outside the window");
            for (const element of [box, ...box.querySelectorAll<HTMLElement>("*")]) {
              const style = getComputedStyle(element);
              const scrolls =
                (/auto|scroll/.test(style.overflowY) && element.scrollHeight > element.clientHeight + 1) ||
                (/auto|scroll/.test(style.overflowX) && element.scrollWidth > element.clientWidth + 1);
              if (scrolls && !element.classList.contains("settings-page")) found.push(`${element.tagName.toLowerCase()}.${element.className} scrolls`);
            }
            const nav = box.querySelector(".settings-nav")!.getBoundingClientRect();
            const last = [...box.querySelectorAll(".settings-nav button")].at(-1)!.getBoundingClientRect();
            if (last.bottom > nav.bottom + 0.5 || last.bottom > frame.bottom) found.push("the list of sections is cut");
            return found;
          });
          faults.push(...seen.map((fault) => `${size.width}×${size.height} at ${ui} % in ${palette}: ${fault}`));
          await shot(page, `layout-settings-${size.width}x${size.height}-${ui}-${palette}`);
          // Esc closes them.
          await page.keyboard.press("Escape");
          await dialog.waitFor({ state: "detached" });
        }
      }
    }
    expect(faults).toEqual([]);
  });

  test("nothing broke the page's policy or threw", () => {
    expect(model.requests().filter((request) => request.violation)).toEqual([]);
    expect(watched.problems).toEqual([]);
  });
});
