// The live picture of the chat's shared browser: the frames of its surface
// drawn on a canvas laid out where the panel stands, and the person's
// clicks, typing, scrolling and keys on it sent to the page.
import type { RefObject } from "preact";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { ErrorText } from "../../ui/ErrorText";
import * as api from "./api";
import { canvasSink, FramePump, toBrowser, type FrameCounts } from "./frames";
import { inputLine } from "./input-line";
import { keyInput } from "./keys";

/**
 * The chat's surface: whether its picture shows, and the line its input goes
 * through. Kept by the chat's browser as long as it stands, so a surface
 * shown before the picture is laid out is not missed.
 */
export function useSurface(chatId: string) {
  const [shown, setShown] = useState(false);
  const [inputError, setInputError] = useState("");
  const pump = useRef<FramePump<ImageBitmap> | null>(null);
  const surface = useRef<string | null>(null);
  const send = useRef<(input: api.SurfaceInput) => void>(() => undefined);
  useEffect(() => {
    send.current = inputLine((input) => api.browserInput(chatId, input), setInputError);
    return api.onSurface((record) => {
      if (record.chat !== chatId) return;
      if (record.action === "show" || record.action === "bounds") {
        surface.current = record.id;
        setShown(true);
      } else if (record.action === "hide") {
        if (surface.current === record.id) {
          surface.current = null;
          setShown(false);
        }
      } else if (record.action === "frame" && record.id === surface.current) {
        pump.current?.push(record.data, record.viewport);
      }
    });
  }, [chatId]);
  return { shown, setShown, inputError, setInputError, pump, surface, send };
}

export type Surface = ReturnType<typeof useSurface>;

export function LivePicture(props: { chatId: string; surface: Surface; addressBox: RefObject<HTMLInputElement> }) {
  const { chatId } = props;
  const { shown, setShown, inputError, setInputError, pump, surface, send } = props.surface;
  const stage = useRef<HTMLDivElement>(null);
  const canvas = useRef<HTMLCanvasElement>(null);

  // The picture's place in the window, kept in step with the panel: shown
  // while the browser is open and the panel stands, hidden when it goes.
  const [placing, setPlacing] = useState(0);
  useLayoutEffect(() => {
    const box = stage.current;
    const picture = canvas.current;
    if (!box || !picture) return;
    const frames = new FramePump(canvasSink(picture));
    pump.current = frames;
    // What the frames came to, readable from the picture (the benchmark reads it).
    (picture as HTMLCanvasElement & { frameCounts?: FrameCounts }).frameCounts = frames.counts;
    let last = "";
    const place = () => {
      const rect = box.getBoundingClientRect();
      const bounds = { x: rect.left, y: rect.top, width: rect.width, height: rect.height };
      const key = JSON.stringify(bounds);
      if (key === last) return;
      last = key;
      api.browserLayout(chatId, true, bounds).then(
        (answer) => setShown(answer.visible),
        (error: unknown) => setInputError(error instanceof Error ? error.message : String(error)),
      );
    };
    const watcher = new ResizeObserver(place);
    watcher.observe(box);
    window.addEventListener("resize", place);
    // The panel's own scrolling moves the picture in the window too.
    document.addEventListener("scroll", place, true);
    void api.browserWindowSpace(chatId, true).catch(() => undefined);
    place();
    return () => {
      watcher.disconnect();
      window.removeEventListener("resize", place);
      document.removeEventListener("scroll", place, true);
      frames.stop();
      pump.current = null;
      surface.current = null;
      void api.browserLayout(chatId, false).catch(() => undefined);
      void api.browserWindowSpace(chatId, false).catch(() => undefined);
    };
  }, [placing, chatId]);

  // Wheel turns must not scroll the panel, so the listener is not passive.
  useEffect(() => {
    const picture = canvas.current;
    if (!picture) return;
    const onWheel = (event: WheelEvent) => {
      event.preventDefault();
      const at = point(event);
      if (at) send.current({ type: "scroll", ...at, deltaX: event.deltaX, deltaY: event.deltaY });
    };
    picture.addEventListener("wheel", onWheel, { passive: false });
    return () => picture.removeEventListener("wheel", onWheel);
  }, []);

  /** Where the pointer is, in the browser's own coordinates (the last frame's viewport). */
  const point = (event: MouseEvent) => {
    const picture = canvas.current;
    const viewport = pump.current?.viewport;
    if (!picture || !viewport) return null;
    const rect = picture.getBoundingClientRect();
    return toBrowser(event.clientX - rect.left, event.clientY - rect.top, { width: rect.width, height: rect.height }, viewport);
  };
  const click = (event: MouseEvent, button: "left" | "right") => {
    const at = point(event);
    if (at) send.current({ type: "click", ...at, button, clickCount: event.detail === 2 ? 2 : 1 });
  };

  return (
    <>
      <div class="browser-stage" ref={stage}>
        <canvas
          ref={canvas}
          class="browser-picture"
          tabIndex={0}
          role="application"
          aria-label="Live page"
          aria-roledescription="shared browser"
          aria-describedby="browser-keys-hint"
          onPointerDown={() => canvas.current?.focus()}
          onPointerMove={(event) => {
            const at = point(event);
            if (at) send.current({ type: "move", ...at });
          }}
          onClick={(event) => click(event, "left")}
          onPaste={(event) => {
            const text = event.clipboardData?.getData("text/plain") ?? "";
            event.preventDefault();
            if (text) send.current({ type: "text", text });
          }}
          onContextMenu={(event) => {
            event.preventDefault();
            click(event, "right");
          }}
          onKeyDown={(event) => {
            // The person's own clipboard is pasted as text (below), not the browser's.
            if (event.key.toLowerCase() === "v" && (event.ctrlKey || event.metaKey) && !event.altKey && !event.shiftKey) return;
            const input = keyInput(event);
            if (!input) return;
            event.preventDefault();
            event.stopPropagation();
            if (input === "leave") props.addressBox.current?.focus();
            else send.current(input);
          }}
        />
        {!shown && (
          <div class="browser-paused">
            <p class="muted">The picture is paused.</p>
            <button type="button" onClick={() => setPlacing(placing + 1)}>
              Show the page
            </button>
          </div>
        )}
      </div>
      <p id="browser-keys-hint" class="muted browser-hint">
        Click the picture to use the page; keys go to it while it has the focus. Esc leaves it.
      </p>
      <ErrorText text={inputError} />
    </>
  );
}
