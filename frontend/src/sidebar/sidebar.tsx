// The sidebar: title row, stories, search, folders, the conversation list and the network panel.
import { useEffect, useState } from "preact/hooks";

import { getFolders } from "../commands";
import { ConversationList } from "./conversation-list";
import { FolderBar, filterByFolder } from "./folders";
import { NetworkPanel } from "./network-panel";
import { StoriesBar } from "./stories";
import type { ConversationFolder, ConversationSummary } from "../records";

import "./sidebar.css";

export interface SidebarProps {
  conversations: readonly ConversationSummary[];
  selected: string | null;
  onSelect: (id: string | null) => void;
  refresh: () => void;
  onAddContact: () => void;
  onStarred: () => void;
  onGenesis: () => void;
}

// The list as shown: the active folder first, then the search text, ignoring case.
export function visibleConversations(
  list: readonly ConversationSummary[],
  active: string | null,
  folders: readonly ConversationFolder[],
  search: string,
): ConversationSummary[] {
  const kept = filterByFolder(list, active, folders);
  const q = search.trim().toLowerCase();
  return q ? kept.filter((c) => c.display_name.toLowerCase().includes(q)) : kept;
}

export function Sidebar(props: SidebarProps) {
  const { conversations, selected, onSelect, refresh, onAddContact, onStarred, onGenesis } = props;
  const [folders, setFolders] = useState<ConversationFolder[]>([]);
  const [active, setActive] = useState<string | null>(null);
  const [search, setSearch] = useState("");

  const reloadFolders = () => {
    getFolders().then(
      (list) => setFolders(Array.isArray(list) ? list : []),
      () => undefined,
    );
  };
  useEffect(reloadFolders, []);

  const entries = visibleConversations(conversations, active, folders, search);
  return (
    <aside class="sidebar" aria-label="Sidebar">
      <div class="sidebar-title">
        <h1>ZOLV</h1>
        <button type="button" class="zolv-icon" title="Add contact" aria-label="Add contact" onClick={onAddContact}>
          +
        </button>
        <button type="button" class="zolv-icon" title="Starred messages" aria-label="Starred messages" onClick={onStarred}>
          ★
        </button>
        <button type="button" class="zolv-icon" title="View identity genesis" onClick={onGenesis}>
          ID
        </button>
      </div>
      <StoriesBar />
      <input
        class="sidebar-search"
        type="search"
        aria-label="Search conversations"
        placeholder="Search conversations..."
        value={search}
        onInput={(e) => setSearch(e.currentTarget.value)}
      />
      <FolderBar conversations={conversations} folders={folders} active={active} onActive={setActive} reload={reloadFolders} />
      <div class="sidebar-list">
        <ConversationList
          entries={entries}
          search={search}
          filtered={conversations.length > 0}
          folders={folders}
          selected={selected}
          onSelect={onSelect}
          onAddContact={onAddContact}
          refresh={refresh}
          reloadFolders={reloadFolders}
        />
      </div>
      <NetworkPanel />
    </aside>
  );
}
