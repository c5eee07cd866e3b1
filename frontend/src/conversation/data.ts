// The conversation view's data: what the core holds for one conversation, kept current, and the
// commands that change it. The view draws what these hooks answer and calls what they hand back.
import { useCallback, useEffect, useMemo, useRef, useState } from "preact/hooks";

import type { LastReply } from "../bridge";
import {
  copySecure,
  deleteMessageForMe,
  forwardMessage,
  getConversations,
  getDisappearingTimer,
  getPinnedMessages,
  markMessagesRead,
  pinMessage,
  pollMessages,
  reactToMessage,
  setDisappearingTimer,
  starMessage,
  unpinMessage,
} from "../commands";
import { listen } from "../listen";
import { startPoller, type Poller } from "../poll";
import type { ConversationSummary, Message } from "../records";
import { mergeMessages } from "./model";

const POLL_MS = 1000;
// Events that name a conversation: the one shown is asked again at once.
const CONVERSATION_EVENTS = ["message-received", "messages-deleted", "message-reaction"];

function windowSeen(): boolean {
  return document.visibilityState === "visible" && document.hasFocus();
}

export interface Messages {
  // null until the first answer.
  messages: readonly Message[] | null;
  // The latest list, for handlers that outlive a render.
  latest: { readonly current: readonly Message[] | null };
  // Asks again now.
  reload(): void;
}

// The messages, polled; opening the conversation (and new messages arriving while it is open)
// marks it read, but only while the window is seen.
export function useMessages(conversationId: string): Messages {
  const [messages, setMessages] = useState<readonly Message[] | null>(null);
  const poller = useRef<Poller | null>(null);
  const latest = useRef(messages);
  latest.current = messages;

  // Read marks: once the first answer is in (opening), and for each received message not yet
  // marked; held back while the window is hidden or not focused.
  const reads = useRef({ pending: false, asked: new Set<string>() });
  const markIfSeen = useCallback(() => {
    if (!reads.current.pending || !windowSeen()) return;
    reads.current.pending = false;
    markMessagesRead(conversationId).catch((e: unknown) => console.error("Mark read failed:", e));
  }, [conversationId]);

  useEffect(() => {
    const last: LastReply = { body: null };
    const p = startPoller(
      async (alive) => {
        const got = await pollMessages(conversationId, last);
        if (!alive() || got.kind === "same") return;
        const list = got.kind === "new" ? got.value : got.items;
        if (!Array.isArray(list)) return;
        const first = latest.current === null;
        const r = reads.current;
        for (const m of list) {
          if (!m.is_mine && m.status !== "read" && !r.asked.has(m.id)) {
            r.asked.add(m.id);
            r.pending = true;
          }
        }
        if (first) r.pending = true;
        if (got.kind === "more") setMessages((old) => (old === null ? list : old.concat(list)));
        else setMessages((old) => (old === null ? list : mergeMessages(old, list)));
        markIfSeen();
      },
      POLL_MS,
      [],
    );
    poller.current = p;
    const offs: Array<() => void> = [];
    let stopped = false;
    for (const name of CONVERSATION_EVENTS) {
      listen(name, (payload) => {
        if (payload !== null && typeof payload === "object" && (payload as { conversation_id?: unknown }).conversation_id === conversationId) {
          p.now();
        }
      }).then(
        (off) => (stopped ? off() : offs.push(off)),
        () => undefined,
      );
    }
    window.addEventListener("focus", markIfSeen);
    document.addEventListener("visibilitychange", markIfSeen);
    return () => {
      stopped = true;
      p.stop();
      poller.current = null;
      for (const off of offs) off();
      window.removeEventListener("focus", markIfSeen);
      document.removeEventListener("visibilitychange", markIfSeen);
    };
  }, [conversationId, markIfSeen]);

  const reload = useCallback(() => poller.current?.now(), []);
  return { messages, latest, reload };
}

export interface Pinned {
  // The pinned messages found among `messages`, in the core's order.
  pinned: Message[];
  pin(m: Message): void;
  unpin(id: string): void;
}

export function usePinned(conversationId: string, messages: readonly Message[] | null): Pinned {
  const [pinnedIds, setPinnedIds] = useState<string[]>([]);
  const load = useCallback(() => {
    getPinnedMessages(conversationId).then(
      (ids) => setPinnedIds(Array.isArray(ids) ? ids.filter((id) => typeof id === "string") : []),
      () => setPinnedIds([]),
    );
  }, [conversationId]);
  useEffect(load, [load]);

  const pinned = useMemo(() => {
    if (pinnedIds.length === 0 || !messages) return [];
    const wanted = new Set(pinnedIds);
    const found = new Map<string, Message>();
    for (const m of messages) if (wanted.has(m.id) && !found.has(m.id)) found.set(m.id, m);
    return pinnedIds.map((id) => found.get(id)).filter((m): m is Message => m !== undefined);
  }, [messages, pinnedIds]);

  const pin = (m: Message) => {
    pinMessage(m.id, conversationId).then(load, (e: unknown) => console.error("Pin failed:", e));
  };
  const unpin = (id: string) => {
    unpinMessage(id, conversationId).then(
      () => setPinnedIds((ids) => ids.filter((x) => x !== id)),
      (e: unknown) => console.error("Unpin failed:", e),
    );
  };
  return { pinned, pin, unpin };
}

export interface MessageCommands {
  // A chip pressed: adds the reaction, or takes the user's own back.
  toggleReaction(m: Message, emoji: string, mine: boolean): void;
  react(m: Message, emoji: string): void;
  star(m: Message): void;
  copy(m: Message): void;
  deleteForMe(m: Message): void;
  forward(m: Message, targetConversationId: string): void;
}

// What the menus and chips do to one message; failures are logged, the poll shows the outcome.
export function useMessageCommands(conversationId: string, reload: () => void): MessageCommands {
  return useMemo<MessageCommands>(
    () => ({
      toggleReaction: (m, emoji, mine) => {
        reactToMessage(m.id, conversationId, emoji, mine).then(reload, (e: unknown) => console.error("Reaction toggle failed:", e));
      },
      react: (m, emoji) => {
        reactToMessage(m.id, conversationId, emoji, false).then(reload, (e: unknown) => console.error("Reaction failed:", e));
      },
      star: (m) => {
        starMessage(m.id, conversationId).catch((e: unknown) => console.error("Star failed:", e));
      },
      copy: (m) => {
        copySecure(m.text).catch((e: unknown) => console.error("Copy failed:", e));
      },
      deleteForMe: (m) => {
        deleteMessageForMe(m.id, conversationId).then(reload, (e: unknown) => console.error("Delete failed:", e));
      },
      forward: (m, target) => {
        forwardMessage(m.id, target).catch((e: unknown) => console.error("Forward failed:", e));
      },
    }),
    [conversationId, reload],
  );
}

// The conversation's disappearing-message timer in seconds (0: off) and its setter, which shows
// the new value once the core has taken it.
export function useDisappearingTimer(conversationId: string): [number, (seconds: number) => void] {
  const [seconds, setSeconds] = useState(0);
  useEffect(() => {
    let live = true;
    getDisappearingTimer(conversationId).then(
      (s) => live && setSeconds(typeof s === "number" ? s : 0),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [conversationId]);
  const set = (s: number) => {
    setDisappearingTimer(conversationId, s).then(
      () => setSeconds(s),
      (e: unknown) => console.error("Failed to set disappearing timer:", e),
    );
  };
  return [seconds, set];
}

// The conversations a message can be forwarded to: every one but this. null while asked.
export function useForwardTargets(conversationId: string): { list: ConversationSummary[] | null; error: string | null } {
  const [list, setList] = useState<ConversationSummary[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    getConversations().then(
      (all) => setList((Array.isArray(all) ? all : []).filter((c) => c.id !== conversationId)),
      (e: unknown) => setError(String(e)),
    );
  }, [conversationId]);
  return { list, error };
}
