// The settings screen. Travel PINs are 4 to 6 digits: the lock screen submits at the sixth, so a
// longer one could never be typed there.
import { useEffect, useState } from "preact/hooks";

import { getPrivacyMode, getTravelMode, setupDuressPin, toggleMesh, togglePrivacyMode, toggleTravelMode } from "../commands";
import { errorText } from "../sidebar/format";
import { discoveryText, useDiagnostics } from "../sidebar/network-panel";
import { RulesPanel } from "./rules";
import { setSoundsEnabled, soundsEnabled } from "../sound";
import { useTheme } from "../theme";

import "./panels.css";

export const TRAVEL_PIN_SUGGESTIONS = ["111111", "123456", "000000", "121212"];
export const TRAVEL_PIN_MAX = 6;

export function pinDigits(text: string): string {
  return text.replace(/\D/g, "").slice(0, TRAVEL_PIN_MAX);
}

function SettingRow({ label, description, children }: { label: string; description: string; children?: preact.ComponentChildren }) {
  return (
    <div class="setting-row">
      <div class="setting-text">
        <span class="setting-label">{label}</span>
        {description !== "" && <span class="setting-description">{description}</span>}
      </div>
      {children !== undefined && <div class="setting-control">{children}</div>}
    </div>
  );
}

export function ScreenHeader({ title, back, onBack }: { title: string; back: string; onBack: () => void }) {
  return (
    <header class="screen-header">
      <button type="button" class="zolv-button screen-back" onClick={onBack}>
        <span aria-hidden="true">{"<-"}</span> {back}
      </button>
      <h1>{title}</h1>
    </header>
  );
}

function TravelForm({ onCancel, onEnabled }: { onCancel: () => void; onEnabled: () => void }) {
  const [pin, setPin] = useState("");
  const [confirm, setConfirm] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const enable = async (e: Event) => {
    e.preventDefault();
    if (busy) return;
    if (pin.length < 4) {
      setError("PIN must be at least 4 digits");
      return;
    }
    if (pin !== confirm) {
      setError("PINs do not match");
      return;
    }
    setBusy(true);
    setError(null);
    try {
      await setupDuressPin(pin);
      await toggleTravelMode();
      onEnabled();
    } catch (err) {
      setError(errorText(err));
      setBusy(false);
    }
  };

  return (
    <form class="travel-form" onSubmit={enable}>
      <h3>Set your travel PIN</h3>
      <p class="zolv-muted">
        Pick something easy to remember under stress. Your real PIN should be more complex. When you enter this PIN at
        the lock screen, the app shows fake conversations.
      </p>
      <p class="setting-section-label">SUGGESTIONS — tap to use</p>
      <div class="travel-suggestions">
        {TRAVEL_PIN_SUGGESTIONS.map((s) => (
          <button
            type="button"
            key={s}
            class="zolv-button"
            onClick={() => {
              setPin(s);
              setConfirm(s);
            }}
          >
            {s}
          </button>
        ))}
      </div>
      <p class="setting-section-label">OR ENTER YOUR OWN</p>
      <label>
        <span>Travel PIN</span>
        <input
          type="password"
          inputMode="numeric"
          autoComplete="off"
          value={pin}
          onInput={(e) => {
            const v = pinDigits(e.currentTarget.value);
            e.currentTarget.value = v;
            setPin(v);
          }}
        />
      </label>
      <label>
        <span>Confirm</span>
        <input
          type="password"
          inputMode="numeric"
          autoComplete="off"
          value={confirm}
          onInput={(e) => {
            const v = pinDigits(e.currentTarget.value);
            e.currentTarget.value = v;
            setConfirm(v);
          }}
        />
      </label>
      {error !== null && (
        <p class="zolv-error" role="alert">
          {error}
        </p>
      )}
      <div class="zolv-actions">
        <button type="button" class="zolv-button" onClick={onCancel}>
          Cancel
        </button>
        <button type="submit" class="zolv-button zolv-primary" disabled={pin.length < 4 || busy}>
          Enable Travel Mode
        </button>
      </div>
    </form>
  );
}

export function SettingsScreen({ onBack }: { onBack: () => void }) {
  const [privacy, setPrivacy] = useState<string | null>(null);
  const [travel, setTravel] = useState(false);
  const [form, setForm] = useState(false);
  const [rules, setRules] = useState(false);
  const diagnostics = useDiagnostics();
  const { config, themes, fontChoices, setThemeId, setFontId } = useTheme();
  const [sound, setSound] = useState(soundsEnabled);

  useEffect(() => {
    getPrivacyMode().then(setPrivacy, () => undefined);
    getTravelMode().then((v) => setTravel(v === true), () => undefined);
  }, []);

  const togglePrivacy = () =>
    togglePrivacyMode().then(setPrivacy, (e) => console.error("[ZOLV] Privacy mode failed:", e));
  const travelButton = () => {
    if (travel) {
      toggleTravelMode().then(
        (v) => setTravel(v === true),
        (e) => console.error("[ZOLV] Travel mode failed:", e),
      );
    } else setForm(true);
  };

  return (
    <div class="panel-screen settings-screen">
      <ScreenHeader title="SETTINGS" back="Back" onBack={onBack} />
      <div class="screen-body">
        <section>
          <h2 class="setting-section-label">PRIVACY</h2>
          <SettingRow label="Privacy Mode" description="Kept until the app quits; messages are sent the same way in either mode">
            <button type="button" class="zolv-button" onClick={togglePrivacy}>
              {privacy ?? "..."}
            </button>
          </SettingRow>
          <SettingRow label="Travel Mode" description="Your travel PIN, entered at the lock screen, opens invented conversations">
            <button type="button" class="zolv-button" onClick={travelButton}>
              {travel ? "ON" : "OFF"}
            </button>
          </SettingRow>
        </section>
        <section>
          <h2 class="setting-section-label">SECURITY</h2>
          <SettingRow
            label="Travel Mode"
            description={travel ? "Active — enter your travel PIN to see decoy data" : "Set a separate PIN that shows convincing decoy conversations"}
          >
            <button type="button" class="zolv-button" onClick={travelButton}>
              {travel ? "ON" : "Set up"}
            </button>
          </SettingRow>
          {form && (
            <TravelForm
              onCancel={() => setForm(false)}
              onEnabled={() => {
                setTravel(true);
                setForm(false);
              }}
            />
          )}
          <SettingRow label="Data Protection" description="Permanently delete all data if device is compromised">
            <span class="zolv-muted">Ctrl+K &gt; DEL</span>
          </SettingRow>
        </section>
        <section>
          <h2 class="setting-section-label">APPEARANCE</h2>
          <SettingRow label="Theme" description="Choose your visual theme" />
          <div class="theme-grid">
            {themes.map((t) => (
              <button
                type="button"
                key={t.id}
                class={`theme-choice${config.themeId === t.id ? " current" : ""}`}
                aria-pressed={config.themeId === t.id}
                style={{ background: t.colors.background, color: t.colors.textPrimary }}
                onClick={() => setThemeId(t.id)}
              >
                <span class="theme-dots" aria-hidden="true">
                  <span style={{ background: t.colors.accent }} />
                  <span style={{ background: t.colors.surface }} />
                  <span style={{ background: t.colors.textPrimary }} />
                </span>
                {t.name}
              </button>
            ))}
          </div>
          <SettingRow label="Font" description="" />
          <div class="font-list">
            {fontChoices.map((f) => (
              <button
                type="button"
                key={f.id}
                class={`zolv-button${config.fontId === f.id ? " current" : ""}`}
                aria-pressed={config.fontId === f.id}
                style={{ fontFamily: f.stack }}
                onClick={() => setFontId(f.id)}
              >
                {f.name}
              </button>
            ))}
          </div>
          <SettingRow label="Sound Effects" description="Cryptographic operation sounds for encrypt/decrypt">
            <button
              type="button"
              class="zolv-button"
              onClick={() => {
                // Switching on plays the encrypt sound as a sample.
                setSoundsEnabled(!sound);
                setSound(!sound);
              }}
            >
              {sound ? "ON" : "OFF"}
            </button>
          </SettingRow>
        </section>
        <section>
          <h2 class="setting-section-label">NOTIFICATIONS</h2>
          <SettingRow label="Notification Rules" description="Rules are saved; no part of the app applies them">
            <button type="button" class="zolv-button" onClick={() => setRules(true)}>
              Configure
            </button>
          </SettingRow>
        </section>
        <section>
          <h2 class="setting-section-label">NETWORK</h2>
          <SettingRow label="LAN Discovery" description="Find ZOLV peers on your local network (multicast DNS)">
            <button
              type="button"
              class="zolv-button"
              onClick={() => toggleMesh(true).catch((e) => console.error("[ZOLV] Mesh failed:", e))}
            >
              {discoveryText(diagnostics)}
            </button>
          </SettingRow>
          <SettingRow label="Background Polling" description="Messages keep arriving while the window is hidden; Quit stops them" />
        </section>
        <section>
          <h2 class="setting-section-label">ABOUT</h2>
          <SettingRow label="ZOLV Desktop" description="Privacy-first encrypted communications">
            <span class="zolv-muted">v0.1.0</span>
          </SettingRow>
        </section>
      </div>
      {rules && <RulesPanel onClose={() => setRules(false)} />}
    </div>
  );
}
