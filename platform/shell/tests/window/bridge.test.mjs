import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { startApp } from "./rig.mjs";

let s;
before(async () => {
  s = await startApp();
});
after(async () => {
  await s?.close();
});

test("get_display_name answers through the bridge, and the page's start-up calls reach the core", async () => {
  assert.deepEqual(await s.invoke("get_display_name"), { id: 1, ok: "ZOLV User" });
  // A fresh data folder has no PIN: the core's answer puts the page into the PIN set-up.
  const shown = await s.executeAsync(async () => {
    for (let i = 0; i < 100 && !document.querySelector(".lock-screen[data-mode=setup]"); i++) {
      await new Promise((r) => setTimeout(r, 50));
    }
    return document.querySelector(".lock-prompt")?.textContent;
  });
  assert.equal(shown, "Create a PIN to protect your messages");
});

test("an unknown name and a plug-in the shell does not serve are refused with the framework's text", async () => {
  assert.deepEqual(await s.invoke("Send_message", { conversationId: "c", plaintext: "p" }), {
    id: 1,
    err: "Command Send_message not found",
  });
  assert.deepEqual(await s.invoke("plugin:x|y"), { id: 1, err: "Command plugin:x|y not found" });
  assert.deepEqual(await s.invoke("plugin:fs|read_file", { path: "/etc/passwd" }), {
    id: 1,
    err: "Command plugin:fs|read_file not found",
  });
});

test("a rejected call reaches invoke's caller as the plain string", async () => {
  const seen = await s.executeAsync(() =>
    zolvPost(JSON.stringify({ id: 5, cmd: "Send_message", args: {} })).then((r) => JSON.parse(r).err),
  );
  assert.equal(seen, "Command Send_message not found");
});

test("200 calls at once are each answered under their own id", async () => {
  const answers = await s.executeAsync(() =>
    Promise.all(
      Array.from({ length: 200 }, (_, i) =>
        zolvPost(JSON.stringify({ id: i, cmd: i % 2 ? "get_display_name" : "no_such_command", args: {} })).then((r) =>
          JSON.parse(r),
        ),
      ),
    ),
  );
  assert.equal(answers.length, 200);
  answers.forEach((a, i) => {
    assert.equal(a.id, i);
    if (i % 2) assert.deepEqual(a, { id: i, ok: "ZOLV User" });
    else assert.deepEqual(a, { id: i, err: "Command no_such_command not found" });
  });
});

test("malformed messages are answered with an error, not dropped", async () => {
  const seen = await s.executeAsync(() =>
    Promise.all(
      ["not json", "[]", JSON.stringify({ id: 1 }), 42].map((m) =>
        zolvPost(m).then((r) => JSON.parse(r).err),
      ),
    ),
  );
  assert.deepEqual(seen, [
    "Invalid request: not a JSON object",
    "Invalid request: not a JSON object",
    "Invalid request: cmd must be a string",
    "Invalid request: not a JSON object",
  ]);
});
