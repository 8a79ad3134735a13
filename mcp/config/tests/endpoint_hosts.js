// Reads a JSON array of URL texts on stdin and writes a JSON array with, for
// each, Node's WHATWG parse of it as {"href", "hostname"}, or null when
// `new URL(text)` throws.
'use strict';

const chunks = [];
process.stdin.on('data', (chunk) => chunks.push(chunk));
process.stdin.on('end', () => {
  const inputs = JSON.parse(Buffer.concat(chunks).toString('utf8'));
  const parsed = inputs.map((text) => {
    try {
      const url = new URL(text);
      return { href: url.href, hostname: url.hostname };
    } catch {
      return null;
    }
  });
  process.stdout.write(JSON.stringify(parsed));
});
