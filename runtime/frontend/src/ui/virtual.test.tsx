import { render } from "preact";
import { act } from "preact/test-utils";
import { describe, expect, it } from "vitest";
import { testDom } from "./test-dom";
import { useVirtualList } from "./virtual";

const dom = testDom();

// A list of `count` rows 40 px tall that counts its renders and hands its
// virtualizer out.
function harness(count: number) {
  const seen = { renders: 0, list: null as ReturnType<typeof useVirtualList> | null };
  let scroller: HTMLDivElement | null = null;
  function List() {
    seen.renders += 1;
    const list = useVirtualList({ count, getScrollElement: () => scroller, estimateSize: () => 40, getItemKey: (index) => `row-${index}` });
    seen.list = list;
    return (
      <div ref={(element) => void (scroller = element)}>
        <div class="rows" style={{ height: `${list.getTotalSize()}px` }}>
          {list.getVirtualItems().map((item) => (
            <div key={item.key} class="row" data-start={item.start}>
              {item.index}
            </div>
          ))}
        </div>
      </div>
    );
  }
  return { seen, List };
}

describe("a virtual list in a component", () => {
  it("draws again when its height or a row's place changes, and not for a change that leaves both as they were", async () => {
    const { seen, List } = harness(5);
    await act(() => render(<List />, dom.root));
    const list = seen.list!;
    const rows = () => [...dom.root.querySelectorAll<HTMLElement>(".row")].map((row) => Number(row.dataset.start));
    expect(rows()).toEqual([0, 40, 80, 120, 160]);
    const settled = seen.renders;

    // The scroll settling, or a notice of a change that moved nothing.
    await act(() => list.options.onChange?.(list, false));
    await act(() => list.resizeItem(4, 40));
    expect(seen.renders).toBe(settled);

    // A row grows: the rows below it and the list's height move.
    await act(() => list.resizeItem(1, 100));
    expect(seen.renders).toBe(settled + 1);
    expect(rows()).toEqual([0, 40, 140, 180, 220]);
    expect(dom.root.querySelector<HTMLElement>(".rows")!.style.height).toBe("260px");

    // The last row grows: only the height moves, and it is drawn.
    await act(() => list.resizeItem(4, 90));
    expect(seen.renders).toBe(settled + 2);
    expect(dom.root.querySelector<HTMLElement>(".rows")!.style.height).toBe("310px");
  });
});
