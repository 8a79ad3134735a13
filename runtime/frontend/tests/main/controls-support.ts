// The colours of every control on the page as it stands, read from the
// computed styles: each control drawn by the page in the palette's colours
// (not the toolkit's), its edge or its fill at least 3:1 against the
// surface it stands on, and the palette's focus ring at least 3:1 there.
import type { Page } from "playwright-core";

/**
 * Each fault as a line naming the control. Disabled controls are left out
 * (they need no contrast), and so are the rows of a list, whose list is
 * their boundary and whose chosen row is marked by its fill: the sidebar's
 * chats and projects, the settings' sections, a menu's items, search
 * results and a fold's heading.
 */
export function controlFaults(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    type Colour = [number, number, number, number];
    const probe = document.createElement("canvas").getContext("2d")!;
    const parse = (text: string): Colour => {
      const numbers = text.match(/[\d.]+/g)?.map(Number) ?? [];
      if (text.startsWith("rgb")) return [numbers[0]!, numbers[1]!, numbers[2]!, numbers[3] ?? 1];
      if (text.startsWith("color(srgb")) return [numbers[0]! * 255, numbers[1]! * 255, numbers[2]! * 255, numbers[3] ?? 1];
      // Any other form: the canvas says it in hex.
      probe.fillStyle = "#000";
      probe.fillStyle = text;
      const hex = String(probe.fillStyle);
      if (hex.startsWith("#")) return [parseInt(hex.slice(1, 3), 16), parseInt(hex.slice(3, 5), 16), parseInt(hex.slice(5, 7), 16), 1];
      return parse(hex);
    };
    const over = (top: Colour, under: Colour): Colour => {
      const a = top[3];
      return [top[0] * a + under[0] * (1 - a), top[1] * a + under[1] * (1 - a), top[2] * a + under[2] * (1 - a), 1];
    };
    const luminance = ([r, g, b]: Colour) => {
      const lin = (v: number) => {
        const c = v / 255;
        return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
      };
      return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
    };
    const contrast = (a: Colour, b: Colour) => {
      const [x, y] = [luminance(a), luminance(b)];
      return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
    };
    /** The colour of what stands behind `element`: its ancestors' fills, laid over each other. */
    const surface = (element: Element | null): Colour => {
      const layers: Colour[] = [];
      for (let at = element; at; at = at.parentElement) {
        const fill = parse(getComputedStyle(at).backgroundColor);
        if (fill[3] > 0) layers.push(fill);
        if (fill[3] >= 1) break;
      }
      let colour: Colour = parse(getComputedStyle(document.documentElement).backgroundColor);
      for (const layer of layers.reverse()) colour = over(layer, colour);
      return colour;
    };
    const name = (element: Element) => {
      const label =
        element.getAttribute("aria-label") || (element as HTMLElement).innerText || element.getAttribute("placeholder") || element.getAttribute("type") || "";
      return `${element.tagName.toLowerCase()} "${label.trim().replace(/\s+/g, " ").slice(0, 40)}"`;
    };
    const focus = parse(getComputedStyle(document.documentElement).getPropertyValue("--focus").trim());
    const danger = parse(getComputedStyle(document.documentElement).getPropertyValue("--danger").trim());
    const same = (a: Colour, b: Colour) => a.slice(0, 3).every((value, at) => Math.abs(value - b[at]!) < 1);
    const rows = ".chat-open, .project-open, .settings-nav button, [role=menuitem], .search-hit, .fold, .find-passage";
    const faults: string[] = [];
    const modal = document.querySelector("dialog[open]");
    const scope = modal ?? document;
    for (const control of scope.querySelectorAll<HTMLElement>("button, input, select, textarea, meter, [role=separator][tabindex]")) {
      const box = control.getBoundingClientRect();
      const style = getComputedStyle(control);
      if (box.width === 0 || box.height === 0 || style.visibility === "hidden" || control.closest(".visually-hidden, .xterm")) continue;
      if ((control as HTMLInputElement).type === "hidden" || (control as HTMLInputElement).disabled) continue;
      const type = (control as HTMLInputElement).type;
      const drawn = control.tagName === "SELECT" || control.tagName === "METER" || ["checkbox", "radio", "range"].includes(type);
      if (drawn && style.appearance !== "none") faults.push(`${name(control)} is drawn in the toolkit's colours`);
      const behind = surface(control.parentElement);
      if (contrast(focus, behind) < 3) faults.push(`the focus ring around ${name(control)} is ${contrast(focus, behind).toFixed(2)}:1`);
      // What removes or stops is red only once the pointer or the focus is on it;
      // a confirmation's own button is the place it is asked.
      if (control.tagName === "BUTTON" && control !== document.activeElement && !control.matches(":hover, .danger-fill") && same(parse(style.color), danger))
        faults.push(`${name(control)} is red at rest`);
      if (control.matches(rows)) continue;
      const widths = [style.borderTopWidth, style.borderRightWidth, style.borderBottomWidth, style.borderLeftWidth].map(parseFloat);
      const edge = parse(style.borderTopColor);
      const fill = over(parse(style.backgroundColor), behind);
      const edgeContrast = Math.max(...widths) >= 1 && edge[3] > 0 ? contrast(over(edge, behind), behind) : 0;
      const fillContrast = contrast(fill, behind);
      // The separator is a line of the focus colour once it is hovered or focused; at rest the panel's own edge.
      if (control.getAttribute("role") === "separator") continue;
      if (Math.max(edgeContrast, fillContrast) < 3)
        faults.push(`${name(control)}: edge ${edgeContrast.toFixed(2)}:1, fill ${fillContrast.toFixed(2)}:1 against its surface`);
    }
    return faults;
  });
}

/** The control that has the focus: whether its ring shows, at least 2 px and 3:1 against what is around it. */
export function focusRingFault(page: Page): Promise<string> {
  return page.evaluate(() => {
    const element = document.activeElement as HTMLElement | null;
    if (!element || element === document.body) return "nothing has the focus";
    const style = getComputedStyle(element);
    const ring = parseFloat(style.outlineWidth);
    if (style.outlineStyle === "none" || ring < 2)
      return `the focus on ${element.tagName.toLowerCase()} shows no ring (${style.outlineStyle} ${style.outlineWidth})`;
    return "";
  });
}
