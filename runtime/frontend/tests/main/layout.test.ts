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
import { layoutFaults } from "./layout-support";

const PALETTES = ["brackmoor", "zune", "kin"] as const;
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
  const appearance = async (palette: string, ui: number, chat: number) => {
    await watched.session.call("mutate", { operation: "appearance-settings", value: { palette, uiScale: ui, chatScale: chat, animatedStars: false } });
    // The page applies the saved appearance as it loads.
    await page.reload();
    await queue().getByText(/^Third/).waitFor();
    await waitFor(
      () =>
        page.evaluate(
          ([p, u, c]) => {
            const root = document.documentElement;
            return root.dataset.palette === p && root.style.getPropertyValue("--ui-scale") === String(u) && root.style.getPropertyValue("--chat-scale") === String(c);
          },
          [palette, ui / 100, chat / 100] as const,
        ),
      "the appearance on the page",
    );
  };

  beforeAll(async () => {
    folder = mkdtempSync(join(tmpdir(), "main-ui-layout-"));
    model = await FakeModel.start([
      psStep,
      chatStep({ role: "user", content: "say hello" }, ndjson([line("Hello. Here is a short answer.\n\n"), line("```python\nprint('hi')\n```\n\nThat is all."), done])),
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
    for (const size of [{ width: 920, height: 680 }, { width: 1280, height: 860 }]) {
      await page.setViewportSize(size);
      await appearance("brackmoor", 150, 100);
      await page.getByRole("toolbar", { name: "Panels" }).getByRole("button", { name: "Activity" }).click();
      await page.getByRole("complementary").waitFor();
      expect(await layoutFaults(page)).toEqual([]);
      await shot(page, `layout-panel-${size.width}x${size.height}`);
      await page.getByRole("complementary").getByRole("button", { name: /^Close/ }).click();
      await page.getByRole("complementary").waitFor({ state: "detached" });
    }
  });

  test("nothing broke the page's policy or threw", () => {
    expect(model.requests().filter((request) => request.violation)).toEqual([]);
    expect(watched.problems).toEqual([]);
  });
});
