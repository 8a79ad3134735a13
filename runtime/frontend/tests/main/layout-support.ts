// The geometric faults of the page as it stands, read in the page: what
// scrolls that should not, what is drawn over what, what is cut where a
// person cannot read it in full; and the page shown in a given palette and
// scale, to look at it so.
import type { Page } from "playwright-core";
import { waitFor, type Watched } from "./support";

export const PALETTES = ["brackmoor", "zune", "kin"] as const;

/**
 * Each fault as a line: the document taller or wider than the window; a
 * horizontal scrollbar in the sidebar, the chat's head, the queue or the
 * composer; the transcript under a third of the window's height while a chat
 * shows and no approval or question waits (which come before it); two
 * controls or headings of the chat's head, the sidebar, the side panel's
 * head or the queue overlapping; a control of those places outside the
 * window; a queue of up to three prompts not all in sight; the composer's
 * placeholder cut; a text cut with an ellipsis that neither shows ten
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
    if (chat && log && !chat.querySelector(".asks")) {
      const high = log.getBoundingClientRect().height;
      if (high < height / 3 - 1) faults.push(`the transcript is ${Math.round(high)} px high in a ${height} px window`);
    }

    // A short queue in sight whole (beside an open card it gives way): each prompt's text inside the list's box.
    const list = document.querySelector<HTMLElement>(".queue-list");
    const prompts = [...(list?.querySelectorAll<HTMLElement>(".queue-text") ?? [])];
    if (list && prompts.length <= 3 && !chat?.querySelector(".asks")) {
      const seen = list.getBoundingClientRect();
      const hidden = prompts.filter((prompt) => {
        const box = prompt.getBoundingClientRect();
        return box.top < seen.top - 0.5 || box.bottom > seen.bottom + 0.5;
      });
      if (hidden.length) faults.push(`${hidden.length} of ${prompts.length} queued prompts are out of sight`);
    }

    // The composer's placeholder on the lines its box shows.
    const box = document.querySelector<HTMLTextAreaElement>(".composer textarea");
    if (box && !box.value && box.placeholder) {
      const style = getComputedStyle(box);
      const pen = document.createElement("canvas").getContext("2d")!;
      pen.font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
      const inner = box.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
      const lineHeight = style.lineHeight.endsWith("px") ? parseFloat(style.lineHeight) : parseFloat(style.lineHeight) * parseFloat(style.fontSize);
      const lines = Math.floor((box.clientHeight - parseFloat(style.paddingTop) - parseFloat(style.paddingBottom) + 1) / lineHeight);
      const wide = pen.measureText(box.placeholder).width;
      if (Math.ceil(wide / inner) > lines)
        faults.push(`the composer's placeholder "${box.placeholder}" is cut (${Math.round(wide)} px on ${lines} lines of ${Math.round(inner)} px)`);
    }

    // An open dialog stands in the window whole; its controls are its own, not its place's.
    for (const dialog of document.querySelectorAll<HTMLDialogElement>("dialog[open]")) {
      const box = dialog.getBoundingClientRect();
      if (box.top < -0.5 || box.left < -0.5 || box.bottom > height + 0.5 || box.right > width + 0.5)
        faults.push(`the dialog "${dialog.getAttribute("aria-label")}" reaches outside the window`);
    }

    // Controls and headings of one place, pairwise: none over another.
    const parts = "button, input, select, textarea, a[href], meter, h1, h2, h3, [role=separator], .queue-text";
    for (const selector of [".sidebar", ".chat-head", ".side-panel-head", ".queue"]) {
      for (const place of document.querySelectorAll<HTMLElement>(selector)) {
        const placeBox = place.getBoundingClientRect();
        const items = [...place.querySelectorAll<HTMLElement>(parts)]
          .filter(shown)
          .filter((element) => !element.closest("dialog"))
          .filter((element) => {
            // Only what is in sight within a scrolling place, and within the scrolling box it stands in.
            const box = element.getBoundingClientRect();
            const scroller = element.parentElement?.closest<HTMLElement>(".queue-list, .chat-scroll, .project-list");
            const seen = scroller && place.contains(scroller) ? scroller.getBoundingClientRect() : placeBox;
            return box.bottom > Math.max(placeBox.top, seen.top) && box.top < Math.min(placeBox.bottom, seen.bottom);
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

/**
 * Each fault of the open approvals' and questions' answer rows as a line:
 * a button named in `names` missing, reaching outside the window, or drawn
 * over at its centre or near its corners (elementFromPoint finds something
 * else there: the queue, the composer, the card's own content, or nothing
 * of the page where its box is clipped); and a box of the chat scrolled
 * from its start, since in sight means in sight without scrolling.
 */
export function answerRowFaults(page: Page, names: string[], scrolled: string[] = []): Promise<string[]> {
  return page.evaluate(
    ([wanted, allowed]) => {
      const faults: string[] = [];
      const cards = [...document.querySelectorAll<HTMLElement>(".asks .ask")];
      if (cards.length === 0) faults.push("no card waits for an answer");
      for (const card of cards.slice(0, 1)) {
        const label = card.getAttribute("aria-label") ?? "a card";
        for (const name of wanted) {
          const button = [...card.querySelectorAll<HTMLButtonElement>("button")].find((each) => each.textContent?.trim() === name);
          if (!button) {
            faults.push(`${label}: no ${name}`);
            continue;
          }
          const box = button.getBoundingClientRect();
          if (box.top < 0 || box.left < 0 || box.bottom > window.innerHeight || box.right > window.innerWidth)
            faults.push(
              `${name} reaches outside the window (${Math.round(box.left)}, ${Math.round(box.top)} to ${Math.round(box.right)}, ${Math.round(box.bottom)})`,
            );
          const inset = Math.min(3, box.width / 4, box.height / 4);
          const points: [string, number, number][] = [
            ["centre", box.left + box.width / 2, box.top + box.height / 2],
            ["top left", box.left + inset, box.top + inset],
            ["bottom left", box.left + inset, box.bottom - inset],
            ["top right", box.right - inset, box.top + inset],
            ["bottom right", box.right - inset, box.bottom - inset],
          ];
          for (const [where, x, y] of points) {
            const hit = document.elementFromPoint(x, y);
            if (hit !== button && !button.contains(hit)) {
              const what = hit
                ? `${hit.tagName.toLowerCase()}${hit.className && typeof hit.className === "string" ? `.${hit.className.trim().split(/\s+/).join(".")}` : ""}`
                : "nothing";
              faults.push(`${name}'s ${where} is covered by ${what}`);
            }
          }
        }
      }
      for (const box of document.querySelectorAll<HTMLElement>(".chat, .chat *, .asks, .queue-list")) {
        if (box.scrollTop > 0 && !box.matches([".transcript", ...allowed].join(", ")))
          faults.push(`${box.className || box.tagName} is scrolled by ${box.scrollTop} px`);
      }
      return faults;
    },
    [names, scrolled] as const,
  );
}

/**
 * Saves the palette and the interface and chat scales, then reloads the page,
 * which applies the saved appearance as it loads; answers once `ready` has
 * come and the page shows that appearance.
 */
export async function appearanceReloaded(watched: Watched, palette: string, ui: number, chat: number, ready: () => Promise<void>): Promise<void> {
  const page = watched.session.page;
  await watched.session.call("mutate", { operation: "appearance-settings", value: { palette, uiScale: ui, chatScale: chat, animatedStars: false } });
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
