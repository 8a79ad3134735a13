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

const DYNAMIC = /\bimport\(\s*["']([^"']+)["']\s*\)/g;

/** The modules each one loads when asked (a dynamic import), whose types it sees all the same. */
const loads = Object.keys(sources).flatMap((from) => [...sources[from]!.matchAll(DYNAMIC)].map((match) => ({ from, to: resolve(from, match[1]!) })));

describe("the modules' imports", () => {
  it("reach the store's inner doors from within src/state only", () => {
    // An answer comes in through takeAnswer or operate, which raise the notices a view carries.
    const inner = new Set(["takeView", "replaceView", "patchView"]);
    const doors = new Set(["./state/answer.ts", "./state/workspace.ts"]);
    const crossing = all
      .filter((each) => each.to.startsWith("./state/") && !each.from.startsWith("./state/"))
      // A module taken whole would reach them by its members.
      .flatMap((each) => each.names.filter((name) => inner.has(name) || (name === "*" && doors.has(each.to))).map((name) => `${each.from} imports ${name}`));
    expect(crossing).toEqual([]);
  });

  // A screen may still load another's code when it opens (a panel, a settings
  // section, a dialog: a dynamic import), which binds nothing at load.
  it("join no screen to another: what two screens share lives in src/ui or src/state", () => {
    const screen = (path: string) => /^\.\/screens\/([^/]+)\//.exec(path)?.[1];
    const crossing = all
      .filter((each) => screen(each.to) && screen(each.from) && screen(each.to) !== screen(each.from))
      .map((each) => `${each.from} imports ${each.to}`);
    expect(crossing).toEqual([]);
  });

  it("name each screen's calls module api.ts", () => {
    expect(Object.keys(sources).filter((path) => /^\.\/screens\/[^/]+\/calls\.tsx?$/.test(path))).toEqual([]);
  });

  // The screens hand the shared pieces what is theirs (a panel's row, a
  // settings section): no shared piece names a screen, even to load it.
  it("bring no screen into the shared pieces, nor load one from them", () => {
    const crossing = [...all, ...loads]
      .filter((each) => /^\.\/(ui|state|render|api)\//.test(each.from) && each.to.startsWith("./screens/"))
      .map((each) => `${each.from} imports ${each.to}`);
    expect(crossing).toEqual([]);
  });

  // The main window's own modules sit above the stores: what the stores
  // need of the page's start lives beside them.
  it("bring nothing of src/main into the stores, the shared pieces or the calls", () => {
    const crossing = [...all, ...loads]
      .filter((each) => /^\.\/(ui|state|render|api)\//.test(each.from) && each.to.startsWith("./main/"))
      .map((each) => `${each.from} imports ${each.to}`);
    expect(crossing).toEqual([]);
  });

  it("close no circle, types and what is loaded when asked included", () => {
    const next = new Map<string, string[]>();
    for (const each of [...all, ...loads]) if (each.to in sources) next.set(each.from, [...(next.get(each.from) ?? []), each.to]);
    const circles: string[] = [];
    const done = new Set<string>();
    const path: string[] = [];
    const walk = (module: string) => {
      const at = path.indexOf(module);
      if (at >= 0) {
        circles.push([...path.slice(at), module].join(" → "));
        return;
      }
      if (done.has(module)) return;
      path.push(module);
      for (const to of next.get(module) ?? []) walk(to);
      path.pop();
      done.add(module);
    };
    for (const module of Object.keys(sources)) walk(module);
    expect(circles).toEqual([]);
  });
});
