import assert from "node:assert/strict";
import path from "node:path";
import { test } from "node:test";

import { helperScripts, helpers, python, run, sleep, startApp, startDesktop, startHelper, waitFor, windowInfo, zolvWindow } from "./rig.mjs";

const watcherScript = path.join(helperScripts, "sni_watcher.py");
const wmClose = (id) => run(path.join(helpers, "zolv-test-wm-close"), [id]);
const mapState = async (id) => (await windowInfo(id)).mapState;

async function startWatcher() {
  const w = startHelper(python, [watcherScript, "serve"]);
  await waitFor("the watcher", () => w.lines.some((l) => l.ready));
  return w;
}

async function item(watcher) {
  return waitFor("the tray item", () => watcher.lines.find((l) => l.service));
}

test("with a tray host: close hides, Open ZOLV brings the same page back, a second start raises it", async () => {
  const watcher = await startWatcher();
  const s = await startApp();
  try {
    const it = await item(watcher);
    const layout = JSON.parse((await run(python, [watcherScript, "layout", it.service, it.path])).stdout);
    assert.deepEqual(
      layout.map((e) => (e.type === "separator" ? "---" : e.label)),
      ["Open ZOLV", "---", "Quit"],
    );

    await s.execute(() => {
      window.__kept = "value put in by the test";
    });
    const id = await zolvWindow();
    assert.equal(await mapState(id), "IsViewable");

    await wmClose(id);
    await waitFor("the window hidden", async () => (await mapState(id)) === "IsUnMapped");
    await sleep(300);
    assert.equal(await mapState(id), "IsUnMapped");

    await run(python, [watcherScript, "click", it.service, it.path, "Open ZOLV"]);
    await waitFor("the window shown", async () => (await mapState(id)) === "IsViewable");
    assert.equal(await s.execute(() => window.__kept), "value put in by the test");

    await wmClose(id);
    await waitFor("the window hidden again", async () => (await mapState(id)) === "IsUnMapped");
    const second = await run(process.env.ZOLV_DESKTOP, []);
    assert.equal(second.code, 0, second.stderr);
    await waitFor("the first window raised", async () => (await mapState(id)) === "IsViewable");
    assert.equal(await s.execute(() => window.__kept), "value put in by the test");
  } finally {
    await s.close();
    await watcher.stop();
  }
});

test("Quit from the tray ends the process with 0 while the window is hidden", async () => {
  const watcher = await startWatcher();
  const app = startDesktop();
  try {
    const it = await item(watcher);
    const id = await zolvWindow();
    await waitFor("the window mapped", async () => (await mapState(id)) === "IsViewable");
    await wmClose(id);
    await waitFor("the window hidden", async () => (await mapState(id)) === "IsUnMapped");
    await run(python, [watcherScript, "click", it.service, it.path, "Quit"]);
    assert.deepEqual(await app.exited, { code: 0, signal: null });
  } finally {
    await app.stop();
    await watcher.stop();
  }
});

test("without a tray host a close quits as Quit does: the process ends with 0", async () => {
  const app = startDesktop();
  try {
    const id = await zolvWindow();
    await waitFor("the window mapped", async () => (await mapState(id)) === "IsViewable");
    await wmClose(id);
    assert.deepEqual(await app.exited, { code: 0, signal: null });
  } finally {
    await app.stop();
  }
});

test("with a tray host, Ctrl+Q in the window quits with 0", async () => {
  const watcher = await startWatcher();
  const app = startDesktop();
  try {
    await item(watcher);
    const id = await zolvWindow();
    await waitFor("the window mapped", async () => (await mapState(id)) === "IsViewable");
    await run("xdotool", ["windowfocus", "--sync", id]);
    await waitFor("the window focused", async () => (await run("xdotool", ["getwindowfocus"])).stdout.trim() === id, 10000);
    const key = await run("xdotool", ["key", "--clearmodifiers", "ctrl+q"]);
    assert.equal(key.code, 0, key.stderr);
    assert.deepEqual(await app.exited, { code: 0, signal: null });
  } finally {
    await app.stop();
    await watcher.stop();
  }
});
