import { signal } from "@preact/signals";
import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { copyMessageAsMarkdown, MessageBody } from "./index";

// Animation frames run only when the test says so.
let frames: FrameRequestCallback[] = [];
function runFrame(): void {
  const due = frames;
  frames = [];
  act(() => due.forEach((callback) => callback(0)));
}

let host: HTMLElement;
beforeEach(() => {
  frames = [];
  vi.stubGlobal("requestAnimationFrame", (callback: FrameRequestCallback) => frames.push(callback));
  vi.stubGlobal("cancelAnimationFrame", (handle: number) => {
    frames[handle - 1] = () => {};
  });
  host = document.createElement("div");
  document.body.append(host);
});

afterEach(() => {
  render(null, host);
  host.remove();
  vi.unstubAllGlobals();
});

describe("MessageBody", () => {
  test("shows its first text at once and later text at the next frame, once", () => {
    const text = signal("Hello");
    act(() => render(<MessageBody text={text} streaming={true} />, host));
    const body = host.querySelector(".quen-md")!;
    expect(body.textContent?.trim()).toBe("Hello");

    act(() => {
      text.value = "Hello, wor";
      text.value = "Hello, world.\n\nNext";
      text.value = "Hello, world.\n\nNext paragraph";
    });
    expect(body.textContent?.trim()).toBe("Hello");
    expect(frames).toHaveLength(1);
    runFrame();
    expect(body.textContent).toContain("Next paragraph");
    expect(frames).toHaveLength(0);
  });

  test("keeps finished blocks' elements while the tail grows", () => {
    const text = signal("# Title\n\nFirst paragraph.\n\nSec");
    act(() => render(<MessageBody text={text} streaming={true} />, host));
    const heading = host.querySelector("h1")!;
    for (const more of ["ond", " paragraph", ".\n\n```js\nlet a", " = 1;\n```\n"]) {
      act(() => {
        text.value += more;
      });
      runFrame();
      expect(host.querySelector("h1")).toBe(heading);
    }
    expect(host.querySelector("code")?.getAttribute("data-hl")).toBe("pending");
  });

  test("finishes when a streaming signal turns false, without waiting for a frame", async () => {
    const text = signal("```py\nprint(1)\n");
    const streaming = signal(true);
    act(() => render(<MessageBody text={text} streaming={streaming} />, host));
    expect(host.querySelector("code")?.hasAttribute("data-hl")).toBe(false);
    act(() => {
      streaming.value = false;
    });
    expect(host.querySelector("code")?.getAttribute("data-hl")).not.toBeNull();
    // The colours themselves are written in a frame, with the page's other writes.
    await vi.waitFor(() => {
      runFrame();
      expect(host.querySelector("code")?.getAttribute("data-hl")).toBe("done");
    });
  });

  test("finishes when a plain streaming flag turns false", () => {
    const text = signal("Intro\n\n```sh\nls\n");
    act(() => render(<MessageBody text={text} streaming={true} />, host));
    expect(host.querySelector("code")?.hasAttribute("data-hl")).toBe(false);
    act(() => render(<MessageBody text={text} streaming={false} />, host));
    expect(host.querySelector("code")?.getAttribute("data-hl")).not.toBeNull();
    expect(host.querySelector("code")?.textContent).toBe("ls");
  });

  test("a new text signal replaces the message", () => {
    const first = signal("One\n\nTwo\n\nThree");
    act(() => render(<MessageBody text={first} streaming={false} />, host));
    const second = signal("Something else");
    act(() => render(<MessageBody text={second} streaming={false} />, host));
    expect(host.textContent?.trim()).toBe("Something else");
  });

  test("unmounting stops pending frames from writing", () => {
    const text = signal("a");
    act(() => render(<MessageBody text={text} streaming={true} />, host));
    const body = host.querySelector(".quen-md")!;
    act(() => {
      text.value = "ab";
    });
    act(() => render(null, host));
    runFrame();
    expect(body.childNodes).toHaveLength(0);
  });
});

describe("copyMessageAsMarkdown", () => {
  test("copies the source, line breaks and all", async () => {
    const writeText = vi.fn(async (_text: string) => {});
    vi.stubGlobal("navigator", { clipboard: { writeText } });
    const source = "# Title\n\n- a\n- b\n\n```ts\nx\n```\n";
    await expect(copyMessageAsMarkdown(source)).resolves.toBe(true);
    expect(writeText).toHaveBeenCalledWith(source);
  });

  test("falls back to the document's copy, and says when nothing copied", async () => {
    vi.stubGlobal("navigator", {});
    const execCommand = vi.fn((_command: string) => true);
    document.execCommand = execCommand as unknown as typeof document.execCommand;
    await expect(copyMessageAsMarkdown("text")).resolves.toBe(true);
    expect(execCommand).toHaveBeenCalledWith("copy");
    expect(document.querySelector("textarea")).toBeNull();
    execCommand.mockReturnValue(false);
    await expect(copyMessageAsMarkdown("text")).resolves.toBe(false);
  });
});
