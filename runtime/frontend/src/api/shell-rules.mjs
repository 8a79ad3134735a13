// How the shell judges a page's call, read from its printed table
// (shell-access.json): the stand-ins of the shell (tools/ui-dev, the unit
// tests' FakeBridge, the pet page test's fake) decide by these and nothing
// of their own. Plain JavaScript, so the bridge in Node and a test page's
// script take it as it is.

/**
 * @typedef {{command: string, window: string, channel?: string}} CommandRule
 * @typedef {{page: string, windows: string[]}} Grant
 * @typedef {{origin: string, commands: CommandRule[], grants: Grant[],
 *   operations: Record<string, string>, refusals: Record<string, string>}} ShellAccess
 */

/**
 * Whether `text` matches the glob `pattern` as a whole ("*": any run of characters).
 * @param {string} pattern
 * @param {string} text
 */
export function globMatches(pattern, text) {
  const parts = pattern.split("*");
  const first = parts.shift() ?? "";
  if (!text.startsWith(first)) return false;
  if (!parts.length) return text === first;
  let at = first.length;
  const last = parts.pop() ?? "";
  for (const part of parts) {
    const found = text.indexOf(part, at);
    if (found < 0) return false;
    at = found + part.length;
  }
  return text.length - at >= last.length && text.endsWith(last);
}

/**
 * A refusal's text, with the command's name put in.
 * @param {ShellAccess} table
 * @param {string} key
 * @param {string} [name]
 */
export function refusalText(table, key, name = "") {
  const text = table.refusals[key];
  if (text === undefined) throw new Error(`the shell's table has no refusal "${key}"`);
  return text.replace("{name}", name);
}

/** @param {ShellAccess} table @param {string} name */
export const isShellCommand = (table, name) => table.commands.some((rule) => rule.command === name);

/**
 * The refusal of one of the shell's own commands from this window (and
 * channel, for "desktop_invoke"), or null when it goes on. The page's origin
 * is the caller's to check.
 * @param {ShellAccess} table
 * @param {string} command
 * @param {string} label
 * @param {string} [channel]
 */
export function refuseCommand(table, command, label, channel) {
  const fits = table.commands.some(
    (rule) => rule.command === command && (rule.channel ?? undefined) === (channel || undefined) && globMatches(rule.window, label),
  );
  return fits ? null : refusalText(table, "untrusted-window");
}

/**
 * How a toolkit operation called from this window is answered: "served",
 * or the refusal ("unavailable": granted but not carried out here).
 * @param {ShellAccess} table
 * @param {string} label
 * @param {string} name
 * @param {string} [page] the page's URI; left out, the page is taken to be on the shell's origin
 * @returns {{access: "served" | "unavailable" | "refused", error: string | null}}
 */
export function judgeOperation(table, label, name, page) {
  const kind = Object.prototype.hasOwnProperty.call(table.operations, name) ? table.operations[name] : undefined;
  const granted =
    kind !== undefined &&
    table.grants.some((grant) => (page === undefined || globMatches(grant.page, page)) && grant.windows.some((window) => globMatches(window, label)));
  if (!granted) return { access: "refused", error: refusalText(table, "not-allowed", name) };
  if (kind !== "served") return { access: "unavailable", error: refusalText(table, "not-available", name) };
  return { access: "served", error: null };
}
