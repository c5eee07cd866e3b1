// "Under the Hood": the core's counters and the node's state, polled every second while open.
// Every text says what the core really does.
import { useEffect, useState } from "preact/hooks";

import { getCryptoStats, getNetworkStatus } from "../commands";
import { usePoller } from "../poll";
import { errorText } from "../sidebar/format";
import type { CryptoStats, NetworkStatus } from "../records";

import "./panels.css";

export function byteText(n: number): string {
  if (n === 0) return "0 B";
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / (1024 * 1024)).toFixed(2)} MB`;
}

export function uptimeText(seconds: number): string {
  const p = (x: number) => String(x).padStart(2, "0");
  return `${p(Math.floor(seconds / 3600))}:${p(Math.floor((seconds % 3600) / 60))}:${p(seconds % 60)}`;
}

export const ALGORITHMS: ReadonlyArray<[string, string]> = [
  ["Key exchange", "X25519 handshake"],
  ["Session cipher", "Hash ratchet (HMAC-SHA256) after one X25519 step"],
  ["Message cipher", "AES-256-GCM"],
  ["Metadata", "Sealed Sender"],
  ["Hash", "BLAKE3 + SHA-256"],
  ["Post-quantum", "None"],
];

function Row({ label, value }: { label: string; value: string | number }) {
  return (
    <div class="crypto-row">
      <dt>{label}</dt>
      <dd>{value}</dd>
    </div>
  );
}

export function CryptoPanel({ onClose }: { onClose: () => void }) {
  const [stats, setStats] = useState<CryptoStats | null>(null);
  const [net, setNet] = useState<NetworkStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [opened] = useState(() => Date.now());
  const [now, setNow] = useState(() => Date.now());

  usePoller(
    async (alive) => {
      const [s, n] = await Promise.allSettled([getCryptoStats(), getNetworkStatus()]);
      if (!alive()) return;
      if (s.status === "fulfilled" && s.value) {
        setStats(s.value);
        setError(null);
      } else if (s.status === "rejected") setError(errorText(s.reason));
      if (n.status === "fulfilled" && n.value) setNet(n.value);
    },
    1000,
    [],
  );
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, []);

  const st = stats ?? { messages_encrypted: 0, messages_decrypted: 0, ratchet_steps: 0, sealed_sender_wraps: 0, bytes_encrypted: 0 };
  return (
    <aside class="crypto-panel" aria-label="Under the Hood">
      <div class="crypto-head">
        <h2>Under the Hood</h2>
        <button type="button" class="zolv-icon" aria-label="Close crypto activity" onClick={onClose}>
          ✕
        </button>
      </div>
      {error !== null && (
        <section class="crypto-error" role="alert">
          <h3>Last Error</h3>
          <p>{error}</p>
        </section>
      )}
      <section>
        <h3>System Status</h3>
        <p>Crypto engine active</p>
        <p>{st.messages_encrypted > 0 ? "Texts encrypted end-to-end" : "Awaiting first message"}</p>
        <dl>
          <Row label="Session uptime" value={uptimeText(Math.max(0, Math.floor((now - opened) / 1000)))} />
        </dl>
      </section>
      <section>
        <h3>Encryption Pipeline</h3>
        <dl>
          <Row label="Messages encrypted" value={st.messages_encrypted} />
          <Row label="Messages decrypted" value={st.messages_decrypted} />
          <Row label="Ratchet steps" value={st.ratchet_steps} />
          <Row label="Sealed sender wraps" value={st.sealed_sender_wraps} />
          <Row label="Bytes encrypted" value={byteText(st.bytes_encrypted)} />
        </dl>
      </section>
      <section>
        <h3>Active Algorithms</h3>
        <dl>
          {ALGORITHMS.map(([k, v]) => (
            <Row key={k} label={k} value={v} />
          ))}
        </dl>
      </section>
      <section>
        <h3>Forward Secrecy</h3>
        <dl>
          <Row label="Status" value={st.ratchet_steps > 0 ? "ACTIVE" : "PENDING"} />
          <Row label="Unique keys used" value={st.ratchet_steps} />
        </dl>
        <p class="zolv-muted">A leaked message key reveals only its message; a leaked chain key reveals the later messages of its chain.</p>
      </section>
      <section>
        <h3>Network</h3>
        <dl>
          <Row label="Status" value={net?.running ? "ONLINE" : "STARTING"} />
          <Row label="Peers discovered" value={net?.peer_count ?? 0} />
          <Row label="Batching" value="shuffled, up to 50 ms delay" />
        </dl>
        {net?.local_peer_id && <p class="zolv-muted crypto-peer">PeerId: {net.local_peer_id.slice(0, 16)}...</p>}
      </section>
    </aside>
  );
}
