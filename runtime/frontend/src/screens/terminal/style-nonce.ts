// The terminal draws with style elements of its own and colours some cells
// through their style attribute. The page's policy lets in only the style
// elements that carry the nonce it names for styles, and no style attribute
// written as markup; so, from the moment the terminal loads, a style element
// made by the page carries that nonce, and a span's style written as an
// attribute goes through the element's style object, which the policy does
// not govern, instead.

const POLICY = 'meta[http-equiv="Content-Security-Policy"]';

/** The nonce that the policy's style-src directive names, if any. */
export function styleNonce(policy: string): string | null {
  for (const directive of policy.split(";")) {
    const words = directive.trim().split(/\s+/);
    if (words[0]?.toLowerCase() !== "style-src") continue;
    for (const word of words.slice(1)) {
      const found = /^'nonce-([A-Za-z0-9+/_=-]+)'$/.exec(word);
      if (found?.[1]) return found[1];
    }
    return null;
  }
  return null;
}

let installed = false;

/** Installs the two changes once per page; the nonce comes from the page's own policy. */
export function installStyleNonce(doc: Document = document): string | null {
  const policy = doc.querySelector<HTMLMetaElement>(POLICY)?.content ?? "";
  const nonce = styleNonce(policy);
  if (installed) return nonce;
  installed = true;
  const view = doc.defaultView;
  if (!view) return nonce;
  if (nonce) {
    const createElement = view.Document.prototype.createElement;
    view.Document.prototype.createElement = function (this: Document, tag: string, options?: ElementCreationOptions) {
      const element = createElement.call(this, tag, options);
      if (element instanceof view.HTMLStyleElement) element.nonce = nonce;
      return element;
    } as typeof createElement;
  }
  const setAttribute = view.HTMLSpanElement.prototype.setAttribute;
  view.HTMLSpanElement.prototype.setAttribute = function (this: HTMLSpanElement, name: string, value: string) {
    if (name.toLowerCase() === "style") this.style.cssText = String(value);
    else setAttribute.call(this, name, value);
  };
  return nonce;
}
