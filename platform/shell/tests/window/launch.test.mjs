// The start command's last step (scripts/launch) as a new user meets it.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import { existsSync, statSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { run, windowInfo, zolvWindow } from "./rig.mjs";

const launch = new URL("../../../../scripts/launch", import.meta.url).pathname;
const build = path.resolve(path.dirname(process.env.ZOLV_DESKTOP), "..");

// Runs scripts/launch without a display or a session bus; feeds it JSON lines and returns the
// answers in order.
async function headlessSession(env, lines) {
  const clean = { ...process.env, ...env, ZOLV_BUILD_DIR: build };
  for (const k of ["DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"]) delete clean[k];
  const child = spawn(launch, [], { env: clean, stdio: ["pipe", "pipe", "pipe"] });
  let out = "";
  let err = "";
  child.stdout.on("data", (d) => (out += d));
  child.stderr.on("data", (d) => (err += d));
  // The script may end before it has read a line (no password): writing then fails with EPIPE,
  // which is its answer, not the test's fault.
  child.stdin.on("error", (e) => {
    if (e.code !== "EPIPE") err += `\nstdin: ${e.message}`;
  });
  for (const l of lines) child.stdin.write(JSON.stringify(l) + "\n");
  child.stdin.end();
  // "close": the process has ended and its output has been read to the end.
  const [code] = await once(child, "close");
  const answers = out.split("\n").filter(Boolean).map((l) => JSON.parse(l)).sort((a, b) => a.id - b.id);
  return { code, answers, stderr: err };
}

test("with a display the start command opens the window titled ZOLV", async () => {
  const child = spawn(launch, [], { env: { ...process.env, ZOLV_BUILD_DIR: build }, stdio: ["ignore", "ignore", "pipe"] });
  let err = "";
  child.stderr.on("data", (d) => (err += d));
  // Listened for from the start: a command that ends early must not leave the test waiting.
  const exited = once(child, "exit");
  try {
    const id = await zolvWindow();
    const name = await run("xprop", ["-id", id, "WM_NAME"]);
    assert.match(name.stdout, /"ZOLV"/);
    assert.equal((await windowInfo(id)).width, 1200);
  } catch (e) {
    e.message += `\nthe start command wrote:\n${err}`;
    throw e;
  } finally {
    child.kill("SIGTERM");
    await exited;
  }
});

test("without a display or a Secret Service a private keyring keeps the data, opened by the same password", async () => {
  const home = path.join(process.env.ZOLV_TEST_WORK, "fresh-user");
  const env = { HOME: home, XDG_DATA_HOME: path.join(home, ".local/share"), ZOLV_KEYRING_PASSWORD: "correct horse" };
  const first = await headlessSession(env, [
    { id: 1, cmd: "init_persistence", args: {} },
    { id: 2, cmd: "set_display_name", args: { name: "Ada" } },
  ]);
  assert.equal(first.code, 0, first.stderr);
  assert.deepEqual(first.answers, [{ id: 1, ok: null }, { id: 2, ok: null }], first.stderr);
  assert.match(first.stderr, /No Secret Service in this session: using a private keyring in .*org\.zolv\.desktop\/keyring/);
  const keyrings = path.join(env.XDG_DATA_HOME, "org.zolv.desktop", "keyring", "keyrings");
  assert.ok(existsSync(keyrings), "the keyring lives in the data folder");
  assert.equal(statSync(path.join(env.XDG_DATA_HOME, "org.zolv.desktop", "keyring")).mode & 0o777, 0o700);

  const second = await headlessSession(env, [
    { id: 1, cmd: "init_persistence", args: {} },
    { id: 2, cmd: "get_display_name", args: {} },
  ]);
  assert.equal(second.code, 0, second.stderr);
  assert.deepEqual(second.answers[0], { id: 1, ok: null }, second.stderr);

  const none = await headlessSession({ ...env, ZOLV_KEYRING_PASSWORD: "" }, [{ id: 1, cmd: "init_persistence", args: {} }]);
  assert.equal(none.code, 1);
  assert.deepEqual(none.answers, []);
  assert.match(none.stderr, /no keyring password: set ZOLV_KEYRING_PASSWORD/);
});
