// Code highlighting with highlight.js core. Languages come in a few groups,
// each a module of its own loaded the first time a closed code block names
// one of its languages, so the page's first script carries none of them.
// Output is classes only (render.css colours them) and is sanitized again.
import type { HLJSApi } from "highlight.js";
import { colourLines, plainPieces } from "./code-lines";
import { requestFrame } from "./frame";
import { sanitizeToString } from "./sanitize";

type Group = "web" | "shell" | "config" | "scripting" | "compiled";

const LOADERS: Record<Group, () => Promise<{ default: HLJSApi }>> = {
  web: () => import("./languages/web"),
  shell: () => import("./languages/shell"),
  config: () => import("./languages/config"),
  scripting: () => import("./languages/scripting"),
  compiled: () => import("./languages/compiled"),
};

// Each group's languages with their usual aliases, so the group to load is
// known before any of it is loaded.
const GROUP_NAMES: Record<Group, string> = {
  web:
    "javascript js jsx mjs cjs typescript ts tsx mts cts xml html xhtml svg rss atom xsd xsl plist vue " +
    "css scss less json jsonc graphql gql markdown md mkdown mkd",
  shell: "bash sh zsh shell console shellsession powershell ps ps1 pwsh dos bat cmd makefile mk mak make " + "dockerfile docker diff patch plaintext text txt",
  config: "yaml yml ini toml nginx nginxconf cmake protobuf proto sql",
  scripting: "python py gyp ipython ruby rb gemspec podspec thor irb php perl pl pm lua r elixir ex exs",
  compiled: "c h cpp cc c++ h++ hpp hh hxx cxx csharp cs c# java jsp kotlin kt kts scala go golang rust rs " + "swift objectivec mm objc obj-c dart haskell hs",
};

const GROUP_OF = new Map<string, Group>();
for (const [group, names] of Object.entries(GROUP_NAMES) as [Group, string][]) {
  for (const name of names.split(" ")) GROUP_OF.set(name, group);
}

/** Code longer than this is shown without colours. */
export const HIGHLIGHT_LIMIT = 100_000;

let core: HLJSApi | null = null;
const loaded = new Set<Group>();
const loading = new Map<Group, Promise<void>>();
// A code's colours, kept as the slices they were made in.
interface Part {
  readonly html: string;
  /** The length of the code the slice colours. */
  readonly length: number;
}
const cache = new Map<string, readonly Part[]>();
const CACHE_SIZE = 64;

export function languageGroup(lang: string): Group | undefined {
  return GROUP_OF.get(lang.toLowerCase());
}

/** The groups loaded so far. */
export function loadedGroups(): ReadonlySet<string> {
  return loaded;
}

function load(group: Group): Promise<void> {
  let promise = loading.get(group);
  if (!promise) {
    promise = LOADERS[group]().then((module) => {
      core = module.default;
      loaded.add(group);
    });
    loading.set(group, promise);
  }
  return promise;
}

function languageOf(code: Element): string {
  for (const name of code.classList) if (name.startsWith("language-")) return name.slice(9);
  return "";
}

function remember(key: string, parts: readonly Part[]): void {
  cache.set(key, parts);
  if (cache.size > CACHE_SIZE) cache.delete(cache.keys().next().value as string);
}

function cached(key: string): readonly Part[] | undefined {
  const hit = cache.get(key);
  if (hit !== undefined) {
    cache.delete(key);
    cache.set(key, hit);
  }
  return hit;
}

/**
 * Code up to this many characters is coloured in one go; longer code is
 * coloured a slice at a time, one slice per task and one written a frame, so
 * no task runs long.
 */
export const HIGHLIGHT_SLICE = 3_000;

// Colours code from where the previous slice ended. A slice ends at a line
// break, and only where the language's state is back at its top (no comment
// or string left open); otherwise it grows until it is.
function colourSlice(api: HLJSApi, lang: string, text: string, from: number): { html: string; end: number } {
  const top = api.getLanguage(lang);
  let want = HIGHLIGHT_SLICE;
  for (;;) {
    const cut = text.indexOf("\n", from + want);
    const end = cut < 0 ? text.length : cut + 1;
    const result = api.highlight(text.slice(from, end), { language: lang, ignoreIllegals: true });
    const settled = (result as unknown as { _top?: unknown })._top === top;
    if (settled || end === text.length) return { html: sanitizeToString(result.value), end };
    want *= 2;
  }
}

const nextTask = (): Promise<void> => new Promise((resolve) => setTimeout(resolve, 0));
// Colours are written in the frame's one flush, with the page's other
// writes: inside it, not after it in a promise's continuation, where they
// would reach the DOM apart from the flush's other writes.
const inFrame = (write: () => void): Promise<void> =>
  new Promise(
    (resolve) =>
      void requestFrame(() => {
        try {
          write();
        } finally {
          resolve();
        }
      }),
  );

// A language's rules are compiled the first time it colours anything: that
// is done on a word, in a task of its own, before the first slice.
const compiled = new Set<string>();

/** Markup already sanitized, as nodes of the code element's document. */
function nodesOf(code: HTMLElement, html: string): DocumentFragment {
  const holder = code.ownerDocument.createElement("template");
  holder.innerHTML = html;
  return holder.content;
}

// Colours are made a slice per task and written a slice per frame: each
// slice's coloured lines take the place of as much of the plain code, in a
// block of their own, so no frame lays out more than a slice's new elements
// and the plain lines they replace.
async function colour(api: HLJSApi, code: HTMLElement, lang: string, text: string): Promise<void> {
  const key = lang + "\u0000" + text;
  const known = cached(key);
  const live = () => code.dataset.hl === "pending" && code.isConnected;
  if (!known && !compiled.has(lang)) {
    api.highlight("x", { language: lang, ignoreIllegals: true });
    compiled.add(lang);
    await nextTask();
    if (!live()) return;
  }
  const parts: Part[] = [];
  const coloured = new Set<Node>();
  for (let from = 0; from < text.length;) {
    let part = known?.[parts.length];
    if (!part) {
      if (parts.length > 0) {
        await nextTask();
        if (!live()) return;
      }
      const slice = colourSlice(api, lang, text, from);
      part = { html: slice.html, length: slice.end - from };
    }
    parts.push(part);
    const slice = part;
    const at = from;
    await inFrame(() => {
      if (!live()) return;
      let pieces = plainPieces(code, coloured, text.slice(at));
      if (!pieces) {
        // Something else changed the code meanwhile (a find marked text in
        // it): the colours so far, then the rest as plain text again.
        const rest = code.ownerDocument.createTextNode(text.slice(at));
        code.replaceChildren(...coloured, rest);
        pieces = [rest];
      }
      coloured.add(colourLines(code, pieces, slice.length, nodesOf(code, slice.html)));
      code.classList.add("hljs");
      if (at + slice.length >= text.length) code.dataset.hl = "done";
    });
    if (!live() && code.dataset.hl !== "done") return;
    from += part.length;
  }
  if (!known) remember(key, parts);
  if (code.dataset.hl === "pending") {
    // Empty code: nothing to colour.
    code.classList.add("hljs");
    code.dataset.hl = "done";
  }
}

// Colours a pending code element whose language is loaded, over as many
// tasks as its length takes; the colours show in the next frame.
function apply(code: HTMLElement, lang: string): Promise<void> | null {
  if (code.dataset.hl !== "pending" || !code.isConnected) return null;
  const text = code.textContent ?? "";
  if (!core || !core.getLanguage(lang) || text.length > HIGHLIGHT_LIMIT) {
    code.dataset.hl = "plain";
    return null;
  }
  return colour(core, code, lang, text);
}

/**
 * Highlights one code element marked data-hl="pending": at once when its
 * language is loaded, else once it is (the promise settles then). Unknown
 * languages stay plain.
 */
export function highlightCode(code: HTMLElement): Promise<void> | null {
  const lang = languageOf(code);
  const group = languageGroup(lang);
  if (!group) {
    code.dataset.hl = "plain";
    return null;
  }
  if (loaded.has(group)) return apply(code, lang);
  return load(group).then(
    () => apply(code, lang) ?? undefined,
    () => {
      code.dataset.hl = "plain";
    },
  );
}

/** Highlights every pending code block inside an element. */
export function highlightWithin(root: ParentNode): Promise<void> {
  const waits: Promise<void>[] = [];
  for (const code of root.querySelectorAll<HTMLElement>('code[data-hl="pending"]')) {
    const wait = highlightCode(code);
    if (wait) waits.push(wait);
  }
  return Promise.all(waits).then(() => undefined);
}
