// @vitest-environment node
// The browser bridge (tools/ui-dev) judges each call as the shell's printed
// table does; it reads that table from its file, in Node.
import { describe, expect, test } from "vitest";
import * as uiDev from "../../tools/ui-dev/page-access.mjs";
import { cases, shellRefusal } from "./shell-access-cases";

describe("the bridge's rules (tools/ui-dev)", () => {
  test.each(["main", "pet-assistant", "pet-", "startup", "Main"])("judge each call from %s as the shell does", (label) => {
    for (const { name, channel } of cases) {
      const bridge =
        name === "desktop_invoke"
          ? uiDev.refuseInvoke(label, channel)
          : name === "desktop_eval_result"
            ? uiDev.refuseEvalResult(label)
            : name === "desktop_restart_service"
              ? uiDev.refuseRestart(label)
              : uiDev.judgeOperation(label, name);
      expect(bridge, `${name} ${channel ?? ""}`).toBe(shellRefusal(label, name, channel));
    }
  });
});
