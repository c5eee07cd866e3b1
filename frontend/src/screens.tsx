// Slots for the full-screen panels reached from the main screen (panic, wallet, settings,
// identity); each hands back to the root through the navigation context.
import { useNav } from "./nav";

function Slot({ title, back }: { title: string; back: "main" | "genesis" }) {
  const { go } = useNav();
  return (
    <main class="panel-screen">
      <h1>{title}</h1>
      <button type="button" class="lock-button" onClick={() => go(back)}>
        Back
      </button>
    </main>
  );
}

export const PanicScreen = () => <Slot title="Data protection" back="genesis" />;
export const WalletScreen = () => <Slot title="Wallet" back="main" />;
export const SettingsScreen = () => <Slot title="Settings" back="main" />;
export const IdentityScreen = () => <Slot title="Identity" back="main" />;
