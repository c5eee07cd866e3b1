// The send click to the own bubble, in the real window (not run by CI). Run inside a session of
// its own:
//   platform/shell/tests/window/run_in_session.sh build/default/frontend/node_modules/.bin/node \
//     bench/conversation_send_bench.mjs      (with ZOLV_DESKTOP set to the zolv-desktop binary)
// A loopback contact (no key) is added through the dialog and opened; each round types a text,
// clicks Send as a pointer would, and the page notes the click (a capturing listener) and the
// first frame after the bubble with that text is in the list. Goal: median <= 100 ms over
// ZOLV_BENCH_SENDS sends (default 30).
import { startApp, waitFor } from "../platform/shell/tests/window/rig.mjs";

const ENTER = "\uE007";
const sends = Number(process.env.ZOLV_BENCH_SENDS ?? 30);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function typeKeys(s, text) {
  const actions = [];
  for (const ch of text) actions.push({ type: "keyDown", value: ch }, { type: "keyUp", value: ch });
  await s.cmd("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions }] });
}

const s = await startApp({ extraArgs: ["--test-kdf"] });
try {
  const prompt = () => s.execute(() => document.querySelector(".lock-prompt")?.textContent ?? null);
  await waitFor("the PIN set-up", async () => (await prompt()) === "Create a PIN to protect your messages", 30000);
  await waitFor("the PIN field", () => s.execute(() => document.activeElement?.classList.contains("lock-field")), 30000);
  await typeKeys(s, "2580" + ENTER);
  await waitFor("the confirmation", async () => (await prompt()) === "Confirm your PIN", 30000);
  await typeKeys(s, "2580" + ENTER);
  await waitFor("main", () => s.execute(() => document.querySelector(".screen")?.dataset.screen === "main"), 90000);
  await s.click(".sidebar button[aria-label='Add contact']");
  await s.typeInto("[role=dialog] input[placeholder='e.g. Alice']", "Bench Loop");
  await s.click("[role=dialog] button[type=submit]");
  await waitFor("the conversation open", () => s.execute(() => !!document.querySelector(".conversation[data-conversation-id]") && !document.querySelector("[role=dialog]")), 30000);

  const times = [];
  for (let i = 0; i < sends; i++) {
    const text = `bench message ${i}`;
    await s.typeInto(".conversation textarea[aria-label='Message']", text);
    // Armed after typing: the click's time, then the first frame with the bubble drawn.
    await s.execute((t) => {
      window.__bench = { clicked: null, shown: null };
      document.addEventListener("click", (e) => {
        if (e.target instanceof Element && e.target.closest(".conv-send")) window.__bench.clicked = performance.now();
      }, { capture: true, once: true });
      const list = document.querySelector(".conv-list");
      const seen = () => [...list.querySelectorAll(".conv-row.mine .conv-text")].some((n) => n.textContent === t);
      const obs = new MutationObserver(() => {
        if (!seen()) return;
        obs.disconnect();
        requestAnimationFrame(() => (window.__bench.shown = performance.now()));
      });
      obs.observe(list, { childList: true, subtree: true, characterData: true });
    }, text);
    await s.click(".conversation button.conv-send");
    const b = await waitFor("the bubble", () => s.execute(() => (window.__bench.shown !== null ? window.__bench : null)), 30000);
    times.push(b.shown - b.clicked);
  }
  console.log(`send click to own bubble (loopback contact): median ${median(times).toFixed(1)} ms, ` +
    `max ${Math.max(...times).toFixed(1)} ms over ${times.length} sends (goal median <= 100 ms)`);
  console.log(`all: ${times.map((t) => t.toFixed(0)).join(", ")}`);
} finally {
  await s.close();
}
