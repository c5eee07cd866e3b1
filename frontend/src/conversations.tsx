// The conversation list, the page's one poller of it: every 2 s while an unlocked screen is up and
// only then. It starts after the unlock and is dropped with the page state on every return to
// the lock screen.
import type { ComponentChildren } from "preact";
import { createContext } from "preact";
import { useContext, useEffect, useMemo, useRef, useState } from "preact/hooks";

import { getConversations } from "./commands";
import { onPageReset } from "./page-state";
import { startPoller, type Poller } from "./poll";
import type { ConversationSummary } from "./records";

export const CONVERSATIONS_POLL_MS = 2000;

export type { ConversationSummary };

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
      const answer = await getConversations();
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
