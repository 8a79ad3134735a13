// What the open browser's page gives: its text, its elements to act on, its
// console, a capture into the chat, and quitting the browser.
import type { ComponentChildren } from "preact";
import { takeAnswer } from "../../state/answer";
import * as api from "./api";
import { ElementActions, PageScroll } from "./ElementActions";

export type Output = { kind: "text" | "elements"; page: api.PageText } | { kind: "console"; entries: api.ConsoleEntry[] } | null;

type Run<T> = (run: () => Promise<T>) => Promise<unknown>;

export function PageTools(props: {
  chatId: string;
  state: api.BrowserState;
  reads: { busy: boolean; run: Run<void> };
  step: { busy: boolean; run: Run<api.BrowserState> };
  output: Output;
  setOutput: (output: Output) => void;
  captured: string;
  setCaptured: (text: string) => void;
}) {
  const { chatId, state, reads, step, setOutput, setCaptured } = props;
  return (
    <>
      <div class="browser-tools">
        <Tool busy={reads.busy} onRun={() => void reads.run(async () => setOutput({ kind: "text", page: await api.browserText(chatId) }))}>
          Page text
        </Tool>
        <Tool busy={reads.busy} onRun={() => void reads.run(async () => setOutput({ kind: "elements", page: await api.browserSnapshot(chatId) }))}>
          Elements
        </Tool>
        <Tool busy={reads.busy} onRun={() => void reads.run(async () => setOutput({ kind: "console", entries: (await api.browserConsole(chatId)).entries }))}>
          Console{state.consoleCount ? ` (${state.consoleCount})` : ""}
        </Tool>
        <Tool
          busy={reads.busy}
          onRun={() =>
            void reads.run(async () => {
              setCaptured("");
              takeAnswer(await api.browserScreenshot(chatId));
              setCaptured("Added a capture of the page to the chat.");
            })
          }
        >
          Capture to chat
        </Tool>
        <Tool
          busy={step.busy}
          onRun={() =>
            void step.run(async () => {
              await api.browserClose(chatId);
              setOutput(null);
              return api.browserState(chatId);
            })
          }
        >
          Quit browser
        </Tool>
      </div>
      {props.captured && (
        <p class="muted" role="status">
          {props.captured}
        </p>
      )}
      <PageOutput
        output={props.output}
        chatId={chatId}
        onSpent={() => reads.run(async () => setOutput({ kind: "elements", page: await api.browserSnapshot(chatId) }))}
      />
    </>
  );
}

function Tool(props: { busy: boolean; onRun: () => void; children: ComponentChildren }) {
  return (
    <button type="button" class="quiet" disabled={props.busy} onClick={props.onRun}>
      {props.children}
    </button>
  );
}

function PageOutput(props: { output: Output; chatId: string; onSpent: () => Promise<unknown> }) {
  const { output } = props;
  if (!output) return null;
  if (output.kind === "console") {
    return (
      <section class="side-section" aria-label="Console">
        <h3>Console</h3>
        {output.entries.length === 0 ? (
          <p class="muted">Nothing in the console.</p>
        ) : (
          <ul class="browser-console">
            {output.entries.map((entry, at) => (
              <li key={at}>
                <span class={`browser-level browser-level-${entry.level}`}>{entry.level}</span> {entry.message}
                {entry.source && (
                  <span class="muted">
                    {" "}
                    {entry.source}
                    {entry.line != null ? `:${entry.line}` : ""}
                  </span>
                )}
              </li>
            ))}
          </ul>
        )}
      </section>
    );
  }
  const { page } = output;
  if (output.kind === "elements") {
    return (
      <section class="side-section" aria-label="Elements">
        <h3>{page.title || page.url}</h3>
        <PageScroll chatId={props.chatId} snapshotId={page.snapshotId} onDone={props.onSpent} />
        {page.elements.length === 0 ? (
          <p class="muted">No elements to act on.</p>
        ) : (
          <ul class="browser-elements" aria-label="Elements on the page">
            {page.elements.map((element) => (
              <li key={element.ref}>
                <span class="side-code">{element.ref}</span> <span class="muted">{element.role}</span> {element.name || element.value}
                {element.disabled ? <span class="muted"> (disabled)</span> : null}
                <ElementActions chatId={props.chatId} snapshotId={page.snapshotId} element={element} onDone={props.onSpent} />
              </li>
            ))}
          </ul>
        )}
        <p class="muted">{page.limitations}</p>
      </section>
    );
  }
  return (
    <section class="side-section" aria-label="Page text">
      <h3>{page.title || page.url}</h3>
      <pre class="side-output" tabIndex={0} aria-label="The page's text">
        {page.text}
        {page.textClipped ? "\n…" : ""}
      </pre>
    </section>
  );
}
