// "YOUR IDENTITY": the public key, its fingerprint and a disc coloured from the key's digest.
import { useEffect, useRef, useState } from "preact/hooks";

import { copySecure, getIdentity } from "../commands";
import type { IdentityInfo } from "../records";
import { ScreenHeader } from "./settings";

export function identityColour(hash: readonly number[]): string {
  const b = (i: number) => hash[i] ?? 0;
  const hue = ((b(10) * 256 + b(11)) / 65535) * 360;
  const sat = 60 + (b(12) / 255) * 30;
  const light = 45 + (b(13) / 255) * 20;
  return `hsl(${hue.toFixed(1)}, ${sat.toFixed(1)}%, ${light.toFixed(1)}%)`;
}

export function groupKey(hex: string): string {
  return (hex.toUpperCase().match(/.{1,4}/g) ?? []).join(" ");
}

export function IdentityScreen({ onBack }: { onBack: () => void }) {
  const [info, setInfo] = useState<IdentityInfo | null | undefined>(undefined);
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  useEffect(() => {
    getIdentity().then(
      (i) => setInfo(i && typeof i === "object" ? i : null),
      () => setInfo(null),
    );
    return () => clearTimeout(timer.current);
  }, []);

  const copy = async () => {
    if (!info) return;
    try {
      await copySecure(info.public_key_hex);
      setCopied(true);
      clearTimeout(timer.current);
      timer.current = setTimeout(() => setCopied(false), 2000);
    } catch (e) {
      console.error("[ZOLV] Copy failed:", e);
    }
  };

  return (
    <div class="panel-screen identity-screen">
      <ScreenHeader title="YOUR IDENTITY" back="Back" onBack={onBack} />
      <div class="screen-body">
        {info === null && <p class="zolv-muted">No identity generated yet</p>}
        {info && (
          <div class="identity-card">
            <span class="identity-disc" style={{ background: identityColour(info.hash_bytes ?? []) }} aria-hidden="true" />
            <p class="identity-fingerprint">{info.fingerprint}</p>
            <h2 class="setting-section-label">PUBLIC KEY</h2>
            <p class="identity-key">{groupKey(info.public_key_hex)}</p>
            <button type="button" class="zolv-button zolv-primary" onClick={copy}>
              {copied ? "Copied (auto-clears in 30s)" : "Copy public key"}
            </button>
          </div>
        )}
      </div>
    </div>
  );
}
