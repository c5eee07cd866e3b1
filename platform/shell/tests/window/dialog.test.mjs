import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { run, sleep, startApp, waitFor, work } from "./rig.mjs";

let s;
before(async () => {
  s = await startApp();
});
after(async () => {
  await s?.close();
});

// Starts the picker from the page; the answer lands in window.__picked.
async function pick(filters) {
  await s.execute((f) => {
    window.__picked = undefined;
    zolvPost(JSON.stringify({ id: 3, cmd: "plugin:dialog|open", args: { filters: f, multiple: false } })).then((r) => {
      window.__picked = JSON.parse(r);
    });
  }, filters);
  return waitFor("the file dialog", async () => {
    const r = await run("xdotool", ["search", "--onlyvisible", "--name", "^Open File$"]);
    return r.stdout.split("\n").filter(Boolean)[0];
  });
}

const answer = () => waitFor("the picker's answer", () => s.execute(() => window.__picked ?? null));

test("the typed path comes back; Escape gives null", async () => {
  const dir = path.join(work, "pick");
  mkdirSync(dir, { recursive: true });
  const file = path.join(dir, "photo.png");
  writeFileSync(file, "not really a png");

  let dialog = await pick([{ name: "Images", extensions: ["png", "jpg"] }]);
  await run("xdotool", ["windowfocus", "--sync", dialog]);
  // Open the location field first, so no typed character lands anywhere else.
  await run("xdotool", ["key", "ctrl+l"]);
  await sleep(300);
  await run("xdotool", ["type", "--delay", "20", file]);
  await sleep(300);
  await run("xdotool", ["key", "Return"]);
  assert.deepEqual(await answer(), { id: 3, ok: file });

  dialog = await pick([]);
  await run("xdotool", ["windowfocus", "--sync", dialog]);
  await run("xdotool", ["key", "Escape"]);
  assert.deepEqual(await answer(), { id: 3, ok: null });
});

test("more than one file is not offered", async () => {
  assert.deepEqual(await s.invoke("plugin:dialog|open", { filters: [], multiple: true }), {
    id: 1,
    err: "Only one file can be picked",
  });
});
