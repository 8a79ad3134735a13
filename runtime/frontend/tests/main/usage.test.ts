// Usage as a person reads it in the main window, against the real engine and
// the scripted model server: a turn records real usage; the Usage dialog
// shows the totals, the chart by day and the cost report, follows new usage
// as it is recorded, exports CSV and PDF through the save dialog, and its
// About panel shows the version, the machine and the memory figures.
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import {
  axeInEachPalette,
  chatStep,
  closeAll,
  done,
  FakeModel,
  line,
  ndjson,
  NO_FINDINGS,
  openMorning,
  setUpWorkspace,
  shot,
  waitFor,
  type Watched,
} from "./support";

const LOADED = { name: "m1", model: "m1", size: 3 * 1024 ** 3, size_vram: 2 * 1024 ** 3, context_length: 8192 };
const CSV_HEADER =
  "Project,Date,Model,Provider,Protocol,Input tokens,Output tokens,Total tokens,Input USD per million,Output USD per million,USD amount,Cost basis,Rate date,Priced requests,Requests";

describe("the usage dialog", () => {
  let watched: Watched;
  let model: FakeModel;
  let folder: string;
  let saveTo: string;
  let page: Page;

  beforeAll(async () => {
    folder = mkdtempSync(join(tmpdir(), "main-ui-usage-"));
    saveTo = join(folder, "exported");
    model = await FakeModel.start([
      { expect: { method: "GET", path: "/api/ps" }, reply: { json: { models: [LOADED] } }, repeat: "any" },
      chatStep({ role: "user", content: "count this" }, ndjson([line("Counted."), done])),
      chatStep({ role: "user", content: "and this" }, ndjson([line("Counted again."), done])),
    ]);
    watched = await openMorning(folder, { dialogAnswers: [saveTo] });
    page = watched.session.page;
    await setUpWorkspace(watched.session, model);
    await page.reload();
    await page.getByRole("heading", { level: 1, name: "Morning" }).waitFor();
    // A turn as a person sends it: its usage is what the dialog reports.
    const composer = page.getByRole("textbox", { name: "Message" });
    await composer.fill("count this");
    await composer.press("Enter");
    await page.getByRole("log", { name: "Messages" }).getByText("Counted.").waitFor();
    await page.getByRole("button", { name: "Stop", exact: true }).waitFor({ state: "detached" });
  });
  afterAll(async () => {
    await closeAll(watched, model, folder);
    rmSync(saveTo, { force: true });
  });

  const dialog = () => page.getByRole("dialog", { name: "Usage" });
  const totals = () => dialog().getByRole("definition").first();

  test("opens from the sidebar's foot with the totals, the chart drawn by day and the report's row", async () => {
    await page.locator(".sidebar-foot").getByRole("button", { name: "Usage", exact: true }).click();
    await dialog().waitFor();
    await waitFor(async () => (await totals().textContent()) === "1 request · 44 tokens (40 in, 4 out)", "the totals of the one turn");
    const row = dialog().getByRole("table", { name: "Cost report" }).getByRole("row").nth(1);
    await row.getByRole("cell", { name: "Site" }).waitFor();
    await expect(row.getByRole("cell").nth(2).textContent()).resolves.toBe("m1");
    await expect(row.getByRole("cell").nth(5).textContent()).resolves.toBe("44");

    // The chart: a labelled picture of the day's figures, drawn on its canvas in the palette's accent.
    const picture = dialog().getByRole("img", { name: /^Tokens and cost by day on \d{4}-\d{2}-\d{2} \(1 day\): 44 tokens/ });
    await picture.waitFor();
    const drawn = await picture.evaluate((holder) => {
      const canvas = holder.querySelector("canvas")!;
      const pixels = canvas.getContext("2d")!.getImageData(0, 0, canvas.width, canvas.height).data;
      let painted = 0;
      for (let at = 3; at < pixels.length; at += 4) if (pixels[at]! > 0) painted += 1;
      return { width: canvas.getBoundingClientRect().width, holder: holder.getBoundingClientRect().width, painted };
    });
    expect(drawn.painted).toBeGreaterThan(0);
    expect(Math.abs(drawn.width - drawn.holder)).toBeLessThanOrEqual(2);

    // The same figures as a table on request.
    await dialog().getByText("Figures by day").click();
    await dialog().getByRole("table", { name: "Tokens and cost by day" }).getByRole("cell", { name: "44" }).waitFor();
    await shot(page, "usage-dialog");
    expect(await axeInEachPalette(page)).toEqual(NO_FINDINGS);
    expect(watched.problems).toEqual([]);
  });

  test("the chart follows the dialog's width and the palette", async () => {
    const holder = dialog().locator(".usage-plot-holder");
    const width = () => holder.evaluate((element) => Math.round(element.querySelector("canvas")!.getBoundingClientRect().width));
    const before = await width();
    await page.setViewportSize({ width: 700, height: 760 });
    await waitFor(async () => (await width()) < before - 100, "the chart to narrow with the dialog");
    const narrowed = await width();
    await expect(holder.evaluate((element) => Math.round(element.getBoundingClientRect().width))).resolves.toBeLessThanOrEqual(narrowed + 2);
    await page.setViewportSize({ width: 960, height: 760 });
    await waitFor(async () => (await width()) > narrowed + 100, "the chart to widen again");

    // Another palette draws the token line in its own accent.
    const accentDrawn = () =>
      holder.evaluate((element) => {
        const accent = getComputedStyle(document.documentElement).getPropertyValue("--accent").trim();
        const [r, g, b] = [1, 3, 5].map((at) => parseInt(accent.slice(at, at + 2), 16));
        const canvas = element.querySelector("canvas")!;
        const pixels = canvas.getContext("2d")!.getImageData(0, 0, canvas.width, canvas.height).data;
        for (let at = 0; at < pixels.length; at += 4) {
          if (pixels[at + 3] === 255 && Math.abs(pixels[at]! - r!) < 8 && Math.abs(pixels[at + 1]! - g!) < 8 && Math.abs(pixels[at + 2]! - b!) < 8) return true;
        }
        return false;
      });
    const own = await page.evaluate(() => document.documentElement.dataset.palette ?? "");
    for (const palette of ["zune", "kin", "brackmoor"]) {
      await page.evaluate((name) => (document.documentElement.dataset.palette = name), palette);
      await waitFor(accentDrawn, `the token bars in the ${palette} accent`);
    }
    await page.evaluate((name) => (document.documentElement.dataset.palette = name), own);
  });

  test("new usage recorded while the dialog is open shows in the totals and the report", async () => {
    expect((await watched.session.call("send", { chatId: "c1", prompt: "and this" })).error).toBeUndefined();
    await waitFor(async () => (await totals().textContent()) === "2 requests · 88 tokens (80 in, 8 out)", "the totals of both turns");
    await waitFor(
      async () => (await dialog().getByRole("table", { name: "Cost report" }).getByRole("row").nth(1).getByRole("cell").nth(4).textContent()) === "2",
      "the report's row to count two requests",
    );
    await dialog()
      .getByRole("img", { name: /: 88 tokens/ })
      .waitFor();
  });

  test("Export CSV and Export PDF write through the save dialog to the chosen file", async () => {
    await dialog().getByRole("button", { name: "Export CSV" }).click();
    await dialog().getByRole("status").getByText(`Saved to ${saveTo}`).waitFor();
    const csv = readFileSync(saveTo);
    expect([...csv.subarray(0, 3)]).toEqual([0xef, 0xbb, 0xbf]);
    const lines = csv.subarray(3).toString("utf8").split("\r\n");
    expect(lines[0]).toBe(CSV_HEADER);
    expect(lines[1]).toMatch(/^"Site","\d{4}-\d{2}-\d{2}","m1","Ollama","ollama","80","8","88",/);
    expect(lines[1]!.endsWith(',"2"')).toBe(true);
    expect(lines.slice(2)).toEqual([""]);
    rmSync(saveTo);

    await dialog().getByRole("button", { name: "Export PDF" }).click();
    await waitFor(() => existsSync(saveTo), "the PDF on disk");
    await dialog().getByRole("button", { name: "Export PDF" }).getByText("Export PDF").waitFor();
    const pdf = readFileSync(saveTo);
    expect(pdf.subarray(0, 8).toString("latin1")).toBe("%PDF-1.4");
    expect(pdf.subarray(-6).toString("latin1")).toBe("%%EOF\n");
    const text = pdf.toString("latin1");
    expect(text).toContain("/Type /Pages /Count 1 /Kids [3 0 R]");
    expect(text).toContain("/Width 1240 /Height 1754");
    // The page image is a whole JPEG.
    const start = text.indexOf("/DCTDecode");
    expect(start).toBeGreaterThan(0);
    expect(text.indexOf("\xff\xd8", start)).toBeGreaterThan(start);
    expect(watched.problems).toEqual([]);
  });

  test("the About panel shows the version, the machine and the memory of the program and the loaded model", async () => {
    await dialog().getByRole("button", { name: "About", exact: true }).click();
    // The switch is drawn pressed in the frame after the click.
    await dialog().getByRole("button", { name: "About", exact: true, pressed: true }).waitFor();
    const figure = (list: string, term: string) =>
      dialog()
        .getByRole("definition")
        .and(dialog().locator(`dl[aria-label="${list}"] dt:text-is("${term}") + dd`));
    await figure("Memory", "Local model").waitFor();
    const version = await dialog().locator('dl[aria-label="Version"] dd').textContent();
    expect(version).toMatch(/^\d+\.\d+/);
    await expect(figure("Host", "System").textContent()).resolves.toMatch(/^Linux/);
    await expect(figure("Host", "Architecture").textContent()).resolves.toBe("x64");
    await expect(figure("Memory", "Wrenhollow (host + agent)").textContent()).resolves.toMatch(/^\d+(\.\d)? (MB|GB)$/);
    await expect(figure("Memory", "This computer").textContent()).resolves.toMatch(/ of .* in use$/);
    await expect(figure("Memory", "Local model").textContent()).resolves.toBe("3.0 GB");
    await expect(figure("Memory", "Local model on the graphics card").textContent()).resolves.toBe("2.0 GB");
    await expect(figure("Memory", "Local model's context window").textContent()).resolves.toBe("8,192 tokens");
    await dialog().getByText("Native host and agent service; system WebView memory is separate.").waitFor();
    await shot(page, "usage-about");
    expect(await axeInEachPalette(page)).toEqual(NO_FINDINGS);

    // Keyboard: back to usage, and Esc closes the dialog.
    await dialog().getByRole("button", { name: "Usage", exact: true }).focus();
    await page.keyboard.press("Enter");
    await dialog()
      .getByRole("img", { name: /^Tokens and cost by day/ })
      .waitFor();
    await page.keyboard.press("Escape");
    await dialog().waitFor({ state: "detached" });
    expect(watched.problems).toEqual([]);
  });
});
