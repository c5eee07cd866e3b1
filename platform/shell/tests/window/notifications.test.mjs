// The six notification commands through zolv-headless, against a stand-in notification server
// on this session's bus.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import path from "node:path";
import { test } from "node:test";

import { helperScripts, python, readJsonLines, sleep, startHelper, waitFor } from "./rig.mjs";

const serverScript = path.join(helperScripts, "notification_server.py");

// One zolv-headless process; call() answers {ok} or {err} for one command.
function headless() {
  const child = spawn(process.env.ZOLV_HEADLESS, ["--memory-keychain"], { stdio: ["pipe", "pipe", "pipe"] });
  const pending = new Map();
  const raw = new Map();
  let stderr = "";
  let next = 1;
  child.stderr.on("data", (d) => (stderr += d));
  readJsonLines(child.stdout, (msg, line) => {
    raw.set(msg.id, line);
    pending.get(msg.id)?.(msg);
  });
  return {
    call(cmd, args = {}) {
      const id = next++;
      const answer = new Promise((resolve) => pending.set(id, resolve));
      child.stdin.write(JSON.stringify({ id, cmd, args }) + "\n");
      return answer.then((m) => ({ ...("ok" in m ? { ok: m.ok } : { err: m.err }), raw: raw.get(id) }));
    },
    stderr: () => stderr,
    async close() {
      child.stdin.end();
      await once(child, "exit");
    },
  };
}

async function server(...flags) {
  const s = startHelper(python, [serverScript, ...flags]);
  await waitFor("the notification server", () => s.lines.some((l) => l.ready));
  return s;
}

const send = (h, privacyLevel, senderName, text) => h.call("send_notification", { senderName, text, privacyLevel });

test("the privacy level decides what a notification shows", async () => {
  const srv = await server();
  const h = headless();
  try {
    const e = "é";
    const text45 = "a".repeat(45);
    const text41 = e.repeat(41);
    const cases = [
      ["standard", "Ada", text45, { summary: "Ada", body: "a".repeat(40) }],
      ["standard", "Ada", "0123456789", { summary: "Ada", body: "0123456789" }],
      ["standard", "Ada", "", { summary: "Ada", body: "" }],
      ["standard", "Ada", text41, { summary: "Ada", body: e.repeat(40) }],
      ["standard", "<b>Ada</b>", "<i>hi</i> & <a href='x'>", { summary: "<b>Ada</b>", body: "<i>hi</i> & <a href='x'>" }],
      ["moderate", "Ada", "secret", { summary: "ZOLV", body: "Message from Ada" }],
      ["maximum", "Ada", "secret", { summary: "ZOLV", body: "New Message" }],
      ["Maximum", "Ada", "secret", { summary: "ZOLV", body: "New Message" }],
      ["OFF", "Ada", "secret", { summary: "ZOLV", body: "New Message" }],
      ["", "Ada", "secret", { summary: "ZOLV", body: "New Message" }],
      ["Standard", "Ada", "secret", { summary: "ZOLV", body: "New Message" }],
    ];
    for (const [level, sender, text] of cases) {
      const r = await send(h, level, sender, text);
      assert.equal(r.ok, null, `${level}: ${r.err}`);
    }
    assert.equal((await send(h, "off", "Ada", "secret")).ok, null);
    await waitFor("every notification", () => srv.lines.filter((l) => l.summary !== undefined).length >= cases.length);
    await sleep(300);
    const shown = srv.lines.filter((l) => l.summary !== undefined);
    assert.equal(shown.length, cases.length, "off shows nothing");
    shown.forEach((n, i) => {
      assert.equal(n.app, "ZOLV");
      assert.deepEqual({ summary: n.summary, body: n.body }, cases[i][3], `case ${i}`);
    });
    assert.match((await h.call("send_notification", { senderName: "Ada", text: "x" })).err, /privacyLevel/);
  } finally {
    await h.close();
    await srv.stop();
  }
});

test("a server that reads markup gets the body escaped", async () => {
  const srv = await server("--body-markup");
  const h = headless();
  try {
    const body = `<b>bold</b> <a href="https://example.org/">link</a> <img src="x.png"> & 'q'`;
    assert.equal((await send(h, "standard", "Ada <b>", body.slice(0, 40))).ok, null);
    await waitFor("the notification", () => srv.lines.some((l) => l.summary !== undefined));
    const n = srv.lines.find((l) => l.summary !== undefined);
    assert.equal(n.summary, "Ada <b>");
    assert.equal(n.body, `&lt;b&gt;bold&lt;/b&gt; &lt;a href=&quot;https://example.org`);
  } finally {
    await h.close();
    await srv.stop();
  }
});

test("without a notification server the D-Bus error is passed on", async () => {
  const h = headless();
  try {
    const r = await send(h, "maximum", "Ada", "x");
    assert.match(r.err, /^Notification failed: GDBus\.Error:org\.freedesktop\.DBus\.Error\.ServiceUnknown: /);
    assert.equal((await send(h, "off", "Ada", "x")).ok, null);
  } finally {
    await h.close();
  }
});

test("privacy level and rules without a database", async () => {
  const h = headless();
  try {
    const cases = [
      ["get_notification_privacy", {}, { ok: "maximum" }],
      ["set_notification_privacy", { level: "moderate" }, { ok: null }],
      ["get_notification_privacy", {}, { ok: "maximum" }],
      ["get_notification_rules", {}, { err: "Database not initialized" }],
      ["set_notification_rule", { ruleJson: '{"id":"a"}' }, { err: "Database not initialized" }],
      ["set_notification_rule", { ruleJson: '{"id":7}' }, { err: "Rule must have an 'id' field" }],
      ["set_notification_rule", { ruleJson: "[1]" }, { err: "Rule must have an 'id' field" }],
      ["set_notification_rule", { ruleJson: '{"name":"x"}' }, { err: "Rule must have an 'id' field" }],
      ["delete_notification_rule", { ruleId: "a" }, { err: "Database not initialized" }],
    ];
    for (const [cmd, args, want] of cases) {
      const { raw, ...got } = await h.call(cmd, args);
      assert.deepEqual(got, want, `${cmd} ${JSON.stringify(args)} (${raw})`);
    }
    const bad = await h.call("set_notification_rule", { ruleJson: "{nope" });
    assert.match(bad.err, /^Invalid rule JSON: \[json\.exception\.parse_error\.101\] parse error at line 1, column \d+: syntax error/);
  } finally {
    await h.close();
  }
});

test("privacy level and rules with a database", async () => {
  const h = headless();
  try {
    assert.deepEqual((await h.call("init_persistence")).ok, null);
    const steps = [
      ["get_notification_privacy", {}, '"ok":"maximum"'],
      ["set_notification_privacy", { level: "moderate" }, '"ok":null'],
      ["get_notification_privacy", {}, '"ok":"moderate"'],
      ["set_notification_privacy", { level: "no level at all" }, '"ok":null'],
      ["get_notification_privacy", {}, '"ok":"no level at all"'],
      ["get_notification_rules", {}, '"ok":[]'],
      ["set_notification_rule", { ruleJson: '{"id":"a","enabled":true,"action":"mute"}' }, '"ok":null'],
      ["get_notification_rules", {}, '"ok":[{"action":"mute","enabled":true,"id":"a"}]'],
      ["set_notification_rule", { ruleJson: '{"id":"b","k":1,"k":2}' }, '"ok":null'],
      ["set_notification_rule", { ruleJson: '{"zeta":{"y":1,"x":2},"id":"a"}' }, '"ok":null'],
      ["get_notification_rules", {}, '"ok":[{"id":"a","zeta":{"x":2,"y":1}},{"id":"b","k":2}]'],
      ["delete_notification_rule", { ruleId: "zzz" }, '"err":"Notification rule zzz not found"'],
      ["delete_notification_rule", { ruleId: "a" }, '"ok":null'],
      ["get_notification_rules", {}, '"ok":[{"id":"b","k":2}]'],
      ["set_notification_rule", { ruleJson: '{"id":7}' }, `"err":"Rule must have an 'id' field"`],
    ];
    for (const [cmd, args, want] of steps) {
      const { raw } = await h.call(cmd, args);
      assert.ok(raw.endsWith(`,${want}}`), `${cmd} ${JSON.stringify(args)}: ${raw}`);
    }
  } finally {
    await h.close();
  }
  assert.match(h.stderr(), /\[ZOLV\] Notification rule saved: a\n/);
  assert.match(h.stderr(), /\[ZOLV\] Notification rule a deleted\n/);
});
