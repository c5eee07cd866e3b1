// The style sheets read the theme's properties without fallbacks: each property a rule reads has
// its default declared once, in app.css's :root block, and no second set of names stands for them.
import assert from "node:assert/strict";
import { readdir, readFile } from "node:fs/promises";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

const src = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "src");

async function styleSheets(dir) {
  const out = [];
  for (const entry of await readdir(dir, { withFileTypes: true })) {
    const p = path.join(dir, entry.name);
    if (entry.isDirectory()) out.push(...(await styleSheets(p)));
    else if (entry.name.endsWith(".css")) out.push(p);
  }
  return out;
}

test("every theme property read has one default and no fallback; no alias set", async () => {
  const app = await readFile(path.join(src, "app.css"), "utf8");
  const roots = [...app.matchAll(/:root\s*\{([^}]*)\}/g)];
  assert.equal(roots.length, 1, "one :root block");
  const declared = [...roots[0][1].matchAll(/(--zolv-[\w-]+)\s*:/g)].map((m) => m[1]);
  assert.equal(new Set(declared).size, declared.length, "each default declared once");
  const problems = [];
  for (const file of await styleSheets(src)) {
    const text = await readFile(file, "utf8");
    const rel = path.relative(src, file);
    for (const m of text.matchAll(/var\(\s*(--[\w-]+)\s*(,)?/g)) {
      if (!m[1].startsWith("--zolv-")) problems.push(`${rel}: reads ${m[1]}`);
      else if (m[2]) problems.push(`${rel}: repeats a fallback for ${m[1]}`);
      else if (!declared.includes(m[1])) problems.push(`${rel}: ${m[1]} has no default`);
    }
    const own = [...text.matchAll(/^\s*(--[\w-]+)\s*:/gm)].map((m) => m[1]);
    if (rel !== "app.css" && own.length > 0) problems.push(`${rel}: declares ${own.join(", ")}`);
  }
  assert.deepEqual(problems, []);
});
