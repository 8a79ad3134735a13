// The live picture's frames, drawn as they come and never more than one
// waiting: a frame that arrives while another waits takes its place (the one
// replaced is counted as dropped). One frame at a time is in hand: decoded
// off the main thread, then drawn in the next animation frame; only then is
// the waiting one taken up.

export interface FrameSize {
  width: number;
  height: number;
}

export interface Decoded {
  width: number;
  height: number;
  close(): void;
}

export interface FrameCounts {
  received: number;
  drawn: number;
  dropped: number;
  /** The most frames ever waiting at once behind the one in hand. */
  longestQueue: number;
}

export interface FrameSink<F> {
  decode(data: string): Promise<F>;
  draw(frame: F, viewport: FrameSize): void;
  /** Calls `fn` before the next paint (requestAnimationFrame in a page). */
  nextFrame(fn: () => void): void;
}

interface Waiting {
  data: string;
  viewport: FrameSize;
}

export class FramePump<F extends Decoded> {
  readonly counts: FrameCounts = { received: 0, drawn: 0, dropped: 0, longestQueue: 0 };
  /** The viewport of the frame last drawn: the browser's own size of the picture. */
  viewport: FrameSize | null = null;
  private waiting: Waiting | null = null;
  private busy = false;
  private stopped = false;

  constructor(private readonly sink: FrameSink<F>) {}

  /** A frame as it arrived: its Base64 JPEG text and the browser's viewport. */
  push(data: string, viewport: FrameSize): void {
    if (this.stopped) return;
    this.counts.received += 1;
    if (this.waiting) this.counts.dropped += 1;
    this.waiting = { data, viewport };
    if (this.busy) {
      this.counts.longestQueue = Math.max(this.counts.longestQueue, 1);
      return;
    }
    this.take();
  }

  /** Ends the pump: the waiting frame is let go and nothing more is drawn. */
  stop(): void {
    this.stopped = true;
    if (this.waiting) this.counts.dropped += 1;
    this.waiting = null;
  }

  private take(): void {
    const next = this.waiting;
    if (!next || this.stopped) return;
    this.waiting = null;
    this.busy = true;
    this.sink.decode(next.data).then(
      (frame) => {
        if (this.stopped) {
          frame.close();
          this.finish();
          return;
        }
        this.sink.nextFrame(() => {
          if (!this.stopped) {
            this.sink.draw(frame, next.viewport);
            this.viewport = next.viewport;
            this.counts.drawn += 1;
          }
          frame.close();
          this.finish();
        });
      },
      () => {
        // A frame the browser cannot read is passed over; the next one follows.
        this.counts.dropped += 1;
        this.finish();
      },
    );
  }

  private finish(): void {
    this.busy = false;
    this.take();
  }
}

/** The Base64 text's bytes. */
export function base64Bytes(data: string): Uint8Array {
  const text = atob(data);
  const bytes = new Uint8Array(text.length);
  for (let at = 0; at < text.length; at++) bytes[at] = text.charCodeAt(at);
  return bytes;
}

/** A page's sink: createImageBitmap decodes off the main thread, the canvas takes the frame's size. */
export function canvasSink(canvas: HTMLCanvasElement): FrameSink<ImageBitmap> {
  return {
    decode: (data) => createImageBitmap(new Blob([base64Bytes(data)], { type: "image/jpeg" })),
    draw: (frame) => {
      if (canvas.width !== frame.width) canvas.width = frame.width;
      if (canvas.height !== frame.height) canvas.height = frame.height;
      canvas.getContext("2d")?.drawImage(frame, 0, 0);
    },
    nextFrame: (fn) => void requestAnimationFrame(() => fn()),
  };
}

/** A point on the picture (CSS pixels from its top left, `shown` its drawn size) in the browser's own coordinates. */
export function toBrowser(x: number, y: number, shown: FrameSize, viewport: FrameSize): { x: number; y: number } {
  const sx = shown.width > 0 ? viewport.width / shown.width : 1;
  const sy = shown.height > 0 ? viewport.height / shown.height : 1;
  return { x: Math.round(x * sx * 100) / 100, y: Math.round(y * sy * 100) / 100 };
}
