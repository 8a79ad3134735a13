// The shared rendering (lib/quen-ui), which the remote server serves beside
// this page as /assets/quen.js: loaded once, on the first message shown.
// Until it has loaded, or when it cannot load, a message shows as plain text.

interface Quen {
  renderMarkdown(element: HTMLElement, text: string): Promise<void>;
}

export const QUEN_URL = "/assets/quen.js";

let loading: Promise<Quen | null> | null = null;

/** The module at that address: kept out of this page's own bundle, which must stay one file. */
export function loadQuen(url: string = QUEN_URL): Promise<Quen | null> {
  loading ??= import(/* @vite-ignore */ url).then(
    (module: { QuenUi?: Quen; default?: Quen }) => module.QuenUi ?? module.default ?? null,
    () => null,
  );
  return loading;
}

/** Puts the message's Markdown into the element, as the desktop shows it. */
export function renderMessage(element: HTMLElement, text: string): void {
  element.textContent = text;
  void loadQuen().then((quen) => {
    // A newer text may have come meanwhile: that one's own call draws it.
    if (quen && element.isConnected && element.dataset.text === text) void quen.renderMarkdown(element, text);
  });
  element.dataset.text = text;
}
