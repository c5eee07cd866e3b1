// The bridge under a long session's load: thousands of calls from the page while a second peer's
// texts and typing keep events coming, with the page reloaded in the middle of a burst and the
// theme switched before each load. The window's process must live through it all and every call
// of a page that stays must be answered, under its own id, with its own command's answer.
import assert from "node:assert/strict";
import path from "node:path";
import { after, test } from "node:test";

import { appPid, sleep, startApp, startPeer, unlockFirstTime, waitFor, work } from "./rig.mjs";

const THEMES = ["midnight-blue", "forest-green", "phantom-purple", "arctic-white", "pure-black", "zolv-red"];
const ROUNDS = 10;
const ANSWERED_BURST = 500;
const CUT_BURST = 300;

let app = null;
let b = null;
after(async () => {
  await b?.close();
  await app?.close();
});

// A burst of calls, all awaited; what came back that does not fit its call, and the events seen.
function answeredBurst(session, round) {
  return session.executeAsync(
    async (r, n) => {
      if (!window.__seen) {
        window.__seen = { "message-received": 0, "peer-typing": 0 };
        const events = await import("/events.js");
        for (const name of Object.keys(window.__seen)) events.listen(name, () => window.__seen[name]++);
      }
      const cmds = ["get_display_name", "no_such_command", "get_network_status", "get_conversations"];
      const wrong = [];
      await Promise.all(
        Array.from({ length: n }, async (_, i) => {
          const id = `r${r}-${i}`;
          const cmd = cmds[i % cmds.length];
          const a = JSON.parse(await zolvPost(JSON.stringify({ id, cmd, args: {} })));
          const fits =
            a.id === id &&
            (cmd === "get_display_name"
              ? typeof a.ok === "string"
              : cmd === "no_such_command"
                ? a.err === "Command no_such_command not found"
                : cmd === "get_network_status"
                  ? a.ok !== null && typeof a.ok === "object" && !Array.isArray(a.ok)
                  : Array.isArray(a.ok));
          if (!fits) wrong.push(`${cmd} ${id}: ${JSON.stringify(a).slice(0, 200)}`);
        }),
      );
      return { wrong, seen: window.__seen };
    },
    round,
    ANSWERED_BURST,
  );
}

// Posts a burst without waiting, stores the next theme, and reloads while answers are on their way.
function cutBurst(session, round, theme) {
  return session.execute(
    (r, n, t, delay) => {
      window.__round = r;
      for (let i = 0; i < n; i++) {
        void zolvPost(JSON.stringify({ id: `c${r}-${i}`, cmd: i % 2 ? "get_conversations" : "get_display_name", args: {} }));
      }
      const config = JSON.parse(window.localStorage.getItem("zolv-theme-config") ?? "{}");
      window.localStorage.setItem("zolv-theme-config", JSON.stringify({ ...config, themeId: t }));
      setTimeout(() => window.location.reload(), delay);
      return true;
    },
    round,
    CUT_BURST,
    theme,
    round % 3,
  );
}

test("thousands of calls with events flowing, reloads and theme switches: no crash, every call answered", async () => {
  app = await startApp({ extraArgs: ["--test-kdf"] });
  await unlockFirstTime(app);
  const pid = appPid(app);
  assert.ok(pid, "the application's process");

  const status = await waitFor(
    "A's loopback listen address",
    async () => {
      const s = await app.invoke("get_network_status");
      return s.ok?.running && s.ok.listen_addresses.some((a) => a.startsWith("/ip4/127.0.0.1/udp/")) ? s.ok : null;
    },
    60000,
  );
  let aAddress = status.listen_addresses.find((a) => a.startsWith("/ip4/127.0.0.1/udp/"));
  if (!aAddress.includes("/p2p/")) aAddress += `/p2p/${status.local_peer_id}`;
  b = startPeer(path.join(work, "peer-b"));
  await b.ok("init_persistence");
  await b.ok("start_network");
  await b.ok("connect_to_peer", { addr: aAddress });
  await waitFor("B's session", () => b.eventsNamed("session-established").length > 0, 60000);
  const cb = b.eventsNamed("session-established")[0].conversation_id;

  // B keeps typing and sends a text now and then until the rounds are over.
  let stop = false;
  let sent = 0;
  const chatter = (async () => {
    for (let k = 0; !stop; k++) {
      await b.ok("send_typing_indicator", { conversationId: cb, isTyping: k % 2 === 0 });
      if (k % 10 === 0) {
        await b.ok("send_message", { conversationId: cb, plaintext: `tick ${k}` });
        sent++;
      }
      await sleep(10);
    }
  })();

  let seen = null;
  try {
    for (let round = 0; round < ROUNDS; round++) {
      const got = await answeredBurst(app, round);
      assert.deepEqual(got.wrong, [], `round ${round}`);

      const theme = THEMES[round % THEMES.length];
      await cutBurst(app, round, theme);
      await waitFor(
        "the page loaded again",
        async () => {
          try {
            return await app.execute(
              (r, t) =>
                window.__round !== r &&
                document.readyState === "complete" &&
                !!document.querySelector("h1") &&
                document.documentElement.dataset.theme === t,
              round,
              theme,
            );
          } catch {
            return false; // between two documents
          }
        },
        60000,
      );
      assert.equal(appPid(app), pid, `the application lives after round ${round}`);
    }
    // Events reach a page loaded after all those reloads.
    seen = await waitFor(
      "B's events in the last page",
      async () => {
        const got = await answeredBurst(app, ROUNDS);
        assert.deepEqual(got.wrong, []);
        return got.seen["message-received"] + got.seen["peer-typing"] > 0 ? got.seen : null;
      },
      60000,
    );
  } finally {
    stop = true;
    await chatter;
  }
  assert.ok(sent > 0, "B sent texts");
  assert.ok(seen["message-received"] + seen["peer-typing"] > 0, JSON.stringify(seen));
  assert.equal(appPid(app), pid, "the application lives");
  assert.deepEqual(await app.invoke("get_display_name"), { id: 1, ok: "ZOLV User" });
});
