// The oracle tokenizer of the embedding tests: @huggingface/tokenizers (the
// pinned npm peer) over a tokenizer.json. Reads one JSON string per line on
// stdin and prints the token ids of each as a JSON array, without the
// special tokens a post-processor would add.
//   node potion_tokenize.mjs <tokenizer.json>
import { readFileSync } from "node:fs";
import { createInterface } from "node:readline";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const peers = join(dirname(fileURLToPath(import.meta.url)), "..", "peers");
const require = createRequire(join(peers, "package.json"));
const { Tokenizer } = require("@huggingface/tokenizers");

const tokenizer = new Tokenizer(JSON.parse(readFileSync(process.argv[2], "utf8")), {});
const lines = createInterface({ input: process.stdin });
for await (const line of lines) {
  if (line === "") continue;
  const text = JSON.parse(line);
  const encoded = tokenizer.encode(text, { add_special_tokens: false });
  process.stdout.write(JSON.stringify(encoded.ids) + "\n");
}
