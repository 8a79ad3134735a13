// The shell's page-access rules as a classic script for a test page, read
// before fake-ipc.js: src/api/shell-rules.mjs with the printed table
// (src/api/shell-access.json), on window.__fakeShellAccess. The rules
// module has no imports, so dropping its "export" words is all it takes.

/** @param {string} rulesSource @param {string} tableText */
export function shellAccessScript(rulesSource, tableText) {
  const body = rulesSource.replace(/^export (const|function) /gm, "$1 ");
  return (
    `"use strict";\nwindow.__fakeShellAccess = (() => {\n${body}\n` +
    `return { table: ${tableText.trim()}, isShellCommand, refuseCommand, judgeOperation, refusalText };\n})();\n`
  );
}
