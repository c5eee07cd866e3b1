// The palette's fourteen entries, in the order an empty query lists them, and what each does.
import { togglePrivacyMode, toggleTravelMode } from "../commands";
import { errorText } from "../sidebar/format";

export interface PaletteEntry {
  id: string;
  label: string;
  tag: string;
  category: string;
}

export const ENTRIES: readonly PaletteEntry[] = [
  { id: "new-conversation", label: "New conversation", tag: "MSG", category: "RECENT" },
  { id: "send-payment", label: "Send payment", tag: "PAY", category: "RECENT" },
  { id: "share-file", label: "Share file", tag: "FILE", category: "RECENT" },
  { id: "add-contact", label: "Add new contact", tag: "+", category: "CONTACTS" },
  { id: "lookup-username", label: "Look up by username", tag: "@", category: "CONTACTS" },
  { id: "max-privacy", label: "Switch to Maximum Privacy", tag: "MAX", category: "SECURITY" },
  { id: "travel-mode", label: "Enter Travel Mode", tag: "TRV", category: "SECURITY" },
  { id: "health", label: "View conversation health", tag: "HST", category: "SECURITY" },
  { id: "panic", label: "Activate Data Protection", tag: "DEL", category: "SECURITY" },
  { id: "settings", label: "Open Settings", tag: "SET", category: "SETTINGS" },
  { id: "new-identity", label: "View my identity", tag: "ID", category: "SETTINGS" },
  { id: "wallet", label: "Open wallet", tag: "WAL", category: "SETTINGS" },
  { id: "focus", label: "Toggle Focus Mode", tag: "FOC", category: "SETTINGS" },
  { id: "crypto-panel", label: "Toggle Crypto Activity", tag: "CRY", category: "SETTINGS" },
];

export type Screen = "settings" | "identity" | "wallet" | "panic" | "genesis";

// What an action may touch on the main screen.
export interface PaletteContext {
  conversationCount: number;
  selected: string | null;
  toast: (text: string) => void;
  openAddContact: () => void;
  openLookup: () => void;
  navigate: (screen: Screen) => void;
  toggleFocus: () => void;
  toggleCrypto: () => void;
}

export async function runEntry(id: string, ctx: PaletteContext): Promise<void> {
  try {
    switch (id) {
      case "new-conversation":
        if (ctx.conversationCount === 0) ctx.openAddContact();
        else ctx.toast("Select a contact from the sidebar");
        return;
      case "send-payment":
        if (ctx.conversationCount === 0) {
          ctx.toast("Add a contact first to send a payment");
          ctx.openAddContact();
        } else ctx.navigate("wallet");
        return;
      case "share-file":
        ctx.toast(ctx.selected !== null ? "Attach a file with + in the composer" : "Select a conversation first to share a file");
        return;
      case "add-contact":
        ctx.openAddContact();
        return;
      case "lookup-username":
        ctx.openLookup();
        return;
      case "max-privacy": {
        const mode = await togglePrivacyMode();
        ctx.toast(`Privacy mode: ${mode}`);
        return;
      }
      case "travel-mode": {
        const on = await toggleTravelMode();
        ctx.toast(`Travel mode: ${on ? "ON" : "OFF"}`);
        return;
      }
      case "health":
        ctx.toast("Texts are end-to-end encrypted; files, receipts and reactions use the peer connection's encryption");
        return;
      case "panic":
        ctx.navigate("panic");
        return;
      case "settings":
        ctx.navigate("settings");
        return;
      case "new-identity":
        ctx.navigate("identity");
        return;
      case "wallet":
        ctx.navigate("wallet");
        return;
      case "focus":
        ctx.toggleFocus();
        return;
      case "crypto-panel":
        ctx.toggleCrypto();
        return;
    }
  } catch (e) {
    ctx.toast(`Error: ${errorText(e)}`);
  }
}
