// Fails when page code builds markup from text or runs text as code. Usage: check-source.mjs DIR...
import { readdir, readFile } from "node:fs/promises";
import path from "node:path";

const forbidden = [
  ["innerHTML", /\binnerHTML\b/],
  ["outerHTML", /\bouterHTML\b/],
  ["insertAdjacentHTML", /\binsertAdjacentHTML\b/],
  ["dangerouslySetInnerHTML", /\bdangerouslySetInnerHTML\b/],
  ["document.write", /\bdocument\s*\.\s*write(ln)?\b/],
  ["eval", /\beval\b/],
  ["new Function", /\bnew\s+Function\b/],
];
const sourceFile = /\.(ts|tsx|js|jsx|mjs|cjs|html)$/;

async function* files(dir) {
  for (const entry of await readdir(dir, { withFileTypes: true })) {
    const p = path.join(dir, entry.name);
    if (entry.isDirectory()) yield* files(p);
    else if (sourceFile.test(entry.name)) yield p;
  }
}

const dirs = process.argv.slice(2);
if (dirs.length === 0) {
  console.error("usage: check-source.mjs DIR...");
  process.exit(2);
}
let found = 0;
for (const dir of dirs) {
  for await (const file of files(dir)) {
    const lines = (await readFile(file, "utf8")).split("\n");
    lines.forEach((line, i) => {
      for (const [name, re] of forbidden) {
        if (re.test(line)) {
          console.error(`${file}:${i + 1}: ${name} is not allowed`);
          found++;
        }
      }
    });
  }
}
process.exit(found === 0 ? 0 : 1);
