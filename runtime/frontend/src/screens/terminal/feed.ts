// Terminal output reaches the page in many small events; the terminal takes
// it best in one write a frame. The feed gathers what came, hands it over
// at the next frame, and hands over nothing more until the terminal has
// parsed the last write (its callback), so a flood waits here rather than
// piling up inside the terminal.

/** At most this many characters go into one write. */
export const MOST_PER_WRITE = 1 << 20;

export type WriteWithCallback = (data: string, parsed: () => void) => void;
export type FrameScheduler = (run: () => void) => void;

export class OutputFeed {
  private chunks: string[] = [];
  private waiting = 0;
  private scheduled = false;
  private writing = false;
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
    if (this.scheduled || this.writing || this.closed || this.chunks.length === 0) return;
    this.scheduled = true;
    this.frame(() => this.flush());
  }

  private flush(): void {
    this.scheduled = false;
    if (this.writing || this.closed) return;
    const taken: string[] = [];
    let size = 0;
    while (size < MOST_PER_WRITE) {
      let chunk = this.chunks[0];
      if (chunk === undefined) break;
      if (size + chunk.length > MOST_PER_WRITE) {
        const room = MOST_PER_WRITE - size;
        // Never part a surrogate pair between two writes.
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
    if (size === 0) return;
    this.writing = true;
    this.write(taken.join(""), () => {
      this.writing = false;
      if (this.closed) return;
      this.parsed += size;
      this.waiting -= size;
      if (this.waiting === 0) this.wake();
      this.schedule();
    });
  }

  private wake(): void {
    const waiting = this.idle;
    this.idle = [];
    for (const done of waiting) done();
  }
}

const isHighSurrogate = (code: number) => code >= 0xd800 && code <= 0xdbff;
