// "WALLET": the core answers a fixed empty balance; the three buttons have no action.
import { useEffect, useState } from "preact/hooks";

import { getWalletBalance } from "../commands";
import { ScreenHeader } from "./settings";

export function WalletScreen({ onBack }: { onBack: () => void }) {
  const [balance, setBalance] = useState("...");
  useEffect(() => {
    getWalletBalance().then(
      (b) => setBalance(typeof b?.display === "string" ? b.display : "$0.00"),
      () => setBalance("$0.00"),
    );
  }, []);
  return (
    <div class="panel-screen wallet-screen">
      <ScreenHeader title="WALLET" back="Back" onBack={onBack} />
      <div class="screen-body">
        <p class="wallet-balance">{balance}</p>
        <p class="zolv-muted">Available balance</p>
        <div class="wallet-actions">
          {[
            ["Add funds", "via invoice"],
            ["Send", "to contact"],
            ["Withdraw", "to wallet"],
          ].map(([label, sub]) => (
            <button type="button" class="zolv-button wallet-button" key={label}>
              <span>{label}</span>
              <span class="zolv-muted">{sub}</span>
            </button>
          ))}
        </div>
        <h2 class="setting-section-label">TRANSACTION HISTORY</h2>
        <p>No transactions yet</p>
        <p class="zolv-muted">Transactions will appear here once you send or receive funds</p>
      </div>
    </div>
  );
}
