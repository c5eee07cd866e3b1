// The root: one screen value, the start-up calls and the roads between screens. It fails closed:
// until the core has said that no lock is needed (or a PIN was accepted) only the lock screen is
// drawn, and nothing that needs the unlock (the conversation list) is asked for before.
import { useCallback, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";

import { activateDecoyVault, getIdentity, initPersistence as askInitPersistence, isPinConfigured, shouldShowLock } from "./commands";
import { ConversationsProvider } from "./conversations";
import { GenesisScreen } from "./genesis/genesis-screen";
import { listen } from "./listen";
import { LockScreen, type LockMode, type UnlockKind } from "./lock/lock-screen";
import { MainScreen } from "./main-screen";
import { NavContext, type Screen } from "./nav";
import { resetPageState } from "./page-state";
import { IdentityScreen, PanicScreen, SettingsScreen, WalletScreen } from "./panels";
import { playDecrypt } from "./sound";
import { ThemeProvider } from "./theme";
import { ToastRegion } from "./toast";

let persistence: Promise<void> | undefined;

// Once per page load, however often the root mounts; settles whatever the answer.
export function initPersistence(): Promise<void> {
  persistence ??= askInitPersistence().then(
    () => console.info("[ZOLV] Persistence initialized"),
    (e: unknown) => console.error("[ZOLV] Persistence init failed:", e),
  );
  return persistence;
}

function text(e: unknown): string {
  return typeof e === "string" ? e : e instanceof Error ? e.message : String(e);
}

// The screens that sit behind the unlock and share the conversation list.
const unlocked: readonly Screen[] = ["main", "wallet", "settings", "identity"];

export function Root() {
  const [screen, setScreen] = useState<Screen>("pin");
  const [lockMode, setLockMode] = useState<LockMode>("loading");
  const [startError, setStartError] = useState<string | null>(null);
  const generation = useRef(0);

  const startUp = useCallback(async () => {
    const run = ++generation.current;
    setLockMode("loading");
    setStartError(null);
    const current = () => run === generation.current;
    try {
      const configured = await isPinConfigured();
      if (!current()) return;
      // Only a plain "no PIN" offers the set-up (which would replace a PIN).
      if (configured === false) {
        setLockMode("setup");
        return;
      }
      if (configured !== true) throw "Invalid reply from the core";
      const lock = await shouldShowLock();
      if (!current()) return;
      if (lock === false) {
        // What the user does there is kept only once the database is open.
        await initPersistence();
        if (!current()) return;
        setScreen("main");
      } else setLockMode("unlock");
    } catch (e) {
      if (!current()) return;
      setStartError(text(e));
      setLockMode("error");
    }
  }, []);

  // Right after the first render, not after a paint: an unfocused window may hold back frames.
  useLayoutEffect(() => {
    void initPersistence();
    void startUp();
    let off: (() => void) | undefined;
    let gone = false;
    listen("message-received", () => playDecrypt()).then(
      (f) => (gone ? f() : (off = f)),
      () => undefined,
    );
    return () => {
      gone = true;
      off?.();
    };
  }, [startUp]);

  const go = useCallback(
    (next: Screen) => {
      if (next === "pin") {
        resetPageState();
        setScreen("pin");
        void startUp();
        return;
      }
      setScreen(next);
    },
    [startUp],
  );

  const onUnlock = useCallback(async (kind: UnlockKind): Promise<string | null> => {
    // Nothing past the lock before the database is open: the stored identity is only known then,
    // and a contact or text made earlier would live in memory alone.
    await initPersistence();
    if (kind === "duress") {
      // The decoy replaces what the core answers; nothing is drawn until it is in place.
      try {
        await activateDecoyVault();
      } catch (e) {
        console.error("[ZOLV] Failed to activate decoy vault:", e);
        return text(e);
      }
      resetPageState();
      setScreen("main");
      return null;
    }
    try {
      await getIdentity();
      setScreen("main");
    } catch {
      setScreen("genesis");
    }
    return null;
  }, []);

  const nav = useMemo(() => ({ screen, go }), [screen, go]);

  const toMain = useCallback(() => setScreen("main"), []);

  let body;
  if (screen === "pin") {
    body = <LockScreen mode={lockMode} startError={startError} onRetry={() => void startUp()} onUnlock={onUnlock} />;
  } else if (screen === "genesis") {
    body = <GenesisScreen onFinished={toMain} />;
  } else if (screen === "panic") {
    // Finished or cancelled, the panic screen leads to genesis; after a success it has already
    // dropped the page state.
    body = <PanicScreen onBack={() => setScreen("genesis")} />;
  } else {
    body = (
      <ConversationsProvider>
        {screen === "main" && <MainScreen onNavigate={go} />}
        {screen === "wallet" && <WalletScreen onBack={toMain} />}
        {screen === "settings" && <SettingsScreen onBack={toMain} />}
        {screen === "identity" && <IdentityScreen onBack={toMain} />}
      </ConversationsProvider>
    );
  }

  return (
    <ThemeProvider>
      <NavContext.Provider value={nav}>
        <div class="screen" data-screen={screen} key={unlocked.includes(screen) ? "unlocked" : screen}>
          {body}
        </div>
        <ToastRegion />
      </NavContext.Provider>
    </ThemeProvider>
  );
}
