// The page with the real core in the real window: first start (PIN set-up, genesis, main), the
// lock after a restart, the duress PIN's decoy, and what the web view keeps on disk.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import { readdirSync, statSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { dataDir, python, readJsonLines, run, sleep, startApp, waitFor } from "./rig.mjs";

// Keys go to the focused element (the hidden PIN field) as a keyboard would send them.
async function type(session, text) {
  await waitFor("the PIN field focused", () => session.execute(() => document.activeElement?.classList.contains("lock-field")));
  const actions = [];
  for (const ch of text) actions.push({ type: "keyDown", value: ch }, { type: "keyUp", value: ch });
  await session.cmd("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions }] });
}
const ENTER = "\uE007";

const shown = (session) =>
  session.execute(() => ({
    screen: document.querySelector(".screen")?.dataset.screen ?? null,
    prompt: document.querySelector(".lock-prompt")?.textContent ?? null,
    error: document.querySelector(".lock-error")?.textContent ?? null,
  }));
async function until(session, what, pred) {
  let last;
  try {
    return await waitFor(what, async () => pred((last = await shown(session))), 30000);
  } catch (e) {
    throw new Error(`${e.message}; the page showed ${JSON.stringify(last)}`);
  }
}

function files(root) {
  const out = [];
  const visit = (p) => {
    if (statSync(p).isDirectory()) for (const e of readdirSync(p)) visit(path.join(p, e));
    else out.push(p);
  };
  visit(root);
  return out;
}

const args = { extraArgs: ["--test-kdf"] };

test("first start: set-up twice, genesis draws a new identity, then main", async () => {
  const app = await startApp(args);
  try {
    await until(app, "the PIN set-up", (s) => s.prompt === "Create a PIN to protect your messages");
    // The bundled font comes through the scheme under the window's policy.
    const font = await app.executeAsync(async () => {
      await document.fonts.load("700 14px 'IBM Plex Mono'");
      await document.fonts.ready;
      return [...document.fonts].filter((f) => f.family.replace(/"/g, "") === "IBM Plex Mono" && f.status === "loaded").length;
    });
    assert.ok(font >= 1, `loaded faces: ${font}`);
    await type(app, "2580" + ENTER);
    await until(app, "the confirmation", (s) => s.prompt === "Confirm your PIN");
    await type(app, "2580" + ENTER);
    await until(app, "genesis", (s) => s.screen === "genesis");
    const drawn = await waitFor("the glyph drawn", () =>
      app.execute(() => {
        const c = document.querySelector("canvas");
        if (!c) return 0;
        const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
        let n = 0;
        for (let i = 0; i < d.length; i += 4) if (d[i] + d[i + 1] + d[i + 2] > 120) n++;
        return n > 50 ? n : 0;
      }),
      20000,
    );
    assert.ok(drawn > 50);
    await until(app, "main after genesis", (s) => s.screen === "main");
    const id = await app.invoke("get_identity");
    assert.equal(id.ok.public_key_bytes.length, 32);
    // A duress PIN and a contact of the real vault, for the second half.
    assert.deepEqual(await app.invoke("setup_duress_pin", { duressPin: "9731" }), { id: 1, ok: null });
    const added = await app.invoke("add_contact", { displayName: "Real Friend", publicKeyHex: "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a" });
    assert.ok(!("err" in added), JSON.stringify(added));
  } finally {
    await app.close();
  }
});

test("restart: the lock screen, a wrong PIN's text, then main with the real list", async () => {
  const app = await startApp(args);
  try {
    await until(app, "the lock screen", (s) => s.prompt === "Enter your PIN");
    await type(app, "1357" + ENTER);
    await until(app, "the wrong-PIN text", (s) => s.error === "Wrong PIN");
    await type(app, "2580" + ENTER);
    await until(app, "main", (s) => s.screen === "main");
    const list = await app.invoke("get_conversations");
    assert.deepEqual(list.ok.map((c) => c.display_name), ["Real Friend"]);
  } finally {
    await app.close();
  }
});

test("duress: only the decoy, also after the page loads again; the web view keeps only the theme key", async () => {
  const app = await startApp(args);
  try {
    await until(app, "the lock screen", (s) => s.prompt === "Enter your PIN");
    // Every change is checked, text and attributes (titles, labels) alike.
    await app.execute(() => {
      window.__seen = false;
      new MutationObserver(() => {
        if (document.documentElement.outerHTML.includes("Real Friend")) window.__seen = true;
      }).observe(document.documentElement, { subtree: true, childList: true, characterData: true, attributes: true });
    });
    await type(app, "9731" + ENTER);
    await until(app, "the decoy's main screen", (s) => s.screen === "main");
    // The main screen draws the list it is given: the decoy's rows are in the page.
    await waitFor(
      "the decoy's rows",
      () => app.execute(() => [...document.querySelectorAll(".conversation-row")].some((r) => r.textContent.includes("Mom"))),
      30000,
    );
    const decoy = (await app.invoke("get_conversations")).ok.map((c) => c.display_name).sort();
    assert.deepEqual(decoy, ["Alex", "Mom", "Work Group"]);
    assert.equal(await app.execute(() => window.__seen), false);
    // A page loaded again cannot bring the real vault back.
    await app.cmd("POST", "/refresh", {});
    await waitFor("the page again", () => app.execute(() => document.readyState === "complete" && !!document.querySelector(".screen")));
    await until(app, "the decoy again", (s) => s.screen === "main" || s.prompt === "Enter your PIN");
    assert.equal(await app.execute(() => document.documentElement.outerHTML.includes("Real Friend")), false);
    const again = (await app.invoke("get_conversations")).ok.map((c) => c.display_name).sort();
    assert.deepEqual(again, ["Alex", "Mom", "Work Group"]);
    assert.deepEqual(await app.execute(() => Object.keys(localStorage)), ["zolv-theme-config"]);
  } finally {
    await app.close();
  }

  // Whatever local storage the web view wrote holds that one key.
  const stores = files(path.join(dataDir, "webview")).filter((f) => /localstorage/i.test(f) && !/-(wal|shm|journal)$/.test(f));
  assert.ok(stores.length > 0, "a local storage file");
  const keys = await run(python, [
    "-c",
    `import sqlite3, sys, json
keys = set()
for f in sys.argv[1:]:
    db = sqlite3.connect(f)
    for (t,) in db.execute("select name from sqlite_master where type='table'"):
        cols = [c[1] for c in db.execute(f"pragma table_info('{t}')")]
        if 'key' in cols:
            keys.update(str(k) for (k,) in db.execute(f"select key from '{t}'"))
print(json.dumps(sorted(keys)))`,
    ...stores,
  ]);
  assert.equal(keys.code, 0, keys.stderr);
  assert.deepEqual(JSON.parse(keys.stdout), ["zolv-theme-config"]);
});

test("the core without a window: after the decoy, init_persistence opens nothing and the list stays the decoy's", async () => {
  const child = spawn(process.env.ZOLV_HEADLESS, ["--test-kdf"], { stdio: ["pipe", "pipe", "inherit"] });
  const pending = new Map();
  readJsonLines(child.stdout, (msg) => {
    if (msg.id !== undefined) pending.get(msg.id)?.(msg);
  });
  let next = 1;
  const call = (cmd, args = {}) => {
    const id = next++;
    const answer = new Promise((resolve) => pending.set(id, resolve));
    child.stdin.write(JSON.stringify({ id, cmd, args }) + "\n");
    return answer;
  };
  const listed = async () => (await call("get_conversations")).ok.map((c) => c.display_name).sort();
  try {
    assert.deepEqual(await call("init_persistence"), { id: 1, ok: null });
    assert.deepEqual(await listed(), ["Real Friend"]);
    assert.equal((await call("activate_decoy_vault")).ok, null);
    const again = await call("init_persistence");
    assert.equal(again.ok, null);
    assert.deepEqual(await listed(), ["Alex", "Mom", "Work Group"]);
  } finally {
    child.stdin.end();
    await once(child, "exit");
  }
});

test("the lockout line ends with the lockout, also after a PIN typed during it (a clock the test sets)", async () => {
  let now = Date.now();
  const app = await startApp({ extraArgs: ["--test-kdf", "--manual-clock", String(now)] });
  try {
    await until(app, "the lock screen", (s) => s.prompt === "Enter your PIN");
    const attempts = async () => (await app.invoke("get_lockout_state")).ok.failed_attempts;
    // Four wrong PINs make a lockout of 30 s.
    for (let n = await attempts(); n < 4; n++) {
      await type(app, "1357" + ENTER);
      await waitFor(`wrong PIN ${n + 1}`, async () => (await attempts()) === n + 1, 30000);
    }
    await until(app, "the lockout line", (s) => s.error === "Too many attempts. Try again in 30 seconds");
    // A PIN typed during the lockout: the core answers with its own lockout text.
    await app.execute(() => {
      window.__lockedAnswers = 0;
      window.addEventListener("zolv-answer", (e) => {
        if (String(e.detail).includes("Locked out. Try again in")) window.__lockedAnswers++;
      });
    });
    await type(app, "2580" + ENTER);
    await waitFor("the core's lockout answer", () => app.execute(() => window.__lockedAnswers === 1));
    now += 10_000;
    assert.deepEqual(await app.invoke("test:set_clock", { ms: now }), { id: 1, ok: null });
    await until(app, "the countdown", (s) => s.error === "Too many attempts. Try again in 20 seconds");
    now += 21_000;
    await app.invoke("test:set_clock", { ms: now });
    assert.equal((await app.invoke("get_lockout_state")).ok.is_locked_out, false);
    await until(app, "no lockout text", (s) => s.error === "");
    // Still nothing a second later, and the right PIN opens at once.
    await sleep(1500);
    assert.equal((await shown(app)).error, "");
    await type(app, "2580" + ENTER);
    await until(app, "main", (s) => s.screen === "main");
  } finally {
    await app.close();
  }
});
