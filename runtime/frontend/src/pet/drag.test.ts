import { describe, expect, it } from "vitest";
import { DragSession, type DragRequests } from "./drag";

/** Requests the test answers by hand, one at a time, as the engine does. */
function engine(startAnswer: boolean | Error) {
  const log: string[] = [];
  const waiting: (() => void)[] = [];
  const pending = <T>(name: string, value: T) =>
    new Promise<T>((resolve, reject) => {
      log.push(name);
      waiting.push(() => (value instanceof Error ? reject(value) : resolve(value)));
    });
  const requests: DragRequests = {
    start: () => pending("drag-start", startAnswer as boolean),
    move: () => pending("drag-move", true),
    end: () => pending("drag-end", true),
    native: () => pending("window:start_dragging", null),
    failed: (method) => log.push(`failed ${method}`),
  };
  const answerAll = async () => {
    for (let rounds = 0; rounds < 50; rounds += 1) {
      await Promise.resolve();
      waiting.splice(0).forEach((answer) => answer());
    }
  };
  return { log, requests, answerAll };
}

describe("DragSession", () => {
  it("sends start, the moves one at a time and then the end", async () => {
    const { log, requests, answerAll } = engine(true);
    const drag = new DragSession(requests);
    drag.move();
    drag.move();
    drag.move();
    expect(log).toEqual(["drag-start"]);
    await answerAll();
    expect(log).toEqual(["drag-start", "drag-move"]);
    drag.move();
    drag.move();
    const ended = drag.end();
    drag.move();
    await answerAll();
    await ended;
    expect(log).toEqual(["drag-start", "drag-move", "drag-move", "drag-end"]);
  });

  it.each([
    ["the engine leaves the drag to the window system", false, ["drag-start", "window:start_dragging"]],
    ["the engine refuses the start", new Error("Pointer position is not available yet."), ["drag-start", "failed drag-start"]],
  ])("sends no move and no end when %s", async (_case, answer, expected) => {
    const { log, requests, answerAll } = engine(answer);
    const drag = new DragSession(requests);
    drag.move();
    const ended = drag.end();
    await answerAll();
    await ended;
    expect(log).toEqual(expected);
  });
});
