// Where a link goes, as a person must be able to see it. A link's text may
// say one thing ("https://good.example/", "the docs") while it opens
// another; even an address as its own text can mislead (a user part before
// the host, "https://good.example@evil.example/", or a host in letters of
// another script that look like ours). So beside every link whose text is
// not plainly its target stands the host it really opens, in the ASCII form
// the browser uses (an international name as punycode), with no user part.
import { isDirectionControl } from "./controls";

/** The target parsed, or null when it is no address a browser would open. */
export function parseTarget(href: string): URL | null {
  try {
    return new URL(href.trim());
  } catch {
    return null;
  }
}

// A model's malformed escape ("%E0") is compared as written, never thrown.
function decoded(text: string): string {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}

/** A mail domain in its ASCII form, as a host would be; as written when it is none. */
function asciiDomain(domain: string): string {
  try {
    return new URL(`http://${domain}`).hostname;
  } catch {
    return domain;
  }
}

/** What a link opens, as shown beside it: a web address's host, a mail address or a number. */
function whereTo(target: URL): string {
  if (target.protocol === "mailto:" || target.protocol === "tel:") {
    const address = decoded(target.pathname);
    const at = address.lastIndexOf("@");
    return at < 0 ? address : `${address.slice(0, at + 1)}${asciiDomain(address.slice(at + 1))}`;
  }
  return target.host;
}

/** True when the text is its target, written plainly: no user part, no host a browser writes otherwise. */
function plainlyTarget(text: string, target: URL): boolean {
  if ([...text].some(isDirectionControl)) return false;
  if (target.protocol === "mailto:" || target.protocol === "tel:") {
    const shown = whereTo(target).toLowerCase();
    const written = text.toLowerCase();
    return written === shown || written === `${target.protocol}${shown}`;
  }
  if (target.username || target.password) return false;
  // A text with no scheme ("www.good.example") names the target's.
  const written = /^[a-z][a-z0-9+.-]*:\/\//i.test(text) ? text : `${target.protocol}//${text}`;
  const named = parseTarget(written);
  return named !== null && named.href === target.href && written.toLowerCase().includes(`//${target.host}`);
}

/**
 * What to show beside a link with this text and target: the host it opens
 * (a mail address or a number for those links); null when the text is
 * plainly the target, or the target is no address.
 */
export function hostBeside(text: string, href: string): string | null {
  const target = parseTarget(href);
  if (!target) return null;
  // The text as it reads: without the marks of code or emphasis around it.
  const written = text.trim();
  const plain = plainlyTarget(written, target) || plainlyTarget(written.replace(/[`*_~<>]/g, ""), target);
  return plain ? null : whereTo(target);
}

/** The address a link shows on hover and focus: the one it opens, as the browser writes it. */
export function shownAddress(href: string): string {
  return parseTarget(href)?.href ?? href.trim();
}
