import { render } from "preact";
import { act } from "preact/test-utils";
import { describe, expect, test } from "vitest";
import { lazyScreen, loadable, LoadingState, useLoadable, type Loadable } from "./lazy";
import { testDom } from "./test-dom";

const dom = testDom();

/** A load the test answers: each call waits for `answer` or `fail`. */
function heldLoad<T>() {
  const asked: { resolve: (value: T) => void; reject: (error: Error) => void }[] = [];
  const load = () => new Promise<T>((resolve, reject) => asked.push({ resolve, reject }));
  return { load, asked };
}

const flush = () => act(() => new Promise((done) => setTimeout(done, 0)));

/** Waits, a second at most, for what the page shows. */
async function shows(wanted: string): Promise<void> {
  const deadline = Date.now() + 1000;
  while (dom.root.textContent !== wanted && Date.now() < deadline) await act(() => new Promise((done) => setTimeout(done, 10)));
  expect(dom.root.textContent).toBe(wanted);
}
const text = () => dom.root.textContent;
const buttons = () => [...dom.root.querySelectorAll("button")].map((button) => button.textContent);

function Shown(props: { code: Loadable<() => preact.JSX.Element> }) {
  const loading = useLoadable(props.code);
  const Loaded = loading.value;
  return Loaded ? <Loaded /> : <LoadingState loading={loading} />;
}

describe("code that loads when first shown", () => {
  test("a failed load says why and offers Try again, which loads it", async () => {
    const { load, asked } = heldLoad<() => preact.JSX.Element>();
    const code = loadable(load);
    await act(() => render(<Shown code={code} />, dom.root));
    expect(text()).toBe("Loading…");
    await act(() => asked[0]!.reject(new Error("Failed to fetch dynamically imported module")));
    await flush();
    expect([dom.root.querySelector("[role=alert]")?.textContent, buttons()]).toEqual(["Failed to fetch dynamically imported module", ["Try again"]]);
    await act(() => dom.root.querySelector("button")!.click());
    expect(asked).toHaveLength(2);
    expect(text()).toBe("Loading…");
    await act(() => asked[1]!.resolve(() => <p>The panel</p>));
    await flush();
    expect(text()).toBe("The panel");
  });

  test("two places that show one code load it once, and a place shown later draws it at once", async () => {
    const { load, asked } = heldLoad<() => preact.JSX.Element>();
    const code = loadable(load);
    await act(() =>
      render(
        <>
          <Shown code={code} />
          <Shown code={code} />
        </>,
        dom.root,
      ),
    );
    await act(() => asked[0]!.resolve(() => <p>Drawn</p>));
    await flush();
    expect([asked.length, text()]).toEqual([1, "DrawnDrawn"]);
    await act(() => render(<Shown code={code} />, dom.root));
    expect([asked.length, text()]).toEqual([1, "Drawn"]);
  });

  test("a place drawn while another asked for the code draws it once it loads, even before its own effect ran", async () => {
    const { load, asked } = heldLoad<() => preact.JSX.Element>();
    const code = loadable(load);
    const started = code.load();
    // Drawn before the code comes; the code comes before this place looks for it.
    render(<Shown code={code} />, dom.root);
    asked[0]!.resolve(() => <p>Came first</p>);
    await started;
    await shows("Came first");
    expect(asked).toHaveLength(1);
  });

  test("a failure stays with the code that failed: another shown in its place loads clean", async () => {
    const broken = heldLoad<() => preact.JSX.Element>();
    const other = heldLoad<() => preact.JSX.Element>();
    const first = loadable(broken.load);
    const second = loadable(other.load);
    await act(() => render(<Shown code={first} />, dom.root));
    await act(() => broken.asked[0]!.reject(new Error("Broken")));
    await flush();
    expect(buttons()).toEqual(["Try again"]);
    await act(() => render(<Shown code={second} />, dom.root));
    expect(text()).toBe("Loading…");
  });

  test("a lazy screen draws nothing while it loads, and its failure with Try again", async () => {
    const { load, asked } = heldLoad<(props: { name: string }) => preact.JSX.Element>();
    const Screen = lazyScreen(load);
    await act(() => render(<Screen name="Ada" />, dom.root));
    expect(text()).toBe("");
    await act(() => asked[0]!.reject(new Error("Offline")));
    await flush();
    expect(buttons()).toEqual(["Try again"]);
    await act(() => dom.root.querySelector("button")!.click());
    await act(() => asked[1]!.resolve((props) => <p>Hello {props.name}</p>));
    await flush();
    expect(text()).toBe("Hello Ada");
  });
});
