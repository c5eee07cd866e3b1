// The conversation list, polled every 2 s while the main screen is up and only then: it starts
// after the unlock and is dropped with the page state on every return to the lock screen.
import type { ComponentChildren } from "preact";
import { createContext } from "preact";
import { useContext, useEffect, useMemo, useRef, useState } from "preact/hooks";

import { invoke } from "./bridge";
import { onPageReset } from "./page-state";
import { startPoller, type Poller } from "./poll";

export const CONVERSATIONS_POLL_MS = 2000;

export interface ConversationSummary {
  id: string;
  display_name: string;
  last_message_preview: string;
  last_message_time: number;
  unread_count: number;
  is_group: boolean;
}

export interface ConversationsValue {
  conversations: ConversationSummary[];
  // Polls now (after an add, a delete, a rename).
  refresh(): void;
}

const ConversationsContext = createContext<ConversationsValue>({ conversations: [], refresh: () => undefined });

export function useConversations(): ConversationsValue {
  return useContext(ConversationsContext);
}

export function ConversationsProvider({ children }: { children: ComponentChildren }) {
  const [list, setList] = useState<ConversationSummary[]>([]);
  const poller = useRef<Poller | null>(null);

  useEffect(() => {
    const p = startPoller(async (alive) => {
      const answer = await invoke<ConversationSummary[]>("get_conversations");
      if (alive() && Array.isArray(answer)) setList(answer);
    }, CONVERSATIONS_POLL_MS);
    poller.current = p;
    const off = onPageReset(() => setList([]));
    return () => {
      p.stop();
      off();
      poller.current = null;
    };
  }, []);

  const value = useMemo(() => ({ conversations: list, refresh: () => poller.current?.now() }), [list]);
  return <ConversationsContext.Provider value={value}>{children}</ConversationsContext.Provider>;
}
