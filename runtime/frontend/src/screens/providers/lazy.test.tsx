import { render } from "preact";
import { describe, expect, test } from "vitest";
import { testDom } from "../../ui/test-dom";
import { settle } from "./dom-helpers";
import { LazySection } from "./lazy";

describe("a section loaded when first shown", () => {
  const dom = testDom();

  test("says it is loading, then shows the section", async () => {
    let loaded: (section: () => preact.JSX.Element) => void = () => undefined;
    const load = () => new Promise<() => preact.JSX.Element>((done) => (loaded = done));
    render(<LazySection load={load} />, dom.root);
    await settle();
    expect(dom.root.textContent).toBe("Loading…");
    loaded(() => <p>The section</p>);
    await settle();
    expect(dom.root.textContent).toBe("The section");
  });

  test("shows why it could not be loaded", async () => {
    render(<LazySection load={() => Promise.reject(new Error("Failed to fetch dynamically imported module"))} />, dom.root);
    await settle();
    expect(dom.root.querySelector("[role=alert]")?.textContent).toBe("This section could not be loaded: Failed to fetch dynamically imported module");
  });
});
