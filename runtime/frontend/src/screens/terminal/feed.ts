// Terminal output reaches the page in many small events; the terminal takes
// it best in a few writes a frame. The feed gathers what came and hands it
// over at the next frame, in pieces small enough that the terminal can
// yield to the page between two of them, and never more than a bound that
// the terminal has not yet parsed (its write callbacks say what it has), so
// a flood waits here rather than piling up inside the terminal.

/** At most this many characters go into one write. */
export const MOST_PER_WRITE = 64 * 1024;
/** At most this many characters are handed over and not yet parsed. */
export const MOST_UNPARSED = 1024 * 1024;

export type WriteWithCallback = (data: string, parsed: () => void) => void;
export type FrameScheduler = (run: () => void) => void;

export class OutputFeed {
  private chunks: string[] = [];
  private waiting = 0;
  private unparsed = 0;
  private scheduled = false;
  private closed = false;
  /** Characters handed to the terminal and parsed by it. */
  parsed = 0;
  private idle: Array<() => void> = [];

  constructor(
    private readonly write: WriteWithCallback,
    private readonly frame: FrameScheduler = (run) => requestAnimationFrame(() => run()),
  ) {}

  /** Characters that came and are not yet parsed. */
  get pending(): number {
    return this.waiting;
  }

  push(data: string): void {
    if (this.closed || data === "") return;
    this.chunks.push(data);
    this.waiting += data.length;
    this.schedule();
  }

  /** Resolves once everything pushed so far is parsed. */
  drained(): Promise<void> {
    if (this.waiting === 0) return Promise.resolve();
    return new Promise((done) => this.idle.push(done));
  }

  close(): void {
    this.closed = true;
    this.chunks = [];
    this.waiting = 0;
    this.wake();
  }

  private schedule(): void {
    if (this.scheduled || this.closed || this.chunks.length === 0 || this.unparsed >= MOST_UNPARSED) return;
    this.scheduled = true;
    this.frame(() => this.flush());
  }

  private flush(): void {
    this.scheduled = false;
    while (!this.closed && this.unparsed < MOST_UNPARSED) {
      const piece = this.take();
      if (piece === "") break;
      const size = piece.length;
      this.unparsed += size;
      this.write(piece, () => {
        if (this.closed) return;
        this.unparsed -= size;
        this.parsed += size;
        this.waiting -= size;
        if (this.waiting === 0) this.wake();
        this.schedule();
      });
    }
  }

  /** The next piece: whole chunks while they fit, a long one cut (never inside a surrogate pair). */
  private take(): string {
    const taken: string[] = [];
    let size = 0;
    while (size < MOST_PER_WRITE) {
      let chunk = this.chunks[0];
      if (chunk === undefined) break;
      if (size + chunk.length > MOST_PER_WRITE) {
        const room = MOST_PER_WRITE - size;
        const cut = isHighSurrogate(chunk.charCodeAt(room - 1)) ? room - 1 : room;
        if (cut <= 0) break;
        this.chunks[0] = chunk.slice(cut);
        chunk = chunk.slice(0, cut);
      } else {
        this.chunks.shift();
      }
      taken.push(chunk);
      size += chunk.length;
    }
    return taken.join("");
  }

  private wake(): void {
    const waiting = this.idle;
    this.idle = [];
    for (const done of waiting) done();
  }
}

const isHighSurrogate = (code: number) => code >= 0xd800 && code <= 0xdbff;
