// Where a link goes, as a person must be able to see it. A link's text may
// look like an address ("https://good.example/") while it opens another
// ("https://evil.example/steal"): then the target is shown beside the text.

/** The address a link's text seems to name, parsed; null when the text does not look like one. */
function addressIn(text: string, href: URL): URL | null {
  const shown = text.trim();
  if (shown === "" || /\s/.test(shown)) return null;
  try {
    if (/^[a-z][a-z0-9+.-]*:\/\//i.test(shown) || /^(mailto|tel):/i.test(shown)) return new URL(shown);
    if (/^[^@/]+@[^@/]+\.[a-z]{2,}$/i.test(shown)) return new URL(`mailto:${shown}`);
    // A bare host (with a dot and a top-level name), maybe with a port and a path.
    if (/^(?:[\p{L}\p{N}-]+\.)+[\p{L}]{2,}\.?(?::\d+)?(?:[/?#].*)?$/u.test(shown)) {
      return new URL(`${href.protocol === "https:" || href.protocol === "http:" ? href.protocol : "https:"}//${shown}`);
    }
  } catch {
    return null;
  }
  return null;
}

// A model's malformed escape ("%E0") is compared as written, never thrown.
function decoded(text: string): string {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}

// The parts of an address that decide where it goes, as one text. The text
// named no scheme: the scheme is not compared.
function key(url: URL, withScheme: boolean): string {
  if (url.protocol === "mailto:" || url.protocol === "tel:") return `${url.protocol}${decoded(url.pathname).toLowerCase()}`;
  const host = url.hostname
    .toLowerCase()
    .replace(/^www\./, "")
    .replace(/\.$/, "");
  const path = url.pathname.replace(/\/+$/, "");
  return `${withScheme ? url.protocol : ""}//${host}${url.port ? `:${url.port}` : ""}${path}${url.search}${url.hash}`;
}

/**
 * The target to show beside a link whose text looks like another address;
 * null when the text names no address or names this one.
 */
export function targetBeside(text: string, href: string): string | null {
  let target: URL;
  try {
    target = new URL(href.trim());
  } catch {
    return null;
  }
  const named = addressIn(text.replace(/[`*_~<>]/g, ""), target);
  if (!named) return null;
  const withScheme = /^[a-z][a-z0-9+.-]*:\/\//i.test(text.trim());
  return key(named, withScheme) === key(target, withScheme) ? null : href.trim();
}
