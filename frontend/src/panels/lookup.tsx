// "@ USERNAME LOOKUP": asks the lookup service for a name's key bundle; what it answers is text.
import { useState } from "preact/hooks";

import { addContact, lookupUsername } from "../commands";
import { errorText } from "../sidebar/format";
import { Dialog } from "./dialog";

export interface LookupProps {
  onClose: () => void;
  onAdded: (conversationId: string) => void;
}

type Result = { kind: "none" } | { kind: "found"; name: string; bundle: string } | { kind: "error"; text: string };

export function LookupDialog({ onClose, onAdded }: LookupProps) {
  const [query, setQuery] = useState("");
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<Result | null>(null);
  const [addError, setAddError] = useState<string | null>(null);

  const search = async (e: Event) => {
    e.preventDefault();
    const typed = query.trim();
    if (!typed || busy) return;
    setBusy(true);
    setResult(null);
    setAddError(null);
    try {
      const bundle = await lookupUsername(typed.toLowerCase());
      setResult(typeof bundle === "string" ? { kind: "found", name: typed, bundle } : { kind: "none" });
    } catch (err) {
      setResult({ kind: "error", text: `Lookup failed: ${errorText(err)}` });
    } finally {
      setBusy(false);
    }
  };

  const add = async (name: string, bundle: string) => {
    setAddError(null);
    try {
      const contact = await addContact(name, bundle);
      onAdded(contact.conversation_id);
      onClose();
    } catch (err) {
      setAddError(`Failed to add: ${errorText(err)}`);
    }
  };

  return (
    <Dialog title="@ USERNAME LOOKUP" onClose={onClose}>
      <form class="zolv-form zolv-row" onSubmit={search}>
        <input
          data-autofocus
          aria-label="Username"
          value={query}
          placeholder="Enter username..."
          onInput={(e) => setQuery(e.currentTarget.value)}
        />
        <button type="submit" class="zolv-button zolv-primary">
          {busy ? "..." : "Search"}
        </button>
      </form>
      <div aria-live="polite">
        {result?.kind === "none" && <p class="zolv-muted">Username not found</p>}
        {result?.kind === "error" && <p class="zolv-error">{result.text}</p>}
        {result?.kind === "found" && (
          <div class="zolv-found">
            <p>
              Found: @<bdi>{result.name}</bdi>
            </p>
            <p class="zolv-bundle">{result.bundle}</p>
            <button type="button" class="zolv-button zolv-primary" onClick={() => add(result.name, result.bundle)}>
              Add contact
            </button>
          </div>
        )}
        {addError !== null && <p class="zolv-error">{addError}</p>}
      </div>
      <div class="zolv-actions">
        <button type="button" class="zolv-button" onClick={onClose}>
          Close
        </button>
      </div>
    </Dialog>
  );
}
