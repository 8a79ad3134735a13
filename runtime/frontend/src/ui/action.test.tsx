import { render } from "preact";
import { act } from "preact/test-utils";
import { describe, expect, it } from "vitest";
import { useAction } from "./action";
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
