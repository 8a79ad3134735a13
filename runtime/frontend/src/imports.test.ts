// The rules of the modules' imports, read from the sources themselves.
import { describe, expect, it } from "vitest";

const sources = import.meta.glob(["./**/*.ts", "./**/*.tsx", "!./**/*.d.ts"], { query: "?raw", import: "default", eager: true }) as Record<string, string>;

interface Import {
  from: string;
  /** The module imported, as a key of `sources`, or the specifier as written when it is not one of them. */
  to: string;
  names: string[];
}

const IMPORT = /^\s*(?:import|export)\s+(?:type\s+)?(?:([\w*\s{},$]*?)\s+from\s+)?["']([^"']+)["']/gm;

function resolve(from: string, specifier: string): string {
  if (!specifier.startsWith(".")) return specifier;
  const parts = from.split("/").slice(0, -1);
  for (const part of specifier.split("/")) {
    if (part === "..") parts.pop();
    else if (part !== ".") parts.push(part);
  }
  const base = parts.join("/");
  for (const candidate of [base, `${base}.ts`, `${base}.tsx`, `${base}/index.ts`]) if (candidate in sources) return candidate;
  return base;
}

function importsOf(from: string): Import[] {
  const found: Import[] = [];
  for (const match of sources[from]!.matchAll(IMPORT)) {
    const names = (match[1] ?? "")
      .replace(/[{}]/g, " ")
      .split(/[\s,]+/)
      .filter((name) => name && name !== "type" && name !== "as");
    found.push({ from, to: resolve(from, match[2]!), names });
  }
  return found;
}

const all = Object.keys(sources).flatMap(importsOf);

describe("the modules' imports", () => {
  it("reach the store's inner doors from within src/state only", () => {
    // An answer comes in through takeAnswer or operate, which raise the notices a view carries.
    const inner = new Set(["takeView", "replaceView", "patchView"]);
    const crossing = all
      .filter((each) => each.to.startsWith("./state/") && !each.from.startsWith("./state/"))
      .flatMap((each) => each.names.filter((name) => inner.has(name)).map((name) => `${each.from} imports ${name}`));
    expect(crossing).toEqual([]);
  });
});
