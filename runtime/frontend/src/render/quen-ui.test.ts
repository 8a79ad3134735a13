import { afterEach, describe, expect, test, vi } from "vitest";
import QuenUi from "./quen-ui";

afterEach(() => {
  document.body.replaceChildren();
});

describe("QuenUi", () => {
  test("is on the window for classic scripts", () => {
    expect(window.QuenUi).toBe(QuenUi);
  });

  test("renders a whole message with its code highlighted", async () => {
    const element = document.createElement("div");
    document.body.append(element);
    await QuenUi.renderMarkdown(element, 'Hi **there**\n\n```json\n{"a": 1}\n```\n');
    expect(element.classList.contains("quen-md")).toBe(true);
    expect(element.querySelector("strong")?.textContent).toBe("there");
    expect(element.querySelector("code")?.getAttribute("data-hl")).toBe("done");
    expect(element.querySelector("code .hljs-attr")?.textContent).toBe('"a"');
  });

  test("streams into an element and ends like the whole text", async () => {
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal("requestAnimationFrame", (callback: FrameRequestCallback) => frames.push(callback));
    const text = "Step one.\n\n1. a\n2. b\n\n```bash\necho hi\n```\n\nEnd with <i>raw</i>.";
    const streamed = document.createElement("div");
    const whole = document.createElement("div");
    document.body.append(streamed, whole);
    const stream = QuenUi.createStream(streamed);
    for (const piece of text.match(/[\s\S]{1,5}/g)!) stream.append(piece);
    expect(frames).toHaveLength(1);
    frames.shift()!(0);
    expect(stream.text).toBe(text);
    stream.finish();
    // The colours are written in a frame, with the page's other writes.
    let settled = false;
    void stream.settled().then(() => (settled = true));
    await vi.waitFor(() => {
      for (const frame of frames.splice(0)) frame(0);
      expect(settled).toBe(true);
    });
    vi.unstubAllGlobals();
    await QuenUi.renderMarkdown(whole, text);
    expect(streamed.innerHTML).toBe(whole.innerHTML);
    stream.destroy();
  });

  test("draws terminal output and gives sanitized HTML text", () => {
    const element = document.createElement("pre");
    QuenUi.renderAnsi(element, "\x1b[32mok\x1b[0m done");
    expect(element.querySelector(".ansi-fg-2")?.textContent).toBe("ok");
    expect(QuenUi.markdownToSafeHtml("<script>x</script>")).not.toContain("<script");
  });
});
