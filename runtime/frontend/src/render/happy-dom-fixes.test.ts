import { setFlagsFromString } from "node:v8";
import { runInNewContext } from "node:vm";
import { expect, test } from "vitest";

// A full collection on demand, as `node --expose-gc` would give.
setFlagsFromString("--expose-gc");
const collect = runInNewContext("gc") as () => void;
const nextTask = () => new Promise((resolve) => setTimeout(resolve, 0));

test("an observer still hears its node's changes after a full collection", async () => {
  const root = document.createElement("div");
  document.body.append(root);
  const heard: string[] = [];
  const observer = new MutationObserver((records) => {
    for (const record of records) for (const node of record.addedNodes) heard.push(node.nodeName);
  });
  observer.observe(root, { childList: true, subtree: true });
  const inner = document.createElement("p");
  root.append(inner);
  await nextTask();
  collect();
  await nextTask();
  collect();
  root.append(document.createElement("span"));
  inner.append(document.createElement("em"));
  await nextTask();
  observer.disconnect();
  root.remove();
  expect(heard).toEqual(["P", "SPAN", "EM"]);
});
