// The one sanitizer every piece of rendered markup passes through before it
// reaches the page. Our own renderer already escapes raw HTML; this is the
// second wall: no script, no event handler, no style attribute, no URL outside
// the few schemes a message may link to.
import createDOMPurify, { type Config, type DOMPurify } from "dompurify";
import { shownAddress } from "./links";

/** The schemes a link in a message may open, in the system's browser. */
export const LINK_SCHEMES: ReadonlySet<string> = new Set(["http:", "https:", "mailto:", "tel:"]);

// Attribute values that survive: the link schemes, the shell's saved
// pictures, and values with no scheme at all. DOMPurify applies this to every
// attribute that is not known to be URL-free (a checkbox's type among them),
// so values without a scheme must pass here; the hook below then allows a
// link's address only with a link scheme and a picture's only from the shell.
const ALLOWED_URI = /^(?:(?:https?|mailto|tel|brackmoor-image):|[^a-z]|[a-z+.-]+(?:[^a-z+.\-:]|$))/i;

const CONFIG: Config = {
  ALLOWED_URI_REGEXP: ALLOWED_URI,
  ADD_ATTR: ["target"],
  FORBID_TAGS: ["style", "form", "iframe", "object", "embed", "svg", "math", "template"],
  FORBID_ATTR: ["style", "id", "name", "formaction", "srcset"],
  ALLOW_UNKNOWN_PROTOCOLS: false,
};

// One sanitizer per kind of answer, each given its rules once: a sanitizer
// handed its rules on every call reads them all again (new allow lists and
// all), which was most of what drawing a scrolled-to message allocated.
const instances = new Map<"string" | "fragment", DOMPurify>();

function purifier(kind: "string" | "fragment"): DOMPurify {
  const made = instances.get(kind);
  if (made) return made;
  const purify = createDOMPurify(window);
  purify.setConfig(kind === "fragment" ? { ...CONFIG, RETURN_DOM_FRAGMENT: true } : CONFIG);
  purify.addHook("afterSanitizeAttributes", (node) => {
    if (node.nodeName === "IMG") {
      const picture = node as Element;
      if (!/^brackmoor-image:/i.test(picture.getAttribute("src") ?? "")) picture.removeAttribute("src");
      return;
    }
    if (node.nodeName !== "A") return;
    const anchor = node as Element;
    const href = anchor.getAttribute("href");
    // The address a link shows on hover and focus is the one it opens.
    if (href !== null && isLinkable(href)) {
      anchor.setAttribute("target", "_blank");
      anchor.setAttribute("rel", "noopener noreferrer");
      anchor.setAttribute("data-href", shownAddress(href));
      anchor.removeAttribute("title");
    } else {
      anchor.removeAttribute("href");
      anchor.removeAttribute("target");
      anchor.removeAttribute("rel");
      anchor.removeAttribute("data-href");
    }
  });
  instances.set(kind, purify);
  return purify;
}

/** True when a link's address uses a scheme a message may open. */
export function isLinkable(href: string): boolean {
  // Browsers ignore ASCII whitespace and control characters inside a scheme;
  // so does this check, so "java\tscript:" is seen for what it is.
  const compact = href.replace(/[\x00-\x20\x7f]+/g, "");
  const scheme = /^([a-z][a-z0-9+.-]*):/i.exec(compact);
  return scheme !== null && LINK_SCHEMES.has(scheme[1]!.toLowerCase() + ":");
}

export function sanitizeToString(markup: string): string {
  return purifier("string").sanitize(markup) as unknown as string;
}

export function sanitizeToFragment(markup: string): DocumentFragment {
  return purifier("fragment").sanitize(markup) as unknown as DocumentFragment;
}
