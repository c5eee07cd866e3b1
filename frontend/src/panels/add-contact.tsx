// "ADD CONTACT": a name and an optional key; a blank key stands for a loopback contact.
import { useState } from "preact/hooks";

import { addContact } from "../commands";
import { errorText, randomHex } from "../sidebar/format";
import { Dialog } from "./dialog";

export interface AddContactProps {
  onClose: () => void;
  onAdded: (conversationId: string) => void;
}

export function AddContactDialog({ onClose, onAdded }: AddContactProps) {
  const [name, setName] = useState("");
  const [key, setKey] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const submit = async (e: Event) => {
    e.preventDefault();
    if (busy) return;
    const displayName = name.trim();
    if (!displayName) {
      setError("Enter a display name");
      return;
    }
    const publicKeyHex = key.trim() || randomHex(32);
    setBusy(true);
    setError(null);
    try {
      const contact = await addContact(displayName, publicKeyHex);
      onAdded(contact.conversation_id);
      onClose();
    } catch (err) {
      setError(`Failed to add contact: ${errorText(err)}`);
      setBusy(false);
    }
  };

  return (
    <Dialog title="ADD CONTACT" onClose={onClose}>
      <form class="zolv-form" onSubmit={submit}>
        <label>
          <span>Display name</span>
          <input
            data-autofocus
            value={name}
            placeholder="e.g. Alice"
            onInput={(e) => setName(e.currentTarget.value)}
          />
        </label>
        <label>
          <span>Public key (hex) -- leave blank for loopback testing</span>
          <input
            value={key}
            placeholder="Paste their public key (optional)"
            spellcheck={false}
            onInput={(e) => setKey(e.currentTarget.value)}
          />
        </label>
        {error !== null && (
          <p class="zolv-error" role="alert">
            {error}
          </p>
        )}
        <div class="zolv-actions">
          <button type="button" class="zolv-button" onClick={onClose}>
            Cancel
          </button>
          <button type="submit" class="zolv-button zolv-primary" disabled={!name.trim() || busy}>
            {busy ? "Adding..." : "Add contact"}
          </button>
        </div>
      </form>
    </Dialog>
  );
}
