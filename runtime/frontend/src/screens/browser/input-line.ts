// The person's input on the picture, sent to the shared browser one input
// after another in the order given. What waits behind a call still going is
// joined where the browser would see the same: typed text into one text (up
// to the browser's limit), moves into the last one, scrolls at one point
// into one.
import type { SurfaceInput } from "./api";

// The most text the browser takes in one input.
const TEXT_LIMIT = 20_000;

/** Inputs sent one after another in their order; typed text that waits is joined into one input. */
export function inputLine(deliver: (input: SurfaceInput) => Promise<unknown>, onError: (text: string) => void) {
  const waiting: SurfaceInput[] = [];
  let sending = false;
  const next = async () => {
    if (sending) return;
    sending = true;
    while (waiting.length) {
      const input = waiting.shift()!;
      try {
        await deliver(input);
      } catch (error) {
        onError(error instanceof Error ? error.message : String(error));
      }
    }
    sending = false;
  };
  return (input: SurfaceInput) => {
    const last = waiting[waiting.length - 1];
    if (input.type === "text" && input.text.length > TEXT_LIMIT) {
      // Split at whole characters, each piece within the limit.
      const characters = [...input.text];
      for (let at = 0; at < characters.length; at += TEXT_LIMIT) waiting.push({ type: "text", text: characters.slice(at, at + TEXT_LIMIT).join("") });
    } else if (input.type === "text" && last?.type === "text" && [...last.text].length + [...input.text].length <= TEXT_LIMIT) last.text += input.text;
    else if (input.type === "move" && last?.type === "move") Object.assign(last, input);
    else if (input.type === "scroll" && last?.type === "scroll" && last.x === input.x && last.y === input.y) {
      last.deltaX += input.deltaX;
      last.deltaY += input.deltaY;
    } else waiting.push({ ...input });
    void next();
  };
}
