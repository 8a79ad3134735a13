// A patch as rows to draw: hunk heads, added, removed and kept lines. The
// diff package loads the first time a patch is drawn.
export type RowKind = "add" | "del" | "same" | "hunk" | "file";

export interface DiffRow {
  kind: RowKind;
  text: string;
}

function markOf(line: string): RowKind {
  if (line.startsWith("+")) return "add";
  if (line.startsWith("-")) return "del";
  return "same";
}

/** The rows of a unified patch with its line breaks. */
export async function patchRows(patch: string): Promise<DiffRow[]> {
  const { parsePatch } = await import("diff");
  const rows: DiffRow[] = [];
  const files = parsePatch(patch);
  for (const file of files) {
    if (files.length > 1) rows.push({ kind: "file", text: file.newFileName ?? file.oldFileName ?? "" });
    for (const hunk of file.hunks) {
      rows.push({ kind: "hunk", text: `@@ -${hunk.oldStart},${hunk.oldLines} +${hunk.newStart},${hunk.newLines} @@` });
      for (const line of hunk.lines) {
        if (!line.startsWith("\\")) rows.push({ kind: markOf(line), text: line });
      }
    }
  }
  return rows;
}

const HUNK = /^@@$/;

/**
 * Git's output reaches the page with its white space joined into single
 * spaces, so a patch has no line breaks left. Rows are cut again where a
 * hunk head stands and where a word starts with "+" or "-": a kept line's
 * words stay with the row before them. Good enough to read; not a patch.
 */
export function joinedPatchRows(words: string): DiffRow[] {
  const rows: DiffRow[] = [];
  const tokens = words.split(" ").filter(Boolean);
  let index = 0;
  // Everything before the first hunk is the file's heading.
  while (index < tokens.length && !HUNK.test(tokens[index]!)) index += 1;
  while (index < tokens.length) {
    const token = tokens[index]!;
    if (HUNK.test(token)) {
      const head = [token];
      index += 1;
      while (index < tokens.length && !HUNK.test(tokens[index]!)) head.push(tokens[index++]!);
      if (index < tokens.length) head.push(tokens[index++]!);
      rows.push({ kind: "hunk", text: head.join(" ") });
      continue;
    }
    const kind = markOf(token);
    const last = rows[rows.length - 1];
    if (kind === "same" && last && last.kind !== "hunk") last.text += ` ${token}`;
    else rows.push({ kind, text: token });
    index += 1;
  }
  return rows;
}

/** Each file's part of a joined `git diff` output, by its path. */
export function joinedPatchFiles(words: string): Map<string, string> {
  const files = new Map<string, string>();
  const parts = ` ${words}`.split(" diff --git ").slice(1);
  for (const part of parts) {
    const match = /^a\/(\S+) b\/(\S+)/.exec(part);
    if (match) files.set(match[2]!, part);
  }
  return files;
}
