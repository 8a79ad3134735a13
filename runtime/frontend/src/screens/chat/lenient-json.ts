// JSON that may be cut short. The engine keeps a tool call's arguments and
// result as JSON text cut to a few thousand characters, and a stored result
// comes in pages: what has arrived is read as far as it goes, each open
// string, array and object closed where the text stops.

export interface Lenient {
  value: unknown;
  /** False when the text stopped before the value ended. */
  complete: boolean;
}

const ESCAPES: Record<string, string> = { '"': '"', "\\": "\\", "/": "/", b: "\b", f: "\f", n: "\n", r: "\r", t: "\t" };
const WORDS: [string, unknown][] = [
  ["true", true],
  ["false", false],
  ["null", null],
];

// Each read returns what it has; `cut` is set once the text ends inside a
// value, and every reader above it then returns at once with what it holds.
class Reader {
  at = 0;
  cut = false;
  constructor(private readonly text: string) {}

  private space(): void {
    while (this.at < this.text.length && " \t\r\n".includes(this.text[this.at]!)) this.at++;
  }

  private stop(): undefined {
    this.cut = true;
    return undefined;
  }

  value(): unknown {
    this.space();
    if (this.at >= this.text.length) return this.stop();
    const ch = this.text[this.at]!;
    if (ch === "{") return this.object();
    if (ch === "[") return this.array();
    if (ch === '"') return this.string();
    if (ch === "-" || (ch >= "0" && ch <= "9")) return this.number();
    for (const [word, meaning] of WORDS) {
      const rest = this.text.slice(this.at, this.at + word.length);
      if (rest === word) {
        this.at += word.length;
        return meaning;
      }
      if (word.startsWith(rest) && this.at + rest.length === this.text.length) return this.stop();
    }
    throw new SyntaxError(`unexpected ${ch}`);
  }

  private string(): string {
    const text = this.text;
    let held = "";
    this.at++;
    for (;;) {
      const quote = text.indexOf('"', this.at);
      const slash = text.indexOf("\\", this.at);
      const next = quote < 0 ? slash : slash < 0 ? quote : Math.min(quote, slash);
      if (next < 0) {
        held += text.slice(this.at);
        this.at = text.length;
        this.stop();
        return held;
      }
      held += text.slice(this.at, next);
      this.at = next + 1;
      if (next === quote) return held;
      const kind = text[this.at];
      if (kind === undefined) {
        this.stop();
        return held;
      }
      if (kind === "u") {
        const hex = text.slice(this.at + 1, this.at + 5);
        if (hex.length < 4 && this.at + 1 + hex.length === text.length) {
          this.stop();
          return held;
        }
        if (!/^[0-9a-fA-F]{4}$/.test(hex)) throw new SyntaxError("bad escape");
        held += String.fromCharCode(Number.parseInt(hex, 16));
        this.at += 5;
      } else if (ESCAPES[kind] !== undefined) {
        held += ESCAPES[kind];
        this.at++;
      } else {
        throw new SyntaxError("bad escape");
      }
    }
  }

  private number(): number | undefined {
    const match = /^-?\d*(?:\.\d*)?(?:[eE][+-]?\d*)?/.exec(this.text.slice(this.at))!;
    this.at += match[0].length;
    const value = Number(match[0]);
    if (this.at >= this.text.length) {
      this.cut = true;
      return Number.isFinite(value) ? value : undefined;
    }
    if (!Number.isFinite(value) || match[0] === "") throw new SyntaxError("bad number");
    return value;
  }

  private array(): unknown[] {
    const list: unknown[] = [];
    this.at++;
    this.space();
    if (this.text[this.at] === "]") {
      this.at++;
      return list;
    }
    for (;;) {
      const item = this.value();
      if (item !== undefined) list.push(item);
      if (this.cut) return list;
      this.space();
      const ch = this.text[this.at++];
      if (ch === undefined) return this.stop() ?? list;
      if (ch === "]") return list;
      if (ch !== ",") throw new SyntaxError("expected , or ]");
    }
  }

  private object(): Record<string, unknown> {
    const object: Record<string, unknown> = {};
    this.at++;
    this.space();
    if (this.text[this.at] === "}") {
      this.at++;
      return object;
    }
    for (;;) {
      this.space();
      if (this.at >= this.text.length) return this.stop() ?? object;
      if (this.text[this.at] !== '"') throw new SyntaxError("expected a name");
      const key = this.string();
      if (this.cut) return object;
      this.space();
      if (this.at >= this.text.length) return this.stop() ?? object;
      if (this.text[this.at++] !== ":") throw new SyntaxError("expected :");
      const value = this.value();
      if (value !== undefined) object[key] = value;
      if (this.cut) return object;
      this.space();
      const ch = this.text[this.at++];
      if (ch === undefined) return this.stop() ?? object;
      if (ch === "}") return object;
      if (ch !== ",") throw new SyntaxError("expected , or }");
    }
  }

  rest(): string {
    return this.text.slice(this.at).trim();
  }
}

/**
 * The value of JSON text that may stop anywhere: a cut string keeps what it
 * held, a cut array or object what it held whole or in part. Null when the
 * text is not JSON (wrong before it stops, or more after the value).
 */
export function readLenient(text: string): Lenient | null {
  const reader = new Reader(text);
  try {
    const value = reader.value();
    if (value === undefined) return null;
    if (!reader.cut && reader.rest() !== "") return null;
    return { value, complete: !reader.cut };
  } catch {
    return null;
  }
}
