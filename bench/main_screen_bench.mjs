// Main-screen benchmarks in headless Chromium with the fake bridge (not run by CI):
//   cd build/default/frontend && ZOLV_DIST=dist ZOLV_COMMANDS_JSON=commands.json \
//     node_modules/.bin/node ../../../bench/main_screen_bench.mjs
// Goals, with 1,000 conversations: main-thread time to apply one conversation-list poll, median
// <= 8 ms and no task over 50 ms; a palette keystroke to its results, median <= 16 ms.
import path from "node:path";

const rigPath = path.resolve("tests/main-rig.mjs");
const { conv, launch, openMain } = await import(rigPath);

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const N = 1000;
let round = 0;
const list = () =>
  Array.from({ length: N }, (_, i) =>
    conv(`c${i}`, `Contact ${i}`, {
      last_message_preview: `message ${i} of round ${i === round % N ? round : 0}`,
      last_message_time: 1_700_000_000_000 + i * 60_000,
      unread_count: i === round % N ? round : i % 3,
      is_group: i % 10 === 0,
    }),
  );

const browser = await launch();
const rig = await openMain(browser, {
  get_conversations: () => {
    round++;
    return list();
  },
  get_folders: () => [{ id: "f", name: "Work", conversation_ids: Array.from({ length: 200 }, (_, i) => `c${i * 5}`) }],
});
const { page } = rig;
await page.locator(".conversation-row").nth(N - 1).waitFor({ state: "attached" });

// Time from the answer's arrival to the end of the task that applied it (a MessageChannel message
// runs after the task's microtasks, where Preact draws).
await page.evaluate(() => {
  window.__applied = [];
  window.__long = [];
  new PerformanceObserver((l) => l.getEntries().forEach((e) => window.__long.push(e.duration))).observe({ type: "longtask" });
  const handler = window.webkit.messageHandlers.zolv;
  const post = handler.postMessage;
  const timed = new Set();
  handler.postMessage = (text) => {
    if (text.includes('"get_conversations"')) timed.add(JSON.parse(text).id);
    return post(text);
  };
  // Registered after the page's own listener, so it runs right after the answer was taken.
  window.addEventListener("zolv-answer", (e) => {
    const id = Number(/^\{"id":(\d+),/.exec(e.detail)?.[1]);
    if (!timed.delete(id)) return;
    const t0 = performance.now();
    const ch = new MessageChannel();
    ch.port1.onmessage = () => window.__applied.push(performance.now() - t0);
    ch.port2.postMessage(0);
  });
});
const polls = 40;
await browser.startTracing(page, { categories: ["devtools.timeline", "toplevel"] });
for (let i = 0; i < polls; i++) {
  await rig.emit("message-received", { conversation_id: "c1" });
  await page.waitForFunction((n) => window.__applied.length > n, i);
}
const trace = JSON.parse((await browser.stopTracing()).toString("utf8"));
const events = trace.traceEvents ?? trace;
const main = events.find((e) => e.name === "thread_name" && e.args?.name === "CrRendererMain");
const tasks = events
  .filter((e) => e.name === "ThreadControllerImpl::RunTask" && e.ph === "X" && main && e.tid === main.tid && e.pid === main.pid)
  .map((e) => e.dur / 1000)
  .sort((a, b) => b - a);
console.log(`renderer main-thread tasks: top ${polls}: median ${median(tasks.slice(0, polls)).toFixed(2)} ms, max ${tasks[0]?.toFixed(2)} ms`);
const applied = await page.evaluate(() => window.__applied);
const long = await page.evaluate(() => window.__long);

// A keystroke to its results in the DOM (Preact draws in the keystroke's own microtasks); the
// frame's paint is not counted: under headless software rendering the 12 px backdrop blur over
// 1,000 rows dominates it.
await page.keyboard.press("Control+K");
await page.evaluate(() => {
  window.__keys = [];
  let t0 = 0;
  window.addEventListener("keydown", () => (t0 = performance.now()), true);
  new MutationObserver(() => window.__keys.push(performance.now() - t0)).observe(document.querySelector(".palette-list"), {
    childList: true,
    subtree: true,
    characterData: true,
    attributes: true,
  });
});
for (let i = 0; i < 5; i++) {
  await page.keyboard.type("open settings", { delay: 20 });
  for (let k = 0; k < 13; k++) await page.keyboard.press("Backspace");
}
const keys = await page.evaluate(() => window.__keys);

console.log(`poll apply, ${N} conversations: median ${median(applied).toFixed(2)} ms, max ${Math.max(...applied).toFixed(2)} ms (goal median <= 8 ms)`);
console.log(`long tasks during polls: ${long.length ? long.map((d) => d.toFixed(0)).join(", ") : "none"} (goal none over 50 ms)`);
console.log(`palette keystroke: median ${median(keys).toFixed(2)} ms, max ${Math.max(...keys).toFixed(2)} ms (goal median <= 16 ms)`);
await rig.close();
await browser.close();
