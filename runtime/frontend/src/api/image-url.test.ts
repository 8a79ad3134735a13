import { describe, expect, test } from "vitest";
import { imageUrl } from "./image-url";

describe("imageUrl", () => {
  const bridge = { __BRACKMOOR_UI_DEV__: { imageBase: "/__ui-dev/image/" } };
  test.each([
    ["the desktop program", {}, "brackmoor-image://saved/ab.png", "brackmoor-image://saved/ab.png"],
    ["the bridge", bridge, "brackmoor-image://saved/ab.png", "/__ui-dev/image/saved/ab.png"],
    ["the bridge, with a query kept", bridge, "brackmoor-image://saved/ab.png?v=2", "/__ui-dev/image/saved/ab.png?v=2"],
    ["the bridge, another address", bridge, "data:image/png;base64,AA==", "data:image/png;base64,AA=="],
    ["a base that is not text", { __BRACKMOOR_UI_DEV__: { imageBase: 5 } }, "brackmoor-image://a", "brackmoor-image://a"],
  ])("in %s", (_, scope, reference, expected) => {
    expect(imageUrl(reference, scope)).toBe(expected);
  });
});
