// The page's typed command layer: every command src/commands.ts names is one the core has (the
// list zolv-command-names prints), no other file calls the bridge with a command name, and no
// file but src/records.ts declares a record the core answers with.
import assert from "node:assert/strict";
import { readdir, readFile } from "node:fs/promises";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

import { commandsFile } from "./rig.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const src = path.join(here, "..", "src");

// The files allowed to call the bridge: the bridge itself (its two plug-in operations) and the layer.
const layer = new Set(["bridge.ts", "commands.ts"]);
const call = /\binvoke(?:Polled)?\s*(?:<[^(]*>)?\s*\(\s*(?:"([^"]*)")?/g;
const declared = /^\s*(?:export\s+)?(?:interface|type)\s+([A-Za-z_]\w*)\b/gm;

async function sources(dir) {
  const out = [];
  for (const entry of await readdir(dir, { withFileTypes: true })) {
    const p = path.join(dir, entry.name);
    if (entry.isDirectory()) out.push(...(await sources(p)));
    else if (/\.(ts|tsx)$/.test(entry.name)) out.push(p);
  }
  return out;
}

// What is wrong with one file's text, given the core's names and the record names.
function problems(file, text, known, records) {
  const found = [];
  const rel = path.relative(src, file);
  for (const m of text.matchAll(call)) {
    if (/function\s*$/.test(text.slice(0, m.index))) continue;
    if (!layer.has(rel)) found.push(`${rel}: calls the bridge outside the command layer`);
    else if (rel === "commands.ts" && !known.has(m[1])) found.push(`${rel}: names ${m[1] ?? "a computed command"}, which the core does not have`);
  }
  if (rel !== "records.ts") {
    for (const m of text.matchAll(declared)) if (records.has(m[1])) found.push(`${rel}: declares ${m[1]} again`);
  }
  return found;
}

async function context() {
  const known = new Set(JSON.parse(await readFile(commandsFile, "utf8")));
  const recordsText = await readFile(path.join(src, "records.ts"), "utf8");
  const records = new Set([...recordsText.matchAll(declared)].map((m) => m[1]));
  return { known, records };
}

test("the page's sources call only the core's commands, through the typed layer", async () => {
  const { known, records } = await context();
  const all = [];
  for (const file of await sources(src)) all.push(...problems(file, await readFile(file, "utf8"), known, records));
  assert.deepEqual(all, []);
  const layerText = await readFile(path.join(src, "commands.ts"), "utf8");
  assert.ok([...layerText.matchAll(call)].length > 50, "the layer names the commands");
});

test("the check refuses an unknown name, a call outside the layer and a record typed apart", async () => {
  const { known, records } = await context();
  const cases = [
    ["commands.ts", 'export const f = () => invoke<string>("no_such_command");', /names no_such_command, which the core does not have/],
    ["commands.ts", "export const f = (c: string) => invoke(c);", /names a computed command/],
    ["panels/x.tsx", 'invoke<number>("get_disappearing_timer", { conversationId });', /calls the bridge outside the command layer/],
    ["panels/x.tsx", 'invokePolled("get_messages", {}, last);', /calls the bridge outside the command layer/],
    ["sidebar/x.ts", "export interface Message {\n  id: string;\n}", /declares Message again/],
    ["commands.ts", 'export const f = () => invoke<boolean>("is_pin_configured");', null],
  ];
  for (const [rel, text, want] of cases) {
    const got = problems(path.join(src, rel), text, known, records);
    if (want === null) assert.deepEqual(got, [], text);
    else assert.match(got.join("\n"), want, text);
  }
});
