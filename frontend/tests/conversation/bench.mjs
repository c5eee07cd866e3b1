// Benchmark (not a test): the conversation view with 5,000 messages in headless Chromium.
// Prints the first render (the answer handed over → rows laid out) and the main-thread time of a
// poll with nothing new and with one new message (answer handed over → rendered and laid out),
// and the long tasks seen. The bridge answers inside the page, so only the page's work is timed.
// Goals: first render ≤ 200 ms; per poll median ≤ 8 ms; no long task over 50 ms.
// Usage: node tests/conversation/bench.mjs [messages] [polls]
import { launch } from "../rig.mjs";
import { openConversation } from "./harness.mjs";

const N = Number(process.argv[2] ?? 5000);
const POLLS = Number(process.argv[3] ?? 30);

const browser = await launch();
const rig = await openConversation(browser, {}, { viewport: { width: 1200, height: 800 } });
const { page } = rig;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

try {
  const result = await page.evaluate(
    async ([n, polls]) => {
      const words = ["secure", "**bold**", "peer", "`code`", "ratchet", "hello", "*soft*", "key", "session", "message"];
      const make = (i) => ({
        id: `m${i}`,
        conversation_id: "c1",
        text:
          Array.from({ length: 6 + (i % 25) }, (_, k) => words[(i + k) % words.length]).join(" ") +
          (i % 20 === 0 ? ` https://example.org/page/${i}` : ""),
        timestamp: 1700000000000 + i * 60000,
        is_mine: i % 2 === 0,
        status: i % 3 === 0 ? `read:${1700000000000 + i * 60000}` : "delivered",
        encrypted_size: 0,
        ratchet_message_number: 0,
        reactions: i % 15 === 0 ? [{ emoji: "👍", count: 2, is_mine: false }] : [],
        forwarded: false,
        view_once: false,
      });
      const list = Array.from({ length: n + polls }, (_, i) => make(i));
      // Every answer text is made before the timing starts: making them is the core's work.
      const replies = Array.from({ length: polls + 1 }, (_, k) => JSON.stringify(list.slice(0, n + k)));
      let reply = replies[0];
      let handedAt = 0;
      let onAnswer = null;
      window.webkit = {
        messageHandlers: {
          zolv: {
            postMessage(text) {
              const { id, cmd } = JSON.parse(text);
              const hand = (t) => window.dispatchEvent(new CustomEvent("zolv-answer", { detail: t }));
              if (cmd === "get_messages") {
                // The answer text as the shell hands it over, in one piece (a template literal
                // makes a rope, which a regular expression flattens); the page's parse is timed.
                const t = `{"id":${id},"ok":${reply}}`;
                /\u0000/.test(t);
                setTimeout(() => {
                  handedAt = performance.now();
                  hand(t);
                  onAnswer?.();
                }, 0);
                return;
              }
              setTimeout(() => hand(`{"id":${id},"ok":null}`), 0);
            },
          },
        },
      };
      const longTasks = [];
      let phase = "first render";
      new PerformanceObserver((l) => l.getEntries().forEach((e) => longTasks.push(`${phase}: ${Math.round(e.duration)}`))).observe({
        type: "longtask",
      });
      // Answer handed over → microtasks (parse, merge, render) → a task later with layout forced.
      const settled = () =>
        new Promise((resolve) => {
          onAnswer = () => {
            onAnswer = null;
            setTimeout(() => {
              void document.querySelector(".conv-list")?.scrollHeight;
              resolve(performance.now() - handedAt);
            }, 0);
          };
        });

      const first = settled();
      window.__conv.mount("c1");
      const firstRender = await first;
      const rows = document.querySelectorAll(".conv-row").length;
      await new Promise((r) => setTimeout(r, 500));
      const events = await import("/events.js");
      void events;
      const poll = async () => {
        const done = settled();
        window.__zolvEvent("message-received", '{"conversation_id":"c1"}');
        const t = await done;
        await new Promise((r) => setTimeout(r, 30));
        return t;
      };
      phase = "polls";
      const idle = [];
      for (let i = 0; i < polls; i++) idle.push(await poll());
      const fresh = [];
      for (let i = 0; i < polls; i++) {
        reply = replies[i + 1];
        fresh.push(await poll());
        await new Promise((r) => setTimeout(r, 400));
      }
      return { rows, firstRender, idle, fresh, longTasks, finalRows: document.querySelectorAll(".conv-row").length };
    },
    [N, POLLS],
  );
  const f = (x) => x.toFixed(1);
  console.log(`messages: ${N} (rows drawn: ${result.rows}, after the new ones: ${result.finalRows})`);
  console.log(`first render: ${f(result.firstRender)} ms (goal ≤ 200)`);
  console.log(`poll, nothing new: median ${f(median(result.idle))} ms, max ${f(Math.max(...result.idle))} ms (goal median ≤ 8)`);
  console.log(`poll, one new message: median ${f(median(result.fresh))} ms, max ${f(Math.max(...result.fresh))} ms (goal median ≤ 8)`);
  console.log(`long tasks (ms): ${JSON.stringify(result.longTasks)} (goal: none over 50 ms)`);
} finally {
  await rig.close();
  await browser.close();
}
