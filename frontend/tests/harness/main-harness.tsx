// Test-only root: the main screen and the screens it leaves for, without the lock screen.
import { render } from "preact";
import { useState } from "preact/hooks";

import { MainScreen, type MainScreenTarget } from "../../src/main-screen";
import { IdentityScreen, PanicScreen, SettingsScreen, WalletScreen } from "../../src/panels";

function Harness() {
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

const root = document.getElementById("root");
if (root) render(<Harness />, root);
