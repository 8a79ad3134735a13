import { describe, expect, test } from "vitest";
import { jobTable } from "./jobs";

interface Job {
  id: string;
  output: string;
}

describe("the table of a chat's jobs", () => {
  test("an event's job changes its row in place, and a new one goes first", () => {
    const table = jobTable<Job>();
    table.load([
      { id: "b", output: "1" },
      { id: "a", output: "1" },
    ]);
    const row = table.rows.get("a")!;
    const ids = table.ids.value;
    table.put({ id: "a", output: "12" });
    expect(table.rows.get("a")).toBe(row);
    expect(row.value.output).toBe("12");
    expect(table.ids.value).toBe(ids);
    table.put({ id: "c", output: "" });
    expect(table.ids.value).toEqual(["c", "b", "a"]);
  });

  test("what events brought while the list was asked for outlives the list's answer", () => {
    const table = jobTable<Job>();
    table.put({ id: "a", output: "newer" });
    table.put({ id: "n", output: "new" });
    table.load([
      { id: "a", output: "older" },
      { id: "z", output: "done" },
    ]);
    expect(table.ids.value).toEqual(["n", "a", "z"]);
    expect(table.rows.get("a")!.value.output).toBe("newer");
    expect(table.rows.get("z")!.value.output).toBe("done");
  });
});
