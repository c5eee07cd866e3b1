import assert from "node:assert/strict";
import { readdirSync, statSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { dataDir, run, startDesktop, waitFor, windowInfo, zolvWindow } from "./rig.mjs";

// Every file and folder below `root`, with its mode.
function walk(root) {
  const out = [];
  const visit = (p) => {
    const st = statSync(p);
    out.push({ p, dir: st.isDirectory(), mode: st.mode & 0o777 });
    if (st.isDirectory()) for (const e of readdirSync(p)) visit(path.join(p, e));
  };
  visit(root);
  return out;
}

test("a bare launch: start line on standard output, 1200 by 800, minimum 800 by 600, private data only", async () => {
  const home = process.env.HOME;
  const before = new Set(walk(home).map((e) => e.p));
  const app = startDesktop();
  const id = await zolvWindow();
  const info = await waitFor("the window mapped", async () => {
    const i = await windowInfo(id);
    return i.mapState === "IsViewable" ? i : null;
  });
  assert.equal(info.width, 1200);
  assert.equal(info.height, 800);
  const hints = await run("xprop", ["-id", id, "WM_NORMAL_HINTS"]);
  assert.match(hints.stdout, /program specified minimum size: 800 by 600/);
  const name = await run("xprop", ["-id", id, "WM_NAME"]);
  assert.match(name.stdout, /"ZOLV"/);
  // Let the page load and settle its storage before looking at the disk.
  await new Promise((r) => setTimeout(r, 1500));
  await app.stop();

  assert.match(app.out.stdout, /INFO|info/);
  assert.match(app.out.stdout, / info zolv_desktop_lib: \[ZOLV\] Desktop app starting\.\.\.\n/);

  const keyrings = path.join(process.env.XDG_DATA_HOME, "keyrings");
  const added = walk(home).filter((e) => !before.has(e.p) && !e.p.startsWith(keyrings));
  const outside = added.filter((e) => e.p !== dataDir && !e.p.startsWith(dataDir + "/"));
  // Only the folders leading to the data folder may appear outside it.
  assert.deepEqual(
    outside.filter((e) => !(e.dir && dataDir.startsWith(e.p + "/"))).map((e) => e.p),
    [],
  );
  const inside = walk(dataDir);
  assert.ok(inside.some((e) => e.p.includes("/webview")), "web view data lives in the data folder");
  const wrong = inside.filter((e) => e.mode !== (e.dir ? 0o700 : 0o600)).map((e) => `${e.mode.toString(8)} ${e.p}`);
  assert.deepEqual(wrong, []);
});

test("with ZOLV_LOG=warn the start line is not written", async () => {
  const app = startDesktop([], { ZOLV_LOG: "warn" });
  await zolvWindow();
  await app.stop();
  assert.doesNotMatch(app.out.stdout, /Desktop app starting/);
});

test("an unknown option is refused with the usage line", async () => {
  const r = await run(process.env.ZOLV_DESKTOP, ["--no-such-option"]);
  assert.equal(r.code, 2);
  assert.match(r.stderr, /usage: zolv-desktop/);
});
