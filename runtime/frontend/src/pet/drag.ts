// One drag of the pet as the engine moves the window: "drag-start", then
// "drag-move" while the pointer moves, then "drag-end", strictly in that
// order and one request at a time. Moves that come while one is in flight
// fold into a single next move: the engine reads the pointer itself, so only
// the latest matters.

export interface DragRequests {
  start(): Promise<boolean>;
  move(): Promise<unknown>;
  end(): Promise<unknown>;
  /** The engine leaves the drag to the window system (its answer was false). */
  native(): Promise<unknown>;
  failed(method: string, error: unknown): void;
}

export class DragSession {
  private chain: Promise<boolean>;
  private moveQueued = false;
  private ended = false;

  constructor(private readonly requests: DragRequests) {
    this.chain = requests.start().then(
      (moving) => {
        if (!moving) void requests.native().catch((error: unknown) => requests.failed("window:start_dragging", error));
        return moving;
      },
      (error: unknown) => {
        requests.failed("drag-start", error);
        return false;
      },
    );
  }

  move(): void {
    if (this.ended || this.moveQueued) return;
    this.moveQueued = true;
    this.chain = this.chain.then(async (moving) => {
      this.moveQueued = false;
      if (moving) await this.requests.move().catch((error: unknown) => this.requests.failed("drag-move", error));
      return moving;
    });
  }

  /** Ends the drag once every request before it has been answered. */
  end(): Promise<void> {
    if (this.ended) return this.chain.then(() => undefined);
    this.ended = true;
    this.chain = this.chain.then(async (moving) => {
      if (moving) await this.requests.end().catch((error: unknown) => this.requests.failed("drag-end", error));
      return false;
    });
    return this.chain.then(() => undefined);
  }
}
