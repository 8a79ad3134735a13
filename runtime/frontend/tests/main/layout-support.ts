// The geometric faults of the page as it stands, read in the page: what
// scrolls that should not, what is drawn over what, what is cut where a
// person cannot read it in full; and the page shown in a given palette and
// scale, to look at it so.
import type { Page } from "playwright-core";
import { waitFor, type UiDevSession } from "../support/ui-dev";

export const PALETTES = ["brackmoor", "zune", "kin"] as const;

/**
 * The engine's appearance set to `palette` at `ui` and `chat` % (the stars
 * still), and the page loaded again on it: it applies the saved appearance
 * as it loads. Answers once `ready` holds and the page shows it.
 */
export async function showAppearance(session: UiDevSession, page: Page, palette: string, ui: number, chat: number, ready: () => Promise<unknown>) {
  await session.call("mutate", { operation: "appearance-settings", value: { palette, uiScale: ui, chatScale: chat, animatedStars: false } });
  await page.reload();
  await ready();
  await waitFor(
    () =>
      page.evaluate(
        ([p, u, c]) => {
          const root = document.documentElement;
          return (
            root.dataset.palette === p && root.style.getPropertyValue("--ui-scale") === String(u) && root.style.getPropertyValue("--chat-scale") === String(c)
          );
        },
        [palette, ui / 100, chat / 100] as const,
      ),
    "the appearance on the page",
  );
}

/**
 * Each fault as a line: the document taller or wider than the window; a
 * horizontal scrollbar in the sidebar, the chat's head, the queue or the
 * composer; the transcript under half the window's height while a chat
 * shows; two controls or headings of the chat's head, the sidebar, the side
 * panel's head or the queue overlapping; a control of those places outside
 * the window; a text cut with an ellipsis that neither shows ten
 * characters' worth nor gives its whole text on hover (title) or focus
 * (aria-label).
 */
export function layoutFaults(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const faults: string[] = [];
    const root = document.documentElement;
    const width = window.innerWidth;
    const height = window.innerHeight;
    if (root.scrollHeight > height) faults.push(`the document is ${root.scrollHeight} px high in a ${height} px window`);
    if (root.scrollWidth > width) faults.push(`the document is ${root.scrollWidth} px wide in a ${width} px window`);

    const name = (element: Element) => {
      const label = element.getAttribute("aria-label") || (element as HTMLElement).innerText || element.getAttribute("placeholder") || "";
      const classes = typeof element.className === "string" && element.className ? `.${element.className.trim().split(/\s+/).join(".")}` : "";
      return `${element.tagName.toLowerCase()}${classes} "${label.trim().replace(/\s+/g, " ").slice(0, 40)}"`;
    };
    const shown = (element: Element) => {
      const box = element.getBoundingClientRect();
      const style = getComputedStyle(element);
      return box.width > 0 && box.height > 0 && style.visibility !== "hidden" && !element.closest(".visually-hidden");
    };

    const places = [".sidebar", ".chat-head", ".side-panel-head", ".queue", ".composer", ".context-meter"];
    for (const selector of places) {
      for (const place of document.querySelectorAll<HTMLElement>(selector)) {
        if (!shown(place)) continue;
        if (place.scrollWidth > place.clientWidth + 1) faults.push(`${selector} scrolls sideways (${place.scrollWidth} in ${place.clientWidth} px)`);
        const box = place.getBoundingClientRect();
        if (box.bottom > height + 0.5 || box.right > width + 0.5)
          faults.push(`${selector} reaches outside the window (${Math.round(box.right)}, ${Math.round(box.bottom)})`);
      }
    }

    const chat = document.querySelector(".chat");
    const log = document.querySelector<HTMLElement>("[role=log]");
    if (chat && log) {
      const high = log.getBoundingClientRect().height;
      if (high < height / 2) faults.push(`the transcript is ${Math.round(high)} px high in a ${height} px window`);
    }

    // Controls and headings of one place, pairwise: none over another.
    const parts = "button, input, select, textarea, a[href], meter, h1, h2, h3, [role=separator], .queue-text";
    for (const selector of [".sidebar", ".chat-head", ".side-panel-head", ".queue"]) {
      for (const place of document.querySelectorAll<HTMLElement>(selector)) {
        const placeBox = place.getBoundingClientRect();
        const items = [...place.querySelectorAll<HTMLElement>(parts)].filter(shown).filter((element) => {
          // Only what is in sight within a scrolling place.
          const box = element.getBoundingClientRect();
          return box.bottom > placeBox.top && box.top < placeBox.bottom;
        });
        for (let a = 0; a < items.length; a += 1) {
          for (let b = a + 1; b < items.length; b += 1) {
            const one = items[a]!;
            const two = items[b]!;
            if (one.contains(two) || two.contains(one)) continue;
            const p = one.getBoundingClientRect();
            const q = two.getBoundingClientRect();
            const across = Math.min(p.right, q.right) - Math.max(p.left, q.left);
            const down = Math.min(p.bottom, q.bottom) - Math.max(p.top, q.top);
            if (across > 1 && down > 1) faults.push(`${selector}: ${name(one)} and ${name(two)} overlap`);
          }
        }
      }
    }

    // Cut text: readable in part and in full on hover or focus.
    for (const element of document.querySelectorAll<HTMLElement>("body *")) {
      const style = getComputedStyle(element);
      if (style.textOverflow !== "ellipsis" || !shown(element) || element.scrollWidth <= element.clientWidth + 1) continue;
      const text = (element.textContent ?? "").trim();
      const fontSize = parseFloat(style.fontSize);
      if (element.clientWidth < fontSize * 5) faults.push(`${name(element)} shows ${element.clientWidth} px of "${text.slice(0, 30)}"`);
      const told = [
        element.closest("[title]")?.getAttribute("title") ?? "",
        element.getAttribute("aria-label") ?? "",
        element.closest("button, [tabindex]")?.getAttribute("aria-label") ?? "",
      ];
      if (!told.some((whole) => whole.includes(text))) faults.push(`${name(element)} is cut and its whole text is not given`);
    }
    return faults;
  });
}
