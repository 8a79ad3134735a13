// For component tests: a fresh element to render into and a strict fake
// bridge in place of the shell's, both put away after each test.
import { render } from "preact";
import { afterEach, beforeEach } from "vitest";
import { useBridge } from "../api/engine";
import { FakeBridge } from "../api/fake-bridge";

export interface TestDom {
  root: HTMLElement;
  bridge: FakeBridge;
}

export function testDom(): TestDom {
  const held = {} as TestDom;
  beforeEach(() => {
    held.bridge = new FakeBridge();
    useBridge(held.bridge);
    held.root = document.createElement("div");
    document.body.append(held.root);
  });
  afterEach(() => {
    render(null, held.root);
    held.root.remove();
    useBridge(null);
  });
  return held;
}
