import { render } from "preact";
import { useState } from "preact/hooks";
import { act } from "preact/test-utils";
import { describe, expect, it } from "vitest";
import { useAction, useApplied, useGroupSend, useLoader } from "./action";
import { testDom } from "./test-dom";

const dom = testDom();

/** A button whose action waits on a promise the test ends. */
function Harness(props: { overlap?: boolean; started: string[]; ends: (() => void)[] }) {
  const save = useAction(
    (name: string) =>
      new Promise<void>((done) => {
        props.started.push(name);
        props.ends.push(done);
      }),
    { overlap: props.overlap },
  );
  return (
    <button type="button" disabled={save.busy} onClick={() => void save.run(`run ${props.started.length + 1}`)}>
      Save
    </button>
  );
}

describe("an action a control starts", () => {
  it.each([
    { overlap: false, runs: ["run 1"] },
    { overlap: true, runs: ["run 1", "run 2"] },
  ])("clicked twice before the busy button is drawn runs $runs.length time(s) (overlap: $overlap)", async ({ overlap, runs }) => {
    const started: string[] = [];
    const ends: (() => void)[] = [];
    await act(() => render(<Harness overlap={overlap} started={started} ends={ends} />, dom.root));
    const button = dom.root.querySelector("button")!;
    // Both clicks land in one task: the render that disables the button has not run.
    button.click();
    button.click();
    expect(started).toEqual(runs);
    await act(async () => {
      for (const end of ends) end();
    });
    expect(button.disabled).toBe(false);
    // Once the run is over, the next click runs again.
    button.click();
    expect(started).toHaveLength(runs.length + 1);
  });
});

/** A list read twice; each read's answer or refusal is given by the test. */
function Reader(props: { reads: { answer: (value: string) => void; refuse: (why: string) => void }[] }) {
  const [shown, setShown] = useState("none");
  const load = useLoader(
    () =>
      new Promise<string>((answer, refuse) => {
        props.reads.push({ answer, refuse: (why) => refuse(new Error(why)) });
      }),
    setShown,
  );
  return (
    <>
      <button type="button" onClick={() => void load.run()}>
        Read
      </button>
      <output>{shown}</output>
      <p class="error">{load.error}</p>
    </>
  );
}

/** Ends a read and lets its promise chain run out before the render is read. */
async function settle(end: () => void) {
  await act(async () => {
    end();
    await new Promise((done) => setTimeout(done, 0));
  });
}

describe("a read started again", () => {
  it.each([
    { older: "answer", shown: "newer", error: "" },
    { older: "refuse", shown: "newer", error: "" },
  ])("keeps the newer read when the older one ends last with an $older", async ({ older, shown, error }) => {
    const reads: { answer: (value: string) => void; refuse: (why: string) => void }[] = [];
    await act(() => render(<Reader reads={reads} />, dom.root));
    const button = dom.root.querySelector("button")!;
    button.click();
    button.click();
    expect(reads).toHaveLength(2);
    await settle(() => reads[1]!.answer("newer"));
    await settle(() => (older === "answer" ? reads[0]!.answer("older") : reads[0]!.refuse("gone")));
    expect(dom.root.querySelector("output")!.textContent).toBe(shown);
    expect(dom.root.querySelector(".error")!.textContent).toBe(error);
  });

  it("shows the newest read's refusal", async () => {
    const reads: { answer: (value: string) => void; refuse: (why: string) => void }[] = [];
    await act(() => render(<Reader reads={reads} />, dom.root));
    dom.root.querySelector("button")!.click();
    await settle(() => reads[0]!.refuse("Not found."));
    expect(dom.root.querySelector(".error")!.textContent).toBe("Not found.");
  });
});

/** A box that applies as soon as it changes, through calls the test ends. */
function Box(props: { applied: boolean[]; ends: (() => void)[] }) {
  const [stored, setStored] = useState(false);
  const setting = useApplied(
    stored,
    (value: boolean) =>
      new Promise<void>((done) => {
        props.applied.push(value);
        props.ends.push(() => {
          setStored(value);
          done();
        });
      }),
  );
  return <input type="checkbox" checked={setting.shown} onChange={(event) => setting.set(event.currentTarget.checked)} />;
}

describe("a setting applied as it changes", () => {
  it("changed again while its call runs, applies the last change once the call ends, and shows it meanwhile", async () => {
    const applied: boolean[] = [];
    const ends: (() => void)[] = [];
    await act(() => render(<Box applied={applied} ends={ends} />, dom.root));
    const box = dom.root.querySelector("input")!;
    // On, then off again before the engine has answered the first.
    await act(() => box.click());
    await act(() => box.click());
    expect([applied, box.checked]).toEqual([[true], false]);
    await act(async () => ends.shift()!());
    expect([applied, box.checked]).toEqual([[true, false], false]);
    await act(async () => ends.shift()!());
    expect([applied, box.checked, ends.length]).toEqual([[true, false], false, 0]);
  });
});

/** Two boxes of one operation: each sends the whole group, through calls the test ends. */
function Pair(props: { sent: Record<string, boolean>[]; ends: (() => void)[] }) {
  const stored = { a: false, b: false };
  const send = useGroupSend(
    stored,
    (whole) =>
      new Promise<void>((done) => {
        props.sent.push(whole);
        props.ends.push(done);
      }),
  );
  const a = useApplied(stored.a, (on: boolean) => send({ a: on }));
  const b = useApplied(stored.b, (on: boolean) => send({ b: on }));
  return (
    <>
      <input type="checkbox" checked={a.shown} onChange={(event) => a.set(event.currentTarget.checked)} />
      <input type="checkbox" checked={b.shown} onChange={(event) => b.set(event.currentTarget.checked)} />
    </>
  );
}

describe("the boxes of one operation", () => {
  it("changed one after the other before the engine answers, send the first's new value with the second", async () => {
    const sent: Record<string, boolean>[] = [];
    const ends: (() => void)[] = [];
    await act(() => render(<Pair sent={sent} ends={ends} />, dom.root));
    const [a, b] = [...dom.root.querySelectorAll("input")];
    await act(() => a!.click());
    await act(() => b!.click());
    expect(sent).toEqual([
      { a: true, b: false },
      { a: true, b: true },
    ]);
    await act(async () => ends.splice(0).forEach((end) => end()));
  });
});
