// Messages and a small fake core for the conversation view's page tests.
export const T0 = 1700000000000;

export function msg(id, over = {}) {
  return {
    id,
    conversation_id: "c1",
    text: `text of ${id}`,
    timestamp: T0,
    is_mine: false,
    status: "delivered",
    encrypted_size: 0,
    ratchet_message_number: 0,
    reactions: [],
    forwarded: false,
    view_once: false,
    ...over,
  };
}

// Answers from an in-memory store the test can change between polls.
export function fakeCore({ messages = {}, pinned = {}, timers = {}, conversations = [] } = {}) {
  const state = { messages, pinned, timers, conversations };
  const answers = {
    get_messages: ({ conversationId }) => state.messages[conversationId] ?? [],
    get_pinned_messages: ({ conversationId }) => state.pinned[conversationId] ?? [],
    get_disappearing_timer: ({ conversationId }) => state.timers[conversationId] ?? 0,
    get_conversations: () => state.conversations,
  };
  return { state, answers };
}

// Waits (in real time) until `check` holds.
export async function until(check, what = "condition", ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

export const POLLS = new Set(["get_messages", "get_pinned_messages", "get_disappearing_timer", "mark_messages_read"]);
