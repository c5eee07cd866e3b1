// The conversation list: one row per conversation, a menu per row (secondary click, Shift+F10 or
// the ContextMenu key), the rename field in the row, and arrow keys between rows.
import { Component } from "preact";
import { useLayoutEffect, useRef, useState } from "preact/hooks";

import { addToFolder, deleteConversation, removeFromFolder, renameContact } from "../commands";
import { initial, isUnsavedPeer, listTime } from "./format";
import type { ConversationFolder, ConversationSummary } from "../records";

export interface ConversationListProps {
  entries: readonly ConversationSummary[];
  // The search text, and whether there are conversations at all: an empty `entries` then means
  // that nothing matched.
  search: string;
  filtered: boolean;
  folders: readonly ConversationFolder[];
  selected: string | null;
  onSelect: (id: string | null) => void;
  onAddContact: () => void;
  refresh: () => void;
  reloadFolders: () => void;
}

interface MenuState {
  id: string;
  x: number;
  y: number;
}

export function ConversationList(props: ConversationListProps) {
  const { entries, search, filtered, folders, selected, onSelect, onAddContact, refresh, reloadFolders } = props;
  const [menu, setMenu] = useState<MenuState | null>(null);
  const [renaming, setRenaming] = useState<{ id: string; value: string } | null>(null);
  const listRef = useRef<HTMLUListElement>(null);
  // The rows read their handlers from one stable object, so a poll redraws only changed rows.
  const actions = useRef<RowActions>({} as RowActions).current;

  if (entries.length === 0 && filtered && search.trim() !== "") {
    return (
      <div class="conversation-empty">
        <p>No conversations match "{search.trim()}".</p>
      </div>
    );
  }
  if (entries.length === 0 && filtered) {
    return (
      <div class="conversation-empty">
        <p>No conversations in this folder.</p>
      </div>
    );
  }
  if (entries.length === 0) {
    return (
      <div class="conversation-empty">
        <p>No conversations yet.</p>
        <button type="button" class="zolv-button" onClick={onAddContact}>
          Add a contact
        </button>
        <p class="zolv-muted">or press Ctrl+K</p>
      </div>
    );
  }

  const openRename = (c: ConversationSummary, prefill: boolean) => {
    setMenu(null);
    setRenaming({ id: c.id, value: prefill && !isUnsavedPeer(c.display_name) ? c.display_name : "" });
  };

  actions.select = (id) => onSelect(id);
  actions.openMenu = (id, x, y) => setMenu({ id, x, y });
  actions.openRename = openRename;
  actions.onKey = (e, c) => onRowKey(e, c);
  actions.rename = async (c, value) => {
    setRenaming(null);
    const name = value.trim();
    if (!name) return;
    try {
      await renameContact(c.id, name);
      refresh();
    } catch (e) {
      console.error("[ZOLV] Rename failed:", e);
    }
  };
  actions.cancelRename = () => setRenaming(null);

  const rows = () => Array.from(listRef.current?.querySelectorAll<HTMLElement>(".conversation-row") ?? []);

  const onRowKey = (e: KeyboardEvent, c: ConversationSummary) => {
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      const all = rows();
      const i = all.indexOf(e.currentTarget as HTMLElement);
      const next = all[i + (e.key === "ArrowDown" ? 1 : -1)];
      next?.focus();
    } else if (e.key === "ContextMenu" || (e.key === "F10" && e.shiftKey)) {
      e.preventDefault();
      const r = (e.currentTarget as HTMLElement).getBoundingClientRect();
      setMenu({ id: c.id, x: r.left + 24, y: r.bottom - 8 });
    }
  };

  return (
    <>
      <ul class="conversation-list" ref={listRef} aria-label="Conversations">
        {entries.map((c) => (
          <Row
            key={c.id}
            c={c}
            selected={c.id === selected}
            renaming={renaming?.id === c.id ? renaming.value : null}
            actions={actions}
          />
        ))}
      </ul>
      {menu !== null && (
        <RowMenu
          menu={menu}
          conversation={entries.find((c) => c.id === menu.id)}
          folders={folders}
          onClose={() => setMenu(null)}
          onRename={(c) => openRename(c, true)}
          onDelete={async (c) => {
            setMenu(null);
            try {
              await deleteConversation(c.id, false);
              if (selected === c.id) onSelect(null);
              refresh();
            } catch (e) {
              console.error("[ZOLV] Delete conversation failed:", e);
            }
          }}
          onFolder={async (c, folder, add) => {
            setMenu(null);
            try {
              await (add ? addToFolder : removeFromFolder)(c.id, folder.id);
              reloadFolders();
            } catch (e) {
              console.error(add ? "Add to folder failed:" : "Remove from folder failed:", e);
            }
          }}
        />
      )}
    </>
  );
}

interface RowActions {
  select: (id: string) => void;
  openMenu: (id: string, x: number, y: number) => void;
  openRename: (c: ConversationSummary, prefill: boolean) => void;
  onKey: (e: KeyboardEvent, c: ConversationSummary) => void;
  rename: (c: ConversationSummary, value: string) => void;
  cancelRename: () => void;
}

interface RowProps {
  c: ConversationSummary;
  selected: boolean;
  renaming: string | null;
  actions: RowActions;
}

function sameRow(a: RowProps, b: RowProps): boolean {
  return (
    a.selected === b.selected &&
    a.renaming === b.renaming &&
    a.c.id === b.c.id &&
    a.c.display_name === b.c.display_name &&
    a.c.last_message_preview === b.c.last_message_preview &&
    a.c.last_message_time === b.c.last_message_time &&
    a.c.unread_count === b.c.unread_count &&
    a.c.is_group === b.c.is_group
  );
}

class Row extends Component<RowProps> {
  shouldComponentUpdate(next: RowProps): boolean {
    return !sameRow(this.props, next);
  }

  render({ c, selected, renaming, actions }: RowProps) {
    return (
    <li class={`conversation-item${selected ? " selected" : ""}`}>
      {renaming !== null ? (
        <RenameField value={renaming} onDone={(v) => actions.rename(c, v)} onCancel={() => actions.cancelRename()} />
      ) : (
        <button
          type="button"
          class="conversation-row"
          aria-current={selected ? "true" : undefined}
          onClick={() => actions.select(c.id)}
          onContextMenu={(e) => {
            e.preventDefault();
            actions.openMenu(c.id, e.clientX, e.clientY);
          }}
          onKeyDown={(e) => actions.onKey(e, c)}
        >
          <span class={`avatar${isUnsavedPeer(c.display_name) ? " peer" : ""}`} aria-hidden="true">
            {initial(c.display_name)}
          </span>
          <span class="conversation-main">
            <span class="conversation-top">
              <bdi class={`conversation-name zolv-ellipsis${c.unread_count > 0 ? " unread" : ""}`}>{c.display_name}</bdi>
              <span class="conversation-time">{listTime(c.last_message_time)}</span>
            </span>
            <span class="conversation-bottom">
              <span class="conversation-preview zolv-ellipsis">{c.last_message_preview || "No messages yet"}</span>
              {c.unread_count > 0 && (
                <span class="unread-badge" aria-label={`${c.unread_count} unread`}>
                  {c.unread_count}
                </span>
              )}
            </span>
          </span>
        </button>
      )}
      {renaming === null && isUnsavedPeer(c.display_name) && (
        <button type="button" class="save-contact" onClick={() => actions.openRename(c, false)}>
          Save contact
        </button>
      )}
    </li>
    );
  }
}

function RenameField({ value, onDone, onCancel }: { value: string; onDone: (v: string) => void; onCancel: () => void }) {
  const input = useRef<HTMLInputElement>(null);
  const finished = useRef(false);
  useLayoutEffect(() => {
    input.current?.focus();
    input.current?.select();
  }, []);
  const finish = (fn: () => void) => {
    if (finished.current) return;
    finished.current = true;
    fn();
  };
  return (
    <input
      ref={input}
      class="rename-field"
      aria-label="Contact name"
      placeholder="Enter name..."
      defaultValue={value}
      onKeyDown={(e) => {
        if (e.key === "Enter") {
          e.preventDefault();
          finish(() => onDone(e.currentTarget.value));
        } else if (e.key === "Escape") {
          e.preventDefault();
          e.stopPropagation();
          finish(onCancel);
        }
      }}
      onBlur={(e) => finish(() => onDone(e.currentTarget.value))}
    />
  );
}

interface RowMenuProps {
  menu: MenuState;
  conversation: ConversationSummary | undefined;
  folders: readonly ConversationFolder[];
  onClose: () => void;
  onRename: (c: ConversationSummary) => void;
  onDelete: (c: ConversationSummary) => void;
  onFolder: (c: ConversationSummary, f: ConversationFolder, add: boolean) => void;
}

function RowMenu({ menu, conversation, folders, onClose, onRename, onDelete, onFolder }: RowMenuProps) {
  const box = useRef<HTMLDivElement>(null);
  const opener = useRef<Element | null>(document.activeElement);
  useLayoutEffect(() => {
    box.current?.querySelector<HTMLElement>("[role=menuitem]")?.focus();
    const away = (e: MouseEvent) => {
      if (!box.current?.contains(e.target as Node)) onClose();
    };
    window.addEventListener("mousedown", away, true);
    const back = opener.current;
    return () => {
      window.removeEventListener("mousedown", away, true);
      if (back instanceof HTMLElement && back.isConnected && !document.querySelector(".rename-field")) back.focus();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  if (!conversation) return null;
  const onKey = (e: KeyboardEvent) => {
    const items = Array.from(box.current?.querySelectorAll<HTMLElement>("[role=menuitem]") ?? []);
    const i = items.indexOf(document.activeElement as HTMLElement);
    if (e.key === "Escape" || e.key === "Tab") {
      e.preventDefault();
      e.stopPropagation();
      onClose();
    } else if (e.key === "ArrowDown") {
      e.preventDefault();
      items[(i + 1) % items.length]?.focus();
    } else if (e.key === "ArrowUp") {
      e.preventDefault();
      items[(i - 1 + items.length) % items.length]?.focus();
    }
  };
  const x = Math.max(0, Math.min(menu.x, window.innerWidth - 220));
  const y = Math.max(0, Math.min(menu.y, window.innerHeight - 40 - 32 * (2 + folders.length)));
  return (
    <div ref={box} class="row-menu" role="menu" aria-label="Conversation" style={{ left: `${x}px`, top: `${y}px` }} onKeyDown={onKey}>
      <button type="button" role="menuitem" tabIndex={-1} onClick={() => onRename(conversation)}>
        Rename
      </button>
      {folders.map((f) => {
        const inside = f.conversation_ids.includes(conversation.id);
        return (
          <button type="button" role="menuitem" tabIndex={-1} key={f.id} onClick={() => onFolder(conversation, f, !inside)}>
            {inside ? "Remove from folder " : "Add to folder "}
            <bdi class="zolv-ellipsis">{f.name}</bdi>
          </button>
        );
      })}
      <button type="button" role="menuitem" tabIndex={-1} class="danger" onClick={() => onDelete(conversation)}>
        Delete conversation
      </button>
    </div>
  );
}
