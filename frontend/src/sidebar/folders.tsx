// The folder bar: three built-in filters, then the user's folders. Counts are summed here from
// the conversation list (the core keeps no per-folder count).
import { useState } from "preact/hooks";

import { createFolder, deleteFolder } from "../commands";
import type { ConversationFolder, ConversationSummary } from "../records";

export const BUILTIN_FOLDERS: ReadonlyArray<[string, string]> = [
  ["__all", "All"],
  ["__unread", "Unread"],
  ["__groups", "Groups"],
];

// The entries the active folder keeps; null or "__all" keeps all.
export function filterByFolder(
  list: readonly ConversationSummary[],
  active: string | null,
  folders: readonly ConversationFolder[],
): ConversationSummary[] {
  if (active === null || active === "__all") return [...list];
  if (active === "__unread") return list.filter((c) => c.unread_count > 0);
  if (active === "__groups") return list.filter((c) => c.is_group);
  const folder = folders.find((f) => f.id === active);
  if (!folder) return [...list];
  const ids = new Set(folder.conversation_ids);
  return list.filter((c) => ids.has(c.id));
}

export function folderCount(
  list: readonly ConversationSummary[],
  id: string,
  folders: readonly ConversationFolder[],
): number {
  return filterByFolder(list, id, folders).reduce((n, c) => n + (c.unread_count > 0 ? c.unread_count : 0), 0);
}

export interface FolderBarProps {
  conversations: readonly ConversationSummary[];
  folders: readonly ConversationFolder[];
  active: string | null;
  onActive: (id: string | null) => void;
  reload: () => void;
}

export function FolderBar({ conversations, folders, active, onActive, reload }: FolderBarProps) {
  const [adding, setAdding] = useState(false);
  const [name, setName] = useState("");

  const create = async () => {
    const trimmed = name.trim();
    if (!trimmed) return;
    try {
      await createFolder(trimmed);
      setName("");
      setAdding(false);
      reload();
    } catch (e) {
      console.error("Create folder failed:", e);
    }
  };

  const remove = async (id: string) => {
    try {
      await deleteFolder(id);
      if (active === id) onActive(null);
      reload();
    } catch (e) {
      console.error("Delete folder failed:", e);
    }
  };

  const all: Array<[string, string, boolean]> = [
    ...BUILTIN_FOLDERS.map(([id, label]): [string, string, boolean] => [id, label, false]),
    ...folders.map((f): [string, string, boolean] => [f.id, f.name, true]),
  ];
  const current = active ?? "__all";

  return (
    <div class="folder-bar" role="toolbar" aria-label="Folders">
      {all.map(([id, label, own]) => {
        const count = folderCount(conversations, id, folders);
        return (
          <span class="folder-chip-wrap" key={id}>
            <button
              type="button"
              class={`folder-chip${current === id ? " active" : ""}`}
              aria-pressed={current === id}
              aria-label={label.trim() === "" ? `Folder${count > 0 ? ` ${count}` : ""}` : undefined}
              onClick={() => onActive(id === "__all" ? null : id)}
            >
              <bdi class="zolv-ellipsis folder-name">{label}</bdi>
              {count > 0 && <span class="folder-count">{count}</span>}
            </button>
            {own && current === id && (
              <button type="button" class="zolv-icon" title="Delete folder" aria-label="Delete folder" onClick={() => remove(id)}>
                ✕
              </button>
            )}
          </span>
        );
      })}
      {adding ? (
        <span class="folder-add">
          <input
            aria-label="Folder name"
            placeholder="Folder name..."
            value={name}
            autoFocus
            onInput={(e) => setName(e.currentTarget.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") create();
              else if (e.key === "Escape") {
                e.stopPropagation();
                setAdding(false);
              }
            }}
          />
          <button type="button" class="zolv-button" onClick={create}>
            Add
          </button>
          <button type="button" class="zolv-icon" aria-label="Cancel" onClick={() => setAdding(false)}>
            ✕
          </button>
        </span>
      ) : (
        <button type="button" class="folder-chip" onClick={() => setAdding(true)}>
          + Folder
        </button>
      )}
    </div>
  );
}
