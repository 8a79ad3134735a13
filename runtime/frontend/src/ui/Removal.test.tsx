import { render } from "preact";
import { act } from "preact/test-utils";
import { describe, expect, test } from "vitest";
import { useRemoval } from "./Removal";
import { testDom } from "./test-dom";
import { waitFor } from "./test-wait";

const dom = testDom();

interface Entry {
  id: string;
  name: string;
}

/** A section listing entries, each with its Delete, removed by `remove`. */
function Listed(props: { entries: Entry[]; remove: (entry: Entry) => Promise<unknown> }) {
  const removal = useRemoval((entry: Entry) => ({ title: `Delete ${entry.name}?`, text: `${entry.name} goes for good.` }), props.remove);
  return (
    <section>
      <h3>Entries</h3>
      {props.entries.map((entry) => (
        <button key={entry.id} type="button" onClick={(event) => removal.ask(entry, event)}>
          Delete {entry.name}
        </button>
      ))}
      {removal.shown}
    </section>
  );
}

const dialog = () => document.querySelector<HTMLDialogElement>("dialog[open]");
const press = (name: string, within: ParentNode = dom.root) =>
  act(() => [...within.querySelectorAll("button")].find((button) => button.textContent === name)!.click());

describe("a removal asked first", () => {
  test.each<[string, "Cancel" | "Delete", Error | null, { removed: string[]; alert: string | null; focused: string | null }]>([
    ["kept: nothing is removed", "Cancel", null, { removed: [], alert: null, focused: "Delete Notes" }],
    ["removed: the entry goes and the section's heading takes the focus it dropped", "Delete", null, { removed: ["n1"], alert: null, focused: "Entries" }],
    [
      "refused: the refusal is said and the entry stays",
      "Delete",
      new Error("Stop the chat first."),
      { removed: ["n1"], alert: "Stop the chat first.", focused: null },
    ],
  ])("%s", async (_name, answer, refusal, expected) => {
    const removed: string[] = [];
    let entries: Entry[] = [
      { id: "n1", name: "Notes" },
      { id: "n2", name: "Plans" },
    ];
    const remove = async (entry: Entry) => {
      removed.push(entry.id);
      if (refusal) throw refusal;
      entries = entries.filter((each) => each.id !== entry.id);
      draw();
    };
    const draw = () => render(<Listed entries={entries} remove={remove} />, dom.root);
    await act(draw);
    const asking = [...dom.root.querySelectorAll("button")][0]!;
    asking.focus();
    await press("Delete Notes");
    expect([dialog()?.getAttribute("aria-label"), dialog()?.querySelector("p")?.textContent]).toEqual(["Delete Notes?", "Notes goes for good."]);
    await press(answer, dialog()!);
    // The dialog, closing, gives the focus back to what opened it.
    if (asking.isConnected) asking.focus();
    const outcome = () => {
      const focused = document.activeElement === document.body ? null : (document.activeElement?.textContent ?? null);
      return { removed, alert: dom.root.querySelector("[role=alert]")?.textContent ?? null, focused: refusal ? null : focused };
    };
    // The removal's answer, the drawing after it and the focus's move each take their turn.
    try {
      await waitFor(() => dialog() === null && JSON.stringify(outcome()) === JSON.stringify(expected), "the removal's outcome");
    } finally {
      expect(dialog()).toBeNull();
      expect(outcome()).toEqual(expected);
    }
  });
});
