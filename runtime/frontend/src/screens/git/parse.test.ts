import { describe, expect, test } from "vitest";
import { readBranches, readLog, readStatus } from "./parse";

// Git's answers as the engine gives them: white space joined into single spaces.
const README_DIFF = "diff --git a/README.md b/README.md index 1b2c3d4..5e6f7a8 100644 --- a/README.md +++ b/README.md @@ -1 +1,2 @@ # Site +More";
const NOTES_DIFF = "diff --git a/notes.txt b/notes.txt index 1..2 100644 --- a/notes.txt +++ b/notes.txt @@ -1 +1 @@ -old +new";

describe("the status read from joined words", () => {
  const cases: [string, [string, string, string], { branch: string; tracking: string; files: [string, string, boolean, boolean, boolean][] }][] = [
    ["a clean branch", ["## main", "", ""], { branch: "main", tracking: "", files: [] }],
    [
      "a one-letter code is staged when the staged diff names it",
      ["## main...origin/main [ahead 1, behind 2] M README.md ?? notes.txt", "", README_DIFF],
      {
        branch: "main",
        tracking: "ahead 1, behind 2",
        files: [
          ["README.md", "M", true, false, false],
          ["notes.txt", "??", false, true, true],
        ],
      },
    ],
    [
      "and changed when the working diff names it",
      ["## main M README.md", README_DIFF, ""],
      { branch: "main", tracking: "", files: [["README.md", "M", false, true, false]] },
    ],
    [
      "two letters say both sides",
      ["## feature/x MM README.md AM notes.txt", README_DIFF + " " + NOTES_DIFF, README_DIFF],
      {
        branch: "feature/x",
        tracking: "",
        files: [
          ["README.md", "MM", true, true, false],
          ["notes.txt", "AM", true, true, false],
        ],
      },
    ],
    [
      "a new repository and a rename",
      ["## No commits yet on main R old.txt -> new.txt D gone.txt", "", ""],
      {
        branch: "main",
        tracking: "",
        files: [
          ["new.txt", "R", true, false, false],
          ["gone.txt", "D", false, true, false],
        ],
      },
    ],
    ["a detached head", ["## HEAD (no branch) A a.txt", "", ""], { branch: "HEAD (no branch)", tracking: "", files: [["a.txt", "A", true, false, false]] }],
  ];
  test.each(cases)("%s", (_, [status, unstaged, staged], want) => {
    const read = readStatus(status, unstaged, staged);
    expect({
      branch: read.branch,
      tracking: read.tracking,
      files: read.files.map((file) => [file.path, file.code, file.staged, file.unstaged, file.untracked]),
    }).toEqual(want);
  });
  test("a renamed file keeps its earlier name", () => {
    expect(readStatus("## main R old.txt -> new.txt", "", "").files[0]?.from).toBe("old.txt");
  });
});

describe("branches and the log from joined words", () => {
  test.each([
    ["* main feature", { current: "main", branches: ["main", "feature"] }],
    ["feature * main", { current: "main", branches: ["feature", "main"] }],
    ["* (HEAD detached at 1a2b3c4) main", { current: "(HEAD detached at 1a2b3c4)", branches: ["main"] }],
    ["", { current: "", branches: [] }],
  ])("%j", (output, want) => expect(readBranches(output)).toEqual(want));

  test("the log is cut at each abbreviated id", () => {
    expect(readLog("a1b2c3d (HEAD -> main) Say more in the readme 0f0f0f0 First page")).toEqual([
      { id: "a1b2c3d", text: "(HEAD -> main) Say more in the readme" },
      { id: "0f0f0f0", text: "First page" },
    ]);
    expect(readLog("")).toEqual([]);
  });
});
