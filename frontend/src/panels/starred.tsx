// Starred messages: the core keeps bare message ids, so each is resolved against the messages of
// the listed conversations; ids found in none are left out.
import { useEffect, useState } from "preact/hooks";

import { getMessages, getStarredMessages, unstarMessage } from "../commands";
import { longTime } from "../sidebar/format";
import type { ConversationSummary, Message } from "../records";
import { Dialog } from "./dialog";

export interface StarredItem {
  id: string;
  conversation_id: string;
  sender_name: string;
  conversation_name: string;
  timestamp: number;
  text: string;
}

export async function loadStarred(conversations: readonly ConversationSummary[]): Promise<StarredItem[]> {
  const ids = await getStarredMessages();
  if (!Array.isArray(ids) || ids.length === 0) return [];
  const found = new Map<string, StarredItem>();
  const wanted = new Set(ids);
  for (const c of conversations) {
    let messages: Message[];
    try {
      messages = await getMessages(c.id);
    } catch {
      continue;
    }
    for (const m of messages ?? []) {
      if (!wanted.has(m.id) || found.has(m.id)) continue;
      found.set(m.id, {
        id: m.id,
        conversation_id: c.id,
        sender_name: m.is_mine ? "You" : c.display_name,
        conversation_name: c.display_name,
        timestamp: m.timestamp,
        text: m.text,
      });
    }
  }
  const out: StarredItem[] = [];
  for (const id of ids) {
    const item = found.get(id);
    if (item && !out.includes(item)) out.push(item);
  }
  return out;
}

export interface StarredProps {
  conversations: readonly ConversationSummary[];
  onClose: () => void;
  onSelect: (conversationId: string) => void;
}

export function StarredPanel({ conversations, onClose, onSelect }: StarredProps) {
  const [items, setItems] = useState<StarredItem[] | null>(null);
  useEffect(() => {
    let live = true;
    loadStarred(conversations).then(
      (list) => live && setItems(list),
      () => live && setItems([]),
    );
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const unstar = async (item: StarredItem) => {
    try {
      await unstarMessage(item.id, item.conversation_id);
      setItems((list) => (list ?? []).filter((x) => x !== item));
    } catch (e) {
      console.error("Unstar failed:", e);
    }
  };

  return (
    <Dialog
      title={
        <>
          <span aria-hidden="true">★ </span>Starred Messages
        </>
      }
      onClose={onClose}
      class="zolv-panel"
    >
      <button type="button" class="zolv-close" aria-label="Close" onClick={onClose}>
        ✕
      </button>
      {items === null ? (
        <p class="zolv-muted">Loading...</p>
      ) : items.length === 0 ? (
        <p class="zolv-muted">No starred messages</p>
      ) : (
        <ul class="zolv-starred">
          {items.map((item) => (
            <li key={item.id}>
              <button
                type="button"
                class="zolv-starred-row"
                onClick={() => {
                  onClose();
                  onSelect(item.conversation_id);
                }}
              >
                <span class="zolv-starred-head">
                  <bdi class="zolv-ellipsis">{item.sender_name}</bdi>
                  <bdi class="zolv-ellipsis zolv-muted">{item.conversation_name}</bdi>
                  <span class="zolv-muted">{longTime(item.timestamp)}</span>
                </span>
                <span class="zolv-starred-text">{item.text}</span>
              </button>
              <button type="button" class="zolv-icon" title="Unstar" aria-label="Unstar" onClick={() => unstar(item)}>
                ✕
              </button>
            </li>
          ))}
        </ul>
      )}
    </Dialog>
  );
}
