// The wired page with the real core in the real window: after the first unlock a contact added
// through the dialog (no key: a loopback conversation) is selected, and a text sent through the
// composer comes back as its own bubble.
import assert from "node:assert/strict";
import { test } from "node:test";

import { startApp, waitFor } from "./rig.mjs";

const ENTER = "\uE007";

async function typeKeys(session, text) {
  await waitFor("the PIN field focused", () => session.execute(() => document.activeElement?.classList.contains("lock-field")), 30000);
  const actions = [];
  for (const ch of text) actions.push({ type: "keyDown", value: ch }, { type: "keyUp", value: ch });
  await session.cmd("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions }] });
}

const state = (session) =>
  session.execute(() => ({
    screen: document.querySelector(".screen")?.dataset.screen ?? null,
    prompt: document.querySelector(".lock-prompt")?.textContent ?? null,
  }));

test("a loopback contact added through the dialog, opened, and a text sent through the composer", async () => {
  const app = await startApp({ extraArgs: ["--test-kdf"] });
  try {
    await waitFor("the PIN set-up", async () => (await state(app)).prompt === "Create a PIN to protect your messages", 30000);
    await typeKeys(app, "2580" + ENTER);
    await waitFor("the confirmation", async () => (await state(app)).prompt === "Confirm your PIN", 30000);
    await typeKeys(app, "2580" + ENTER);
    // Genesis makes the identity and plays its sequence, then hands over to main.
    await waitFor("main", async () => (await state(app)).screen === "main", 90000);

    await app.click(".sidebar button[aria-label='Add contact']");
    await app.typeInto("[role=dialog] input[placeholder='e.g. Alice']", "Loop Friend");
    await app.click("[role=dialog] button[type=submit]");

    // The new conversation is listed, selected and open.
    const id = await waitFor(
      "the new conversation open",
      () =>
        app.execute(() => {
          const row = [...document.querySelectorAll(".conversation-row")].find((r) => r.textContent.includes("Loop Friend"));
          const view = document.querySelector(".conversation[data-conversation-id]");
          return row && view && !document.querySelector("[role=dialog]") ? view.dataset.conversationId : null;
        }),
      30000,
    );

    const text = "hello through the loop";
    await app.typeInto(".conversation textarea[aria-label='Message']", text);
    await app.click(".conversation button.conv-send");
    const bubble = await waitFor(
      "the own bubble",
      () =>
        app.execute((t) => {
          const row = [...document.querySelectorAll(".conv-row.mine")].find((r) => r.querySelector(".conv-text")?.textContent === t);
          return row ? { id: row.id, meta: row.querySelector(".conv-meta")?.textContent ?? "" } : null;
        }, text),
      30000,
    );
    assert.match(bubble.id, /^msg-/);
    assert.equal(await app.execute(() => document.querySelector(".conversation textarea").value), "");

    // The core holds the same message in that conversation.
    const messages = await app.invoke("get_messages", { conversationId: id });
    assert.ok(!("err" in messages), JSON.stringify(messages));
    assert.ok(
      messages.ok.some((m) => `msg-${m.id}` === bubble.id && m.text === text && m.is_mine),
      JSON.stringify(messages.ok),
    );
  } finally {
    await app.close();
  }
});
