// Window benchmarks over WebDriver (not run by CI). Run inside a session of its own:
//   platform/shell/tests/window/run_in_session.sh build/default/frontend/node_modules/.bin/node \
//     bench/window_bench.mjs            (with ZOLV_DESKTOP set to the zolv-desktop binary)
// Goals: launch to first contentful paint, median <= 700 ms under Xvfb; bridge round trip of
// get_notification_privacy without a database, median <= 1 ms, 1,000 in flight all answered;
// launch to the lock screen's first render (its performance mark), median <= 1 s, also counted
// from the application's own process start (without WebKitWebDriver's start). With ZOLV_DIST
// set, the size of each built asset is printed.
// Then, against the toolkit's floor (bench/zolv-floor: a bare window showing a static page through
// the same scheme, beside ZOLV_DESKTOP's build folder unless ZOLV_FLOOR names it): launch to the
// lock screen on a first start (new profile, no keychain item) and on a later start, each as a
// ratio to the floor's (goal <= 1.1), and from the last PIN digit to the next screen (set-up on the
// first start, unlock on the later one) beside one Argon2id at the PIN's cost timed in the same
// run (goal <= 1.1). With ZOLV_DESKTOP_BEFORE naming a second build, both are timed in turn.
// ZOLV_BENCH_ROUNDS (5) sets the rounds of that part; ZOLV_BENCH_LAUNCHES=0 skips the first part.
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, readdirSync, statSync } from "node:fs";
import path from "node:path";

import { desktop, run, startApp, waitFor, work } from "../platform/shell/tests/window/rig.mjs";

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const launches = Number(process.env.ZOLV_BENCH_LAUNCHES ?? 7);

// When the application's own process started (epoch ms, to the kernel's 10 ms tick): the
// WebDriver's child, found through /proc.
const bootMs = Date.now() - Number(readFileSync("/proc/uptime", "utf8").split(" ")[0]) * 1000;
function appStartedMs(driverPid, binary = desktop) {
  const comm = `(${path.basename(binary).slice(0, 15)})`;
  for (const t of readdirSync(`/proc/${driverPid}/task`)) {
    for (const pid of readFileSync(`/proc/${driverPid}/task/${t}/children`, "utf8").split(" ").filter(Boolean)) {
      const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
      if (!stat.includes(comm)) continue;
      const ticks = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[19]);
      return bootMs + ticks * 10;
    }
  }
  return null;
}

const paints = [];
const locks = [];
const ownLocks = [];
for (let i = 0; i < launches; i++) {
  // Includes starting WebKitWebDriver and its session, so it overstates the application's own start.
  const started = Date.now();
  const s = await startApp();
  // The page's clock starts when its navigation starts; add the time before it from our side.
  const t = await s.execute(() => {
    const fcp = performance.getEntriesByName("first-contentful-paint")[0];
    return { fcp: fcp ? fcp.startTime : null, origin: performance.timeOrigin };
  });
  if (t.fcp !== null) paints.push(t.origin + t.fcp - started);
  const lock = await waitFor("the lock screen", () =>
    s.execute(() => performance.getEntriesByName("zolv-lock-screen")[0]?.startTime ?? null),
  );
  locks.push(t.origin + lock - started);
  const own = appStartedMs(s.driver.child.pid);
  if (own !== null) ownLocks.push(t.origin + lock - own);
  if (i === launches - 1) {
    const rt = await s.executeAsync(async () => {
      const post = (id) => zolvPost(JSON.stringify({ id, cmd: "get_notification_privacy", args: {} }));
      const times = [];
      const t00 = performance.now();
      for (let k = 0; k < 300; k++) {
        const t0 = performance.now();
        await post(k);
        times.push(performance.now() - t0);
      }
      const mean = (performance.now() - t00) / 300;
      const t1 = performance.now();
      const answers = await Promise.all(Array.from({ length: 1000 }, (_, k) => post(10000 + k).then((r) => JSON.parse(r))));
      const burst = performance.now() - t1;
      const ok = answers.every((a, k) => a.id === 10000 + k && a.ok === "maximum");
      times.sort((a, b) => a - b);
      return { median: times[150], p99: times[296], mean, burst, ok };
    });
    // The page's clock is coarse (whole milliseconds here), so the mean of 300 in a row is shown too.
    console.log(`bridge round trip: median ${rt.median.toFixed(3)} ms, p99 ${rt.p99.toFixed(3)} ms, ` +
      `mean of 300 in a row ${rt.mean.toFixed(3)} ms (goal median <= 1 ms); ` +
      `1,000 in flight: ${rt.burst.toFixed(1)} ms, all answered under their ids: ${rt.ok}`);
  }
  await s.close();
}
if (launches > 0) {
console.log(`launch to first contentful paint: median ${median(paints).toFixed(0)} ms over ${paints.length} launches ` +
  `(goal <= 700 ms): ${paints.map((p) => p.toFixed(0)).join(", ")}`);
console.log(`launch to the lock screen: median ${median(locks).toFixed(0)} ms over ${locks.length} launches ` +
  `(goal <= 1000 ms): ${locks.map((p) => p.toFixed(0)).join(", ")}`);
console.log(`the application's own process start to the lock screen: median ${median(ownLocks).toFixed(0)} ms ` +
  `(to the kernel's 10 ms tick): ${ownLocks.map((p) => p.toFixed(0)).join(", ")}`);
}
if (process.env.ZOLV_DIST) {
  for (const name of readdirSync(process.env.ZOLV_DIST).sort()) {
    console.log(`asset ${name}: ${statSync(path.join(process.env.ZOLV_DIST, name)).size} bytes`);
  }
}

// ---- against the floor ----------------------------------------------------------------------
const rounds = Number(process.env.ZOLV_BENCH_ROUNDS ?? 5);
const floor = process.env.ZOLV_FLOOR ?? path.resolve(path.dirname(desktop), "../bench/zolv-floor");
const builds = [["after", desktop]];
if (process.env.ZOLV_DESKTOP_BEFORE) builds.unshift(["before", process.env.ZOLV_DESKTOP_BEFORE]);
const PIN = "258014";
let profiles = 0;

// A profile no start has seen: its own data, cache and configuration folders, and no master key
// in the session's keyring.
async function newProfile() {
  const home = path.join(work, `profile-${profiles++}`);
  mkdirSync(home, { recursive: true, mode: 0o700 });
  await run("secret-tool", ["clear", "service", "org.zolv.desktop", "account", "zolv_master_key"]);
  return {
    XDG_DATA_HOME: path.join(home, "data"),
    XDG_CACHE_HOME: path.join(home, "cache"),
    XDG_CONFIG_HOME: path.join(home, "config"),
  };
}

// One start: launch to the lock screen's mark, counted from our side before WebDriver starts
// (as above) and from the process's own start.
async function launch(binary, env) {
  const started = Date.now();
  const s = await startApp({ binary, env });
  const origin = await s.execute(() => performance.timeOrigin);
  const mark = await waitFor("the lock screen", () =>
    s.execute(() => performance.getEntriesByName("zolv-lock-screen")[0]?.startTime ?? null),
  );
  const own = appStartedMs(s.driver.child.pid, binary);
  return { s, total: origin + mark - started, own: own === null ? null : origin + mark - own };
}

// Key presses as the keyboard makes them, into the focused PIN field (which is hidden).
async function type(s, text) {
  await waitFor("the PIN field focused", () => s.execute(() => document.activeElement?.classList.contains("lock-field")));
  const actions = [];
  for (const ch of text) actions.push({ type: "keyDown", value: ch }, { type: "keyUp", value: ch });
  await s.cmd("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions }] });
}

const prompt = (s) => s.execute(() => document.querySelector(".lock-prompt")?.textContent ?? "");

// Types the PIN into the lock screen; resolves to the time from the last digit's key press to the
// next screen's commit, on the page's clock.
async function pinToNextScreen(s, setup) {
  await waitFor("the PIN entry", async () => (await prompt(s)) === (setup ? "Create a PIN to protect your messages" : "Enter your PIN"));
  if (setup) {
    await type(s, PIN);
    await waitFor("the confirmation", async () => (await prompt(s)) === "Confirm your PIN");
  }
  await s.execute(() => {
    const t = (window.__zolvPinTimes = { key: null, screen: null });
    addEventListener("keydown", () => (t.key = performance.now()), true);
    const seen = () => {
      if (t.screen === null && document.querySelector(".screen")?.getAttribute("data-screen") !== "pin") {
        t.screen = performance.now();
      }
    };
    new MutationObserver(seen).observe(document.body, { subtree: true, childList: true, attributes: true });
  });
  await type(s, PIN);
  const t = await waitFor("the next screen", () =>
    s.execute(() => (window.__zolvPinTimes.screen !== null ? window.__zolvPinTimes : null)), 60000);
  return t.screen - t.key;
}

const results = new Map();
const add = (key, v) => {
  if (v === null || v === undefined) return;
  if (!results.has(key)) results.set(key, []);
  results.get(key).push(v);
};
for (let r = 0; r < rounds; r++) {
  for (const [name, binary] of builds) {
    const env = await newProfile();
    const first = await launch(binary, env);
    add(`${name} first launch`, first.total);
    add(`${name} first launch (own)`, first.own);
    add(`${name} first PIN`, await pinToNextScreen(first.s, true));
    await first.s.close();
    const later = await launch(binary, env);
    add(`${name} later launch`, later.total);
    add(`${name} later launch (own)`, later.own);
    add(`${name} later PIN`, await pinToNextScreen(later.s, false));
    await later.s.close();
  }
  const env = await newProfile();
  for (const kind of ["first", "later"]) {
    const f = await launch(floor, env);
    add(`floor ${kind} launch`, f.total);
    add(`floor ${kind} launch (own)`, f.own);
    await f.s.close();
  }
  for (const ms of execFileSync(floor, ["--argon2id", "1"], { encoding: "utf8" }).split("\n").filter(Boolean)) {
    add("argon2id", Number(ms));
  }
}

const med = (key) => (results.has(key) ? median(results.get(key)) : NaN);
const all = (key) => (results.get(key) ?? []).map((v) => v.toFixed(0)).join(", ");
console.log(`\nover ${rounds} rounds (medians; every value after the colon):`);
console.log(`floor launch to its page, first start: ${med("floor first launch").toFixed(0)} ms (own ${med("floor first launch (own)").toFixed(0)} ms): ${all("floor first launch")}`);
console.log(`floor launch to its page, later start: ${med("floor later launch").toFixed(0)} ms (own ${med("floor later launch (own)").toFixed(0)} ms): ${all("floor later launch")}`);
console.log(`one Argon2id at the PIN's cost: ${med("argon2id").toFixed(0)} ms: ${all("argon2id")}`);
for (const [name] of builds) {
  for (const kind of ["first", "later"]) {
    const l = med(`${name} ${kind} launch`);
    const own = med(`${name} ${kind} launch (own)`);
    const fl = med(`floor ${kind} launch`);
    const flOwn = med(`floor ${kind} launch (own)`);
    console.log(`${name}: ${kind} start to the lock screen ${l.toFixed(0)} ms = ${(l / fl).toFixed(2)}x the floor ` +
      `(own process start: ${own.toFixed(0)} ms = ${(own / flOwn).toFixed(2)}x; goal <= 1.1x): ${all(`${name} ${kind} launch`)}`);
    const p = med(`${name} ${kind} PIN`);
    const a = med("argon2id");
    console.log(`${name}: ${kind} start, last PIN digit to the next screen ${p.toFixed(0)} ms = ${(p / a).toFixed(2)}x ` +
      `one Argon2id (goal <= 1.1x): ${all(`${name} ${kind} PIN`)}`);
  }
}
