// Reading git's answers. The engine gives git's output with its white space
// joined into single spaces, so each reader works on words: paths holding a
// space cannot be told apart from two paths, and are read as git's words.
import { joinedPatchFiles } from "../../ui/diff/diff-rows";

export interface FileState {
  path: string;
  /** Git's two-letter code as it came (one letter when its blank was joined away). */
  code: string;
  /** Whether the index holds a change of this file. */
  staged: boolean;
  /** Whether the working file differs from the index, or git does not track it. */
  unstaged: boolean;
  untracked: boolean;
  /** The earlier name of a renamed file. */
  from?: string;
}

export interface StatusView {
  branch: string;
  /** "ahead 1", "behind 2, ahead 1", "gone": what git says of the upstream. */
  tracking: string;
  files: FileState[];
}

const CODE = /^(\?\?|!!|[MADRCUT]{1,2})$/;

function words(text: string): string[] {
  return text.split(/\s+/).filter(Boolean);
}

/**
 * The status of `git status --short --branch` together with the paths the
 * two diffs name: a one-letter code says which side it was on only through
 * them.
 */
export function readStatus(status: string, unstagedDiff: string, stagedDiff: string): StatusView {
  const inIndex = new Set(joinedPatchFiles(stagedDiff).keys());
  const inTree = new Set(joinedPatchFiles(unstagedDiff).keys());
  const tokens = words(status);
  let at = 0;
  let branch = "";
  let tracking = "";
  if (tokens[0] === "##") {
    at = 1;
    if (tokens.slice(1, 4).join(" ") === "No commits yet" && tokens[4] === "on") {
      branch = tokens[5] ?? "";
      at = 6;
    } else if (tokens[1] === "HEAD" && tokens[2] === "(no" && tokens[3] === "branch)") {
      branch = "HEAD (no branch)";
      at = 4;
    } else {
      branch = (tokens[1] ?? "").split("...")[0]!;
      at = 2;
    }
    if (tokens[at]?.startsWith("[")) {
      const said: string[] = [];
      while (at < tokens.length) {
        const token = tokens[at++]!;
        said.push(token);
        if (token.endsWith("]")) break;
      }
      tracking = said.join(" ").slice(1, -1);
    }
  }
  const files: FileState[] = [];
  while (at < tokens.length) {
    const code = tokens[at]!;
    const path = tokens[at + 1];
    if (!CODE.test(code) || path === undefined) {
      at += 1;
      continue;
    }
    at += 2;
    let entry: FileState;
    if (tokens[at] === "->" && tokens[at + 1] !== undefined) {
      entry = { path: tokens[at + 1]!, from: path, code, staged: false, unstaged: false, untracked: false };
      at += 2;
    } else {
      entry = { path, code, staged: false, unstaged: false, untracked: false };
    }
    if (code === "??") {
      entry.untracked = true;
      entry.unstaged = true;
    } else if (code.length === 2) {
      entry.staged = code[0] !== " ";
      entry.unstaged = code[1] !== " ";
    } else {
      entry.staged = inIndex.has(entry.path) || code === "A" || code === "R";
      entry.unstaged = inTree.has(entry.path) || !entry.staged;
    }
    files.push(entry);
  }
  return { branch, tracking, files };
}

export interface BranchList {
  current: string;
  branches: string[];
}

/** `git branch --list`: the names, the current one marked by git's "*". */
export function readBranches(output: string): BranchList {
  const tokens = words(output);
  const branches: string[] = [];
  let current = "";
  for (let at = 0; at < tokens.length; at += 1) {
    let token = tokens[at]!;
    let marked = false;
    if (token === "*") {
      marked = true;
      token = tokens[++at] ?? "";
    }
    if (token.startsWith("(")) {
      // "(HEAD detached at 1a2b3c4)": several words, not a branch to check out.
      const said = [token];
      while (!said[said.length - 1]!.endsWith(")") && at + 1 < tokens.length) said.push(tokens[++at]!);
      if (marked) current = said.join(" ");
      continue;
    }
    if (!token) continue;
    branches.push(token);
    if (marked) current = token;
  }
  return { current, branches };
}

export interface LogLine {
  id: string;
  text: string;
}

const SHORT_ID = /^[0-9a-f]{7,40}$/;

/** `git log --oneline --decorate`, cut again at each abbreviated commit id. */
export function readLog(output: string): LogLine[] {
  const lines: LogLine[] = [];
  for (const token of words(output)) {
    const last = lines[lines.length - 1];
    if (SHORT_ID.test(token) && (!last || last.text)) lines.push({ id: token, text: "" });
    else if (last) last.text = last.text ? `${last.text} ${token}` : token;
  }
  return lines;
}
