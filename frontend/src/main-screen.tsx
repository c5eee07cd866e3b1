// The unlocked main screen: the sidebar beside the selected conversation, the crypto panel at the
// right edge when open, and over them the palette and the dialogs. The conversation list is the
// root's (polled only while unlocked); the selection is kept in the module so a visit to another
// screen finds it again, and goes on a page reset.
import { useLayoutEffect, useRef, useState } from "preact/hooks";

import { ConversationView, NoConversation } from "./conversation/view";
import { useConversations } from "./conversations";
import { onPageReset } from "./page-state";
import { runEntry, type Screen } from "./palette/entries";
import { installShortcuts, Palette } from "./palette/palette";
import { AddContactDialog } from "./panels/add-contact";
import { CryptoPanel } from "./panels/crypto-panel";
import { LookupDialog } from "./panels/lookup";
import { StarredPanel } from "./panels/starred";
import { playEncrypt } from "./sound";
import { Sidebar } from "./sidebar/sidebar";
import { showToast } from "./toast";

import "./sidebar/layout.css";

export type MainScreenTarget = Screen;
type DialogKind = "add-contact" | "lookup" | "starred";

let lastSelected: string | null = null;
onPageReset(() => {
  lastSelected = null;
});

export interface MainScreenProps {
  // Leaves for a full-window screen; the root shows it and comes back to main (genesis too).
  onNavigate?: (screen: MainScreenTarget) => void;
}

export function MainScreen({ onNavigate }: MainScreenProps) {
  const { conversations, refresh } = useConversations();
  const [selected, setSelectedState] = useState<string | null>(lastSelected);
  const [focus, setFocus] = useState(false);
  const [crypto, setCrypto] = useState(false);
  const [palette, setPalette] = useState(false);
  const [dialog, setDialog] = useState<DialogKind | null>(null);
  const paletteOpen = useRef(false);
  paletteOpen.current = palette;

  const setSelected = (id: string | null) => {
    lastSelected = id;
    setSelectedState(id);
  };

  // Installed with the first render, so a shortcut pressed right after coming back is not lost.
  useLayoutEffect(
    () =>
      installShortcuts({
        isOpen: () => paletteOpen.current,
        open: () => setPalette(true),
        close: () => setPalette(false),
        toggleFocus: () => setFocus((f) => !f),
      }),
    [],
  );

  const navigate = (screen: Screen) => onNavigate?.(screen);
  const added = (conversationId: string) => {
    setSelected(conversationId);
    refresh();
  };

  // After a send the list shows the new last message and the encrypt sound plays (when on).
  const sent = () => {
    refresh();
    playEncrypt();
  };

  const run = (id: string) =>
    runEntry(id, {
      conversationCount: conversations.length,
      selected,
      toast: showToast,
      openAddContact: () => setDialog("add-contact"),
      openLookup: () => setDialog("lookup"),
      navigate,
      toggleFocus: () => setFocus((f) => !f),
      toggleCrypto: () => setCrypto((c) => !c),
    });

  return (
    <div class={`main-screen${focus ? " focus-mode" : ""}`}>
      {!focus && (
        <Sidebar
          conversations={conversations}
          selected={selected}
          onSelect={setSelected}
          refresh={refresh}
          onAddContact={() => setDialog("add-contact")}
          onStarred={() => setDialog("starred")}
          onGenesis={() => navigate("genesis")}
        />
      )}
      <main class="main-conversation">
        {selected !== null ? (
          <ConversationView conversationId={selected} focusMode={focus} onSent={sent} />
        ) : (
          <NoConversation />
        )}
      </main>
      {crypto && <CryptoPanel onClose={() => setCrypto(false)} />}
      {palette && <Palette onClose={() => setPalette(false)} onRun={run} />}
      {dialog === "add-contact" && <AddContactDialog onClose={() => setDialog(null)} onAdded={added} />}
      {dialog === "lookup" && <LookupDialog onClose={() => setDialog(null)} onAdded={added} />}
      {dialog === "starred" && (
        <StarredPanel conversations={conversations} onClose={() => setDialog(null)} onSelect={(id) => setSelected(id)} />
      )}
    </div>
  );
}
