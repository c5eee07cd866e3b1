// Test-only root: the main screen and the screens it leaves for, without the lock screen, inside
// the root's theme, conversation list and toast region.
import { render } from "preact";
import { useState } from "preact/hooks";

import { ConversationsProvider } from "../../src/conversations";
import { MainScreen, type MainScreenTarget } from "../../src/main-screen";
import { IdentityScreen, PanicScreen, SettingsScreen, WalletScreen } from "../../src/panels";
import { ThemeProvider } from "../../src/theme";
import { clearToast, ToastRegion } from "../../src/toast";

function Screens() {
  const [screen, setScreen] = useState<MainScreenTarget | "main">("main");
  const back = () => setScreen("main");
  switch (screen) {
    case "settings":
      return <SettingsScreen onBack={back} />;
    case "identity":
      return <IdentityScreen onBack={back} />;
    case "wallet":
      return <WalletScreen onBack={back} />;
    case "panic":
      return <PanicScreen onBack={() => setScreen("genesis")} />;
    case "genesis":
      return (
        <div id="genesis-stand-in">
          <button type="button" onClick={back}>
            genesis
          </button>
        </div>
      );
    default:
      return <MainScreen onNavigate={setScreen} />;
  }
}

function Harness() {
  return (
    <ThemeProvider>
      <ConversationsProvider>
        <Screens />
      </ConversationsProvider>
      <ToastRegion />
    </ThemeProvider>
  );
}

// Lets a test start from no toast, so the next action's own toast is the one it reads.
(window as unknown as { __clearToast: () => void }).__clearToast = clearToast;

const root = document.getElementById("root");
if (root) render(<Harness />, root);
