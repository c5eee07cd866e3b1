// The conversation view against a real second peer: the window (A) and a zolv-headless process
// (B, its own data folder, the same session bus and keyring) on loopback in this test's namespace.
// B dials A's listen address; then texts, receipts, a reply, a file and a reaction cross between
// them, each checked where the other side can see it.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { run, startApp, waitFor, work, zolvWindow } from "./rig.mjs";

const ENTER = "\uE007";
const record = path.join(work, "opened.txt");

// A default handler for web links that records the one argument it is given.
function installHandler() {
  const apps = path.join(process.env.XDG_DATA_HOME, "applications");
  mkdirSync(apps, { recursive: true });
  const script = path.join(work, "record-link.sh");
  writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$*" >> '${record}'\n`);
  chmodSync(script, 0o755);
  writeFileSync(
    path.join(apps, "zolv-test-links.desktop"),
    `[Desktop Entry]\nType=Application\nName=Link recorder\nExec=${script} %u\n` +
      "MimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n",
  );
  mkdirSync(process.env.XDG_CONFIG_HOME, { recursive: true });
  writeFileSync(
    path.join(process.env.XDG_CONFIG_HOME, "mimeapps.list"),
    "[Default Applications]\n" + ["http", "https"].map((s) => `x-scheme-handler/${s}=zolv-test-links.desktop\n`).join(""),
  );
}
const recorded = () => (existsSync(record) ? readFileSync(record, "utf8").split("\n").filter(Boolean) : []);

// Peer B: zolv-headless with its own data folder, answers by id and events in order.
function startPeer(dataHome) {
  mkdirSync(dataHome, { recursive: true, mode: 0o700 });
  const child = spawn(process.env.ZOLV_HEADLESS, ["--test-batching"], {
    stdio: ["pipe", "pipe", "pipe"],
    env: { ...process.env, XDG_DATA_HOME: dataHome, ZOLV_LOG: "info" },
  });
  const answers = new Map();
  const events = [];
  let stderr = "";
  let buf = "";
  let next = 1;
  child.stderr.on("data", (d) => (stderr += d));
  child.stdout.on("data", (d) => {
    buf += d;
    let i;
    while ((i = buf.indexOf("\n")) >= 0) {
      const msg = JSON.parse(buf.slice(0, i));
      buf = buf.slice(i + 1);
      if ("event" in msg) events.push(msg);
      else answers.get(msg.id)?.(msg);
    }
  });
  const peer = {
    events,
    stderr: () => stderr,
    call(cmd, args = {}) {
      const id = next++;
      const answer = new Promise((resolve) => answers.set(id, resolve));
      child.stdin.write(JSON.stringify({ id, cmd, args }) + "\n");
      return answer;
    },
    async ok(cmd, args = {}) {
      const a = await peer.call(cmd, args);
      assert.ok("ok" in a, `${cmd}: ${JSON.stringify(a)}\n${stderr.slice(-3000)}`);
      return a.ok;
    },
    eventsNamed: (name) => events.filter((e) => e.event === name).map((e) => e.payload),
    async close() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      child.stdin.end();
      const exited = once(child, "exit");
      const timer = setTimeout(() => child.kill("SIGKILL"), 20000);
      await exited;
      clearTimeout(timer);
    },
  };
  return peer;
}

async function typeKeys(session, text) {
  const actions = [];
  for (const ch of text) actions.push({ type: "keyDown", value: ch }, { type: "keyUp", value: ch });
  await session.cmd("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions }] });
}

async function unlockFirstTime(app) {
  const prompt = () => app.execute(() => document.querySelector(".lock-prompt")?.textContent ?? null);
  await waitFor("the PIN set-up", async () => (await prompt()) === "Create a PIN to protect your messages", 30000);
  await waitFor("the PIN field focused", () => app.execute(() => document.activeElement?.classList.contains("lock-field")), 30000);
  await typeKeys(app, "2580" + ENTER);
  await waitFor("the confirmation", async () => (await prompt()) === "Confirm your PIN", 30000);
  await typeKeys(app, "2580" + ENTER);
  await waitFor("main", () => app.execute(() => document.querySelector(".screen")?.dataset.screen === "main"), 90000);
}

// A right click on a message row, as a pointer would do it.
async function contextClick(app, css) {
  const r = await app.execute((c) => {
    const b = document.querySelector(c).getBoundingClientRect();
    return { x: Math.round(b.left + b.width / 2), y: Math.round(b.top + b.height / 2) };
  }, css);
  const win = await zolvWindow();
  const out = await run("xdotool", ["mousemove", "--window", win, String(r.x), String(r.y), "click", "3"]);
  assert.equal(out.code, 0, out.stderr);
}

// Clicks the open message menu's item with that label.
async function clickMenuItem(app, labelText) {
  const ref = await waitFor(`the menu item ${labelText}`, async () => {
    const found = await app.cmd("POST", "/elements", {
      using: "xpath",
      value: `//div[@role='menu']//button[@role='menuitem'][contains(., '${labelText}')]`,
    });
    return found[0] ?? null;
  });
  await app.cmd("POST", `/element/${ref["element-6066-11e4-a52e-4f735466cecf"]}/click`, {});
}

// What A shows of one message row, found by its text.
const rowOf = (app, text) =>
  app.execute((t) => {
    const row = [...document.querySelectorAll(".conv-row")].find((r) => r.querySelector(".conv-text")?.textContent === t);
    if (!row) return null;
    return {
      id: row.id,
      mine: row.classList.contains("mine"),
      html: row.querySelector(".conv-text").innerHTML,
      strong: [...row.querySelectorAll(".conv-text strong")].map((s) => s.textContent),
      cards: [...row.querySelectorAll(".conv-card")].map((c) => c.title),
      meta: row.querySelector(".conv-meta")?.textContent ?? "",
      chips: [...row.querySelectorAll(".conv-chip-emoji")].map((c) => c.textContent),
    };
  }, text);

test("a second peer: texts, link card, receipts, reply, file and reaction through the window", async () => {
  installHandler();
  const app = await startApp({ extraArgs: ["--test-kdf"] });
  let b = null;
  try {
    await unlockFirstTime(app);

    // A's node is started by the main screen; B dials its loopback listen address.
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

    // B's text shows in A verbatim, bold inside <strong>, with one link card.
    const url = "https://example.org/x";
    const text = `<b>hi</b> & **bold** ${url}`;
    const shown = text.replace("**bold**", "bold");
    const fromB = (await b.ok("send_message", { conversationId: cb, plaintext: text })).id;
    await waitFor("B's conversation listed in A", () => app.execute(() => document.querySelectorAll(".conversation-row").length === 1), 30000);
    await app.click(".conversation-row");
    const row = await waitFor("B's text in A", () => rowOf(app, shown), 15000);
    assert.equal(row.id, `msg-${fromB}`);
    assert.equal(row.mine, false);
    assert.deepEqual(row.strong, ["bold"]);
    assert.ok(row.html.includes("&lt;b&gt;hi&lt;/b&gt; &amp; "), row.html);
    assert.deepEqual(row.cards, [url]);

    // The card opens exactly that address at the default handler; the page stays.
    await app.click(`#msg-${fromB} .conv-card`);
    await waitFor("the link recorded", () => recorded().length >= 1, 15000);
    assert.deepEqual(recorded(), [url]);
    assert.match(await app.url(), /^zolv:\/\/app\//);

    // A has opened the conversation: B's copy turns read.
    const statusAtB = async (id) => (await b.ok("get_messages", { conversationId: cb })).find((m) => m.id === id)?.status;
    await waitFor("B's message read", async () => (await statusAtB(fromB))?.startsWith("read:"), 30000);

    // A replies through the menu's Reply and the composer.
    await contextClick(app, `#msg-${fromB}`);
    await clickMenuItem(app, "Reply");
    await app.find(".conv-reply-banner");
    const replyText = "a reply from the window";
    await app.typeInto(".conversation textarea[aria-label='Message']", replyText);
    await app.click(".conversation button.conv-send");

    // Its label: Sent, then Delivered; Read once B marks it read.
    const labels = [];
    const label = async () => {
      const r = await rowOf(app, replyText);
      const word = r?.meta.split(" ")[0];
      if (word && labels.at(-1) !== word) labels.push(word);
      return word;
    };
    await waitFor("A's reply delivered", async () => (await label()) === "Delivered", 30000);
    const gotReply = await waitFor(
      "the reply at B",
      async () => (await b.ok("get_messages", { conversationId: cb })).find((m) => m.text === replyText),
      15000,
    );
    assert.equal(gotReply.reply_to_id, fromB);
    assert.equal(gotReply.reply_to_text, text);
    assert.equal(gotReply.is_mine, false);
    await b.ok("mark_messages_read", { conversationId: cb });
    await waitFor("A's reply read", async () => (await label()) === "Read", 30000);
    assert.deepEqual(labels, ["Sent", "Delivered", "Read"]);

    // A 1 MB file from B shows as an attachment.
    const filePath = path.join(work, "one-mb.bin");
    writeFileSync(filePath, Buffer.alloc(1024 * 1024, 7));
    await b.ok("send_file_message", { conversationId: cb, filePath });
    await waitFor(
      "the attachment in A",
      () =>
        app.execute(() =>
          [...document.querySelectorAll(".conv-row.theirs .conv-file-name")].some((n) => n.textContent === "one-mb.bin"),
        ),
      60000,
    );

    // A's quick reaction reaches B as "message-reaction".
    await contextClick(app, `#msg-${fromB}`);
    await clickMenuItem(app, "React");
    await app.click(".conv-quick button[aria-label='React 👍']");
    await waitFor("the reaction at B", () => b.eventsNamed("message-reaction").length > 0, 30000);
    assert.deepEqual(b.eventsNamed("message-reaction"), [{ conversation_id: cb, emoji: "👍", message_id: fromB }]);
    await waitFor("A's own chip", async () => (await rowOf(app, shown))?.chips.includes("👍"), 15000);

    // Nothing else reached the handler, and the window is still the app.
    assert.deepEqual(recorded(), [url]);
    assert.match(await app.url(), /^zolv:\/\/app\//);
  } finally {
    await b?.close();
    await app.close();
  }
});
