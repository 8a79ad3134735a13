// Reads a JSON array of strings on stdin and writes a JSON array with, for
// each, the href of Node's WHATWG URL, or null when `new URL(text)` throws.
'use strict';

const chunks = [];
process.stdin.on('data', (chunk) => chunks.push(chunk));
process.stdin.on('end', () => {
  const inputs = JSON.parse(Buffer.concat(chunks).toString('utf8'));
  const hrefs = inputs.map((text) => {
    try {
      return new URL(text).href;
    } catch {
      return null;
    }
  });
  process.stdout.write(JSON.stringify(hrefs));
});
