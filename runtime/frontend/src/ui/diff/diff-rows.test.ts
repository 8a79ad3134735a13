import { describe, expect, test } from "vitest";
import { joinedPatchFiles, joinedPatchRows, patchRows } from "./diff-rows";

describe("a patch as rows", () => {
  test("a unified patch keeps its lines", async () => {
    const patch = "--- a/plan.txt\n+++ b/plan.txt\n@@ -1,2 +1,2 @@\n first line\n-old line\n+new line\n\\ No newline at end of file\n";
    expect(await patchRows(patch)).toEqual([
      { kind: "hunk", text: "@@ -1,2 +1,2 @@" },
      { kind: "same", text: " first line" },
      { kind: "del", text: "-old line" },
      { kind: "add", text: "+new line" },
    ]);
  });

  test.each([
    [
      "an added line after a kept one",
      "diff --git a/R b/R index 1..2 --- a/R +++ b/R @@ -1 +1,2 @@ # Site +More words",
      [
        { kind: "hunk", text: "@@ -1 +1,2 @@" },
        { kind: "same", text: "# Site" },
        { kind: "add", text: "+More words" },
      ],
    ],
    [
      "two hunks, a removal and its replacement",
      "@@ -1 +1 @@ -old +new @@ -9 +9 @@ fn +x",
      [
        { kind: "hunk", text: "@@ -1 +1 @@" },
        { kind: "del", text: "-old" },
        { kind: "add", text: "+new" },
        { kind: "hunk", text: "@@ -9 +9 @@" },
        { kind: "same", text: "fn" },
        { kind: "add", text: "+x" },
      ],
    ],
    ["no hunk at all", "diff --git a/b.bin b/b.bin Binary files differ", []],
  ])("joined words: %s", (_, words, want) => expect(joinedPatchRows(words)).toEqual(want));

  test("a joined diff of two files is split by file", () => {
    const files = joinedPatchFiles("diff --git a/one.txt b/one.txt @@ -1 +1 @@ -a +b diff --git a/dir/two.txt b/dir/two.txt @@ -0,0 +1 @@ +c");
    expect([...files.keys()]).toEqual(["one.txt", "dir/two.txt"]);
    expect(files.get("dir/two.txt")).toBe("a/dir/two.txt b/dir/two.txt @@ -0,0 +1 @@ +c");
    expect(joinedPatchFiles("").size).toBe(0);
  });
});
