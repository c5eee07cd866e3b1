// The network panel. The node is started from here, once per page load: the flag lives in the
// module, so a sidebar rebuilt after the settings screen never starts it again.
import { useEffect, useRef, useState } from "preact/hooks";

import { connectToPeer, getNetworkDiagnostics, getNetworkStatus, startNetwork } from "../commands";
import { usePoller } from "../poll";
import { errorText } from "./format";
import type { NetworkDiagnostics, NetworkStatus } from "../records";

let started = false;
let diagnostics: NetworkDiagnostics | null = null;
let diagnosing = false;
const diagnosticsSeen = new Set<(d: NetworkDiagnostics) => void>();

// Asked once per page load; every screen that speaks of discovery shows this one answer.
function diagnoseOnce(): void {
  if (diagnosing) return;
  diagnosing = true;
  getNetworkDiagnostics().then(
    (d) => {
      if (!d || typeof d !== "object") return;
      if (d.vpn_detected) console.info("[ZOLV] VPN detected:", d.vpn_interface);
      if (!d.multicast_works) console.info("[ZOLV] Multicast unavailable");
      diagnostics = d;
      for (const fn of diagnosticsSeen) fn(d);
    },
    () => undefined,
  );
}

// The network diagnostics of this page load: null until they are in.
export function useDiagnostics(): NetworkDiagnostics | null {
  const [diag, setDiag] = useState<NetworkDiagnostics | null>(diagnostics);
  useEffect(() => {
    diagnosticsSeen.add(setDiag);
    diagnoseOnce();
    if (diagnostics !== null) setDiag(diagnostics);
    return () => {
      diagnosticsSeen.delete(setDiag);
    };
  }, []);
  return diag;
}

// LAN discovery as the diagnostics found it (multicast DNS needs multicast to work).
export function discoveryText(d: NetworkDiagnostics | null): string {
  if (d === null) return "Checking...";
  return d.multicast_works ? "Active" : "Unavailable";
}

// A peer's identifier as the panel lists it.
export function shortPeer(id: string): string {
  return id.length > 16 ? `${id.slice(0, 16)}…` : id;
}

function startOnce(): void {
  if (started) return;
  started = true;
  diagnoseOnce();
  startNetwork().then(
    (id) => console.info("[ZOLV] Network started. PeerId:", id),
    (e) => console.error("[ZOLV] Network start failed:", e),
  );
}

// The address to share: the first that is not a loopback one, else the first, else none.
export function shareAddress(addresses: readonly string[]): string | null {
  return addresses.find((a) => !a.includes("127.0.0.1") && !a.includes("127.147")) ?? addresses[0] ?? null;
}

export function statusText(s: NetworkStatus | null): string {
  if (!s || !s.running) return "Starting network...";
  if (s.peer_count > 0) return `${s.peer_count} ${s.peer_count === 1 ? "peer" : "peers"} connected`;
  return "No peers yet";
}

export function NetworkPanel() {
  const [status, setStatus] = useState<NetworkStatus | null>(null);
  const [diag, setDiag] = useState<NetworkDiagnostics | null>(diagnostics);
  const [open, setOpen] = useState(diagnostics?.suggest_direct_connect === true);
  const [copied, setCopied] = useState(false);
  const [addr, setAddr] = useState("");
  const [dial, setDial] = useState<string | null>(null);
  const timers = useRef<Array<ReturnType<typeof setTimeout>>>([]);

  useEffect(() => {
    const seen = (d: NetworkDiagnostics) => {
      setDiag(d);
      if (d.suggest_direct_connect) setOpen(true);
    };
    diagnosticsSeen.add(seen);
    startOnce();
    return () => {
      diagnosticsSeen.delete(seen);
      timers.current.forEach(clearTimeout);
    };
  }, []);

  usePoller(
    async (alive) => {
      const s = await getNetworkStatus();
      if (alive() && s && typeof s === "object") setStatus(s);
    },
    2000,
    [],
  );

  const later = (fn: () => void, ms: number) => timers.current.push(setTimeout(fn, ms));
  const address = shareAddress(status?.listen_addresses ?? []);
  const peers = status && Array.isArray(status.peers) ? status.peers : [];
  const dot = status?.running ? (status.peer_count > 0 ? "online" : "waiting") : "off";

  const copy = async () => {
    if (!address) return;
    try {
      await navigator.clipboard.writeText(address);
      setCopied(true);
      later(() => setCopied(false), 2000);
    } catch (e) {
      console.error("[ZOLV] Copy failed:", e);
    }
  };

  const connect = async (e: Event) => {
    e.preventDefault();
    const target = addr.trim();
    if (!target) return;
    setDial("Connecting...");
    try {
      await connectToPeer(target);
      setDial("Dial sent");
      later(() => setDial((d) => (d === "Dial sent" ? null : d)), 3000);
    } catch (err) {
      setDial(`Error: ${errorText(err)}`);
    }
  };

  return (
    <section class="network-panel" aria-label="Network">
      <button type="button" class="network-status" aria-expanded={open} onClick={() => setOpen(!open)}>
        <span class={`network-dot ${dot}`} aria-hidden="true" />
        <span class="zolv-ellipsis">{statusText(status)}</span>
        <span aria-hidden="true">{open ? "▲" : "▼"}</span>
      </button>
      {open && (
        <div class="network-details">
          {diag?.guidance && (
            <p class="network-guidance">
              {diag.vpn_detected ? "VPN detected. " : ""}
              {diag.guidance}
            </p>
          )}
          {address !== null && (
            <div class="network-address">
              <span class="zolv-muted">Your address (share this)</span>
              <button type="button" class="network-address-value" onClick={copy}>
                {copied ? "Copied!" : address}
              </button>
            </div>
          )}
          {peers.length > 0 && (
            <div class="network-peers">
              <span class="zolv-muted">Peers</span>
              <ul aria-label="Peers">
                {peers.map((p) => (
                  <li key={p.peer_id} class="network-peer" title={p.peer_id}>
                    {shortPeer(p.peer_id)}
                  </li>
                ))}
              </ul>
            </div>
          )}
          <form class="network-connect" onSubmit={connect}>
            <span class="zolv-muted">Connect to peer</span>
            <span class="zolv-row">
              <input
                aria-label="Peer address"
                placeholder="Paste peer address..."
                value={addr}
                spellcheck={false}
                onInput={(e) => setAddr(e.currentTarget.value)}
              />
              <button type="submit" class="zolv-button">
                Connect
              </button>
            </span>
            {dial !== null && (
              <span class="network-dial" role="status">
                {dial}
              </span>
            )}
          </form>
        </div>
      )}
    </section>
  );
}
