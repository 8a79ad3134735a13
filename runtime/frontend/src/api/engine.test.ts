import { afterEach, describe, expect, it } from "vitest";
import { FakeBridge } from "./fake-bridge";
import * as engine from "./engine";

afterEach(() => engine.useBridge(null));

function withBridge(): FakeBridge {
  const bridge = new FakeBridge();
  engine.useBridge(bridge);
  return bridge;
}

describe("the page API", () => {
  it("unwraps the engine's envelope and sends each call on the main channel", async () => {
    const bridge = withBridge().answer("boot-ready", { ready: true, version: "0.9.2" });
    await expect(engine.bootReady()).resolves.toEqual({ ready: true, version: "0.9.2" });
    expect(bridge.calls).toEqual([{ method: "boot-ready", args: {} }]);
  });

  it.each([
    ["the engine refuses", (b: FakeBridge) => b.refuse("stop", "Chat not found."), "Chat not found."],
    [
      "the shell rejects",
      (b: FakeBridge) => b.answer("stop", () => Promise.reject(new Error("Agent service is not connected."))),
      "Agent service is not connected.",
    ],
    ["the answer is no envelope", (b: FakeBridge) => b.answer("stop", () => "odd" as never), "The engine sent an answer the page cannot read."],
  ])("rejects with the text when %s", async (_name, arrange, text) => {
    arrange(withBridge());
    const failure = engine.stop("c1").then(
      () => null,
      (error: unknown) => error,
    );
    const error = await failure;
    expect(error).toBeInstanceOf(engine.EngineError);
    expect((error as Error).message).toBe(text);
  });

  it.each([
    ["project", { path: "/tmp/p", name: "P", access: "workspace" }],
    ["chat-select", "c1"],
    ["chat-settings", { id: "c1", title: "New title" }],
    ["appearance-settings", { palette: "kin" }],
  ] as const)("sends mutation %s as {operation, value}", async (operation, value) => {
    const bridge = withBridge().answer("mutate", { chats: [] });
    await engine.mutate(operation, value as never);
    expect(bridge.calls).toEqual([{ method: "mutate", args: { operation, value } }]);
  });

  it.each([
    [() => engine.lockUnlock("secret pass"), "lock-unlock", { password: "secret pass" }],
    [() => engine.send("c1", "Hello"), "send", { chatId: "c1", prompt: "Hello", imageIds: [], fileIds: [] }],
    [
      () => engine.send("c1", "Look", { imageIds: ["i1"], fileIds: ["f1"], attachmentNames: [] }),
      "send",
      { chatId: "c1", prompt: "Look", imageIds: ["i1"], fileIds: ["f1"] },
    ],
    [
      () => engine.queuePrompt("c1", "Next", { imageIds: ["i1"], fileIds: [], attachmentNames: [{ id: "i1", name: "a.png" }] }),
      "queue-prompt",
      { chatId: "c1", prompt: "Next", imageIds: ["i1"], fileIds: [], attachmentNames: [{ id: "i1", name: "a.png" }], steering: false },
    ],
    [() => engine.pickImages("c1"), "pick-images", { chatId: "c1" }],
    [() => engine.pickFiles("c1"), "pick-files", { chatId: "c1" }],
    [
      () => engine.attachImage("c1", "data:image/png;base64,AA==", "shot.png", "drop"),
      "attach-image",
      { chatId: "c1", dataUrl: "data:image/png;base64,AA==", name: "shot.png", source: "drop" },
    ],
    [() => engine.attachFile("c1", "text", "notes.md"), "attach-file", { chatId: "c1", content: "text", name: "notes.md" }],
    [() => engine.imageRecord("c1", "i1"), "image-record", { chatId: "c1", imageId: "i1" }],
    [() => engine.fileRecord("c1", "f1"), "file-record", { chatId: "c1", attachmentId: "f1" }],
    [() => engine.answerApproval("a1", true), "approval", { id: "a1", accept: true }],
    [
      () => engine.answerQuestion("q1", [{ selected: ["Yes"], text: "" }]),
      "native-question-answer",
      { id: "q1", answers: [{ selected: ["Yes"], text: "" }], cancel: false },
    ],
    [() => engine.queueReorder("c1", ["b", "a"]), "queue-reorder", { chatId: "c1", ids: ["b", "a"] }],
    [() => engine.steerPrompt("c1", "q1"), "steer-prompt", { chatId: "c1", queueId: "q1" }],
    [() => engine.toolResult("c1", "r1", 0, 20000), "tool-result", { chatId: "c1", id: "r1", offset: 0, limit: 20000 }],
    [() => engine.changePreview("c1", "ch1"), "change-preview", { chatId: "c1", changeId: "ch1" }],
  ])("names the method and its arguments (%#)", async (run, method, args) => {
    const bridge = withBridge().answer(method, true);
    await run();
    expect(bridge.calls).toEqual([{ method, args }]);
  });

  it("hands on engine events by type and stops when asked", () => {
    const bridge = withBridge();
    const seen: string[] = [];
    const off = engine.onEngineEvent((event) => seen.push(event.type));
    bridge.event({ type: "delta", chatId: "c", messageId: "m", delta: "a" });
    bridge.emit("brackmoor:event", { no: "type" });
    bridge.emit("brackmoor:event", null);
    off();
    bridge.event({ type: "finished" });
    expect(seen).toEqual(["delta"]);
  });

  it("hands on the shell's drops with what can be read of them, and stops when asked", () => {
    const bridge = withBridge();
    const seen: engine.ShellDrop[] = [];
    const off = engine.onShellDrop((drop) => seen.push(drop));
    bridge.emit("brackmoor-drop", {
      x: 1,
      y: 2,
      files: [
        { name: "a.txt", type: "text/plain", text: "A" },
        { name: "b.png", type: "image/png" },
        null,
        { name: "c.png", type: "image/png", dataUrl: "data:," },
      ],
      skipped: [{ name: "d", reason: "too-large" }, { name: 4 }, "e"],
    });
    bridge.emit("brackmoor-drop", { x: "1", y: 2, files: [], skipped: [] });
    bridge.emit("brackmoor-drop", null);
    off();
    bridge.emit("brackmoor-drop", { x: 0, y: 0, files: [], skipped: [] });
    expect(seen).toEqual([
      {
        x: 1,
        y: 2,
        files: [
          { name: "a.txt", type: "text/plain", text: "A" },
          { name: "c.png", type: "image/png", dataUrl: "data:," },
        ],
        skipped: [{ name: "d", reason: "too-large" }],
      },
    ]);
  });

  it("hears the engine stop and asks the shell for a new one", async () => {
    const bridge = withBridge();
    let stopped = 0;
    engine.onServiceStopped(() => (stopped += 1));
    bridge.emit("brackmoor-service-stopped");
    await engine.restartService();
    expect([stopped, bridge.restarts]).toEqual([1, 1]);
    bridge.restartError = "The service is still connected.";
    await expect(engine.restartService()).rejects.toThrow("The service is still connected.");
  });
});
