// Window benchmarks over WebDriver (not run by CI). Run inside a session of its own:
//   platform/shell/tests/window/run_in_session.sh build/default/frontend/node_modules/.bin/node \
//     bench/window_bench.mjs            (with ZOLV_DESKTOP set to the zolv-desktop binary)
// Goals: launch to first contentful paint, median <= 700 ms under Xvfb; bridge round trip of
// get_notification_privacy without a database, median <= 1 ms, 1,000 in flight all answered;
// launch to the lock screen's first render (its performance mark), median <= 1 s, also counted
// from the application's own process start (without WebKitWebDriver's start). With ZOLV_DIST
// set, the size of each built asset is printed.
import { readFileSync, readdirSync, statSync } from "node:fs";
import path from "node:path";

import { startApp, waitFor } from "../platform/shell/tests/window/rig.mjs";

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const launches = Number(process.env.ZOLV_BENCH_LAUNCHES ?? 7);

// When the application's own process started (epoch ms, to the kernel's 10 ms tick): the
// WebDriver's child, found through /proc.
const bootMs = Date.now() - Number(readFileSync("/proc/uptime", "utf8").split(" ")[0]) * 1000;
function appStartedMs(driverPid) {
  for (const t of readdirSync(`/proc/${driverPid}/task`)) {
    for (const pid of readFileSync(`/proc/${driverPid}/task/${t}/children`, "utf8").split(" ").filter(Boolean)) {
      const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
      if (!stat.includes("(zolv-desktop)")) continue;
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
console.log(`launch to first contentful paint: median ${median(paints).toFixed(0)} ms over ${paints.length} launches ` +
  `(goal <= 700 ms): ${paints.map((p) => p.toFixed(0)).join(", ")}`);
console.log(`launch to the lock screen: median ${median(locks).toFixed(0)} ms over ${locks.length} launches ` +
  `(goal <= 1000 ms): ${locks.map((p) => p.toFixed(0)).join(", ")}`);
console.log(`the application's own process start to the lock screen: median ${median(ownLocks).toFixed(0)} ms ` +
  `(to the kernel's 10 ms tick): ${ownLocks.map((p) => p.toFixed(0)).join(", ")}`);
if (process.env.ZOLV_DIST) {
  for (const name of readdirSync(process.env.ZOLV_DIST).sort()) {
    console.log(`asset ${name}: ${statSync(path.join(process.env.ZOLV_DIST, name)).size} bytes`);
  }
}
