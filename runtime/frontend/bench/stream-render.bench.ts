// Streams a 20,000-character answer with a 500-line code block in 5,000
// deltas and reports the renderer's time per delta: the block model alone
// (lexing and rendering the tail) and the whole DOM view (plus sanitizing and
// writing the tail). Beside them, the cost of rendering the whole text again
// on every delta, which is what keeping finished blocks avoids.
//
//   npm run bench:render
import { marked } from "marked";
import { afterAll, bench, describe } from "vitest";
import { longAnswer } from "../src/render/fixtures";
import { highlightWithin } from "../src/render/highlight";
import { BlockModel, markdownToSafeHtml } from "../src/render/markdown";
import { MarkdownView } from "../src/render/stream";

const CHARS = 20_000;
const CODE_LINES = 500;
const DELTAS = 5_000;

const text = longAnswer(CHARS, CODE_LINES);
const deltas: string[] = [];
const size = Math.ceil(text.length / DELTAS);
for (let at = 0; at < text.length; at += size) deltas.push(text.slice(at, at + size));

// Vitest may run a bench more than once; the last (warmest) run is reported.
const reports = new Map<string, string>();

function summary(name: string, times: number[]): string {
  const sorted = [...times].sort((a, b) => a - b);
  const at = (q: number) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))]!;
  const total = times.reduce((sum, t) => sum + t, 0);
  const f = (ms: number) => ms.toFixed(3).padStart(8);
  return (
    `${name.padEnd(34)} per delta: mean ${f(total / times.length)} ms  p50 ${f(at(0.5))}  ` +
    `p95 ${f(at(0.95))}  p99 ${f(at(0.99))}  max ${f(sorted[sorted.length - 1]!)}   total ${total.toFixed(0)} ms`
  );
}

function run(name: string, step: (sofar: string, last: boolean) => void): void {
  const times: number[] = [];
  let sofar = "";
  deltas.forEach((delta, index) => {
    sofar += delta;
    const start = performance.now();
    step(sofar, index === deltas.length - 1);
    times.push(performance.now() - start);
  });
  reports.set(name, summary(name, times));
}

describe(`streaming ${text.length} characters (${CODE_LINES}-line code block) in ${deltas.length} deltas`, () => {
  bench(
    "block model: lex and render the tail",
    () => {
      const model = new BlockModel();
      run("block model (lex + render tail)", (sofar, last) => model.update(sofar, last));
    },
    { iterations: 1, warmupIterations: 0, time: 0 },
  );

  bench(
    "DOM view: model, sanitize, write the tail",
    () => {
      const root = document.createElement("div");
      document.body.append(root);
      const view = new MarkdownView(root);
      run("DOM view (+ sanitize + DOM write)", (sofar, last) => view.render(sofar, last));
      root.remove();
    },
    { iterations: 1, warmupIterations: 0, time: 0 },
  );

  bench(
    "baseline: the whole text parsed again on every delta",
    () => {
      run("baseline (marked.parse of all)", (sofar) => void marked.parse(sofar));
    },
    { iterations: 1, warmupIterations: 0, time: 0 },
  );

  bench(
    "highlighting the closed code block once",
    async () => {
      const warm = document.createElement("div");
      warm.innerHTML = markdownToSafeHtml(text);
      await highlightWithin(warm); // loads the language group
      const other = document.createElement("div");
      // Other code than the warm-up's, so no cached colours are used.
      other.innerHTML = markdownToSafeHtml(text.replace("let total = 0;", "let total = 1;"));
      document.body.append(other);
      const lines = other.querySelector("code.language-ts")!.textContent!.split("\n").length;
      // Colouring runs a slice per task: a ticker between the tasks measures
      // the longest one (the longest gap between its ticks).
      let longest = 0;
      let running = true;
      let last = performance.now();
      const tick = () => {
        const now = performance.now();
        longest = Math.max(longest, now - last);
        last = now;
        if (running) setTimeout(tick, 0);
      };
      const start = performance.now();
      last = start;
      const done = highlightWithin(other);
      tick();
      await done;
      running = false;
      const took = performance.now() - start;
      reports.set(
        "highlight",
        `highlight of the ${lines}-line block (language loaded): ${took.toFixed(1)} ms in all, once; ` + `longest task ${longest.toFixed(1)} ms`,
      );
      other.remove();
    },
    { iterations: 1, warmupIterations: 0, time: 0 },
  );
});

afterAll(() => {
  console.log("\n" + [...reports.values()].join("\n") + "\n");
});
