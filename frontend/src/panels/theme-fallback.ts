// Stand-in for the root's theme context while it is built elsewhere: the six themes and five
// fonts, the custom properties they set on the document root and the one local-storage key.
// The sound switch lives here too (off at every start, never stored).
export interface Theme {
  id: string;
  name: string;
  background: string;
  surface: string;
  surfaceHover: string;
  inputBackground: string;
  accent: string;
  accentHover: string;
  textPrimary: string;
  textSecondary: string;
  textTertiary: string;
  separator: string;
}

function theme(id: string, name: string, c: string[]): Theme {
  const [background, surface, surfaceHover, inputBackground, accent, accentHover, textPrimary, textSecondary, textTertiary, separator] = c;
  return { id, name, background, surface, surfaceHover, inputBackground, accent, accentHover, textPrimary, textSecondary, textTertiary, separator };
}

export const THEMES: readonly Theme[] = [
  theme("zolv-red", "ZOLV Red", ["#0A0A0F", "#141419", "#1A1A22", "#1E1E28", "#CC1A1D", "#E02225", "#F0EDE8", "#9A9690", "#5A5650", "#2A2A32"]),
  theme("midnight-blue", "Midnight Blue", ["#0A0F1A", "#111828", "#182035", "#1A2540", "#1A6BCC", "#2080E0", "#E8EDF0", "#8A95A0", "#556070", "#1E2A40"]),
  theme("forest-green", "Forest Green", ["#0A0F0A", "#111911", "#1A261A", "#1A2D1A", "#1ACC3A", "#20E040", "#E8F0E8", "#8A9A8A", "#556055", "#1E301E"]),
  theme("phantom-purple", "Phantom Purple", ["#0F0A1A", "#18112A", "#221838", "#2A1E45", "#8A1ACC", "#A020E0", "#EDE8F0", "#9590A0", "#605570", "#2A1E40"]),
  theme("arctic-white", "Arctic White", ["#F5F5F5", "#FFFFFF", "#EBEBEB", "#E8E8E8", "#CC1A1D", "#E02225", "#1A1A1A", "#666666", "#999999", "#DDDDDD"]),
  theme("pure-black", "Pure Black (OLED)", ["#000000", "#0A0A0A", "#151515", "#1A1A1A", "#CC1A1D", "#E02225", "#FFFFFF", "#888888", "#555555", "#222222"]),
];

export interface Font {
  id: string;
  name: string;
  stack: string;
}

export const FONTS: readonly Font[] = [
  { id: "ibm-plex-mono", name: "IBM Plex Mono", stack: "'IBM Plex Mono', 'SF Mono', 'Menlo', monospace" },
  { id: "inter", name: "Inter", stack: "'Inter', -apple-system, 'Segoe UI', sans-serif" },
  { id: "jetbrains-mono", name: "JetBrains Mono", stack: "'JetBrains Mono', 'Fira Code', monospace" },
  { id: "fira-code", name: "Fira Code", stack: "'Fira Code', 'JetBrains Mono', monospace" },
  { id: "system", name: "System Default", stack: "-apple-system, 'Segoe UI', 'Roboto', sans-serif" },
];

export const THEME_STORAGE_KEY = "zolv-theme-config";

interface Config {
  themeId: string;
  fontId: string;
  fontSize: number;
}

function load(): Config {
  const config: Config = { themeId: "zolv-red", fontId: "ibm-plex-mono", fontSize: 1 };
  try {
    const raw = JSON.parse(localStorage.getItem(THEME_STORAGE_KEY) ?? "null");
    if (raw && typeof raw === "object") {
      if (THEMES.some((t) => t.id === raw.themeId)) config.themeId = raw.themeId;
      if (FONTS.some((f) => f.id === raw.fontId)) config.fontId = raw.fontId;
      if (typeof raw.fontSize === "number" && Number.isFinite(raw.fontSize)) config.fontSize = raw.fontSize;
    }
  } catch {
    // unreadable storage is ignored
  }
  return config;
}

let config: Config | null = null;

export function themeConfig(): Config {
  config ??= load();
  return { ...config };
}

function apply(c: Config): void {
  const t = THEMES.find((x) => x.id === c.themeId) ?? THEMES[0];
  const f = FONTS.find((x) => x.id === c.fontId) ?? FONTS[0];
  const s = document.documentElement.style;
  s.setProperty("--zolv-bg", t.background);
  s.setProperty("--zolv-surface", t.surface);
  s.setProperty("--zolv-surface-hover", t.surfaceHover);
  s.setProperty("--zolv-input-bg", t.inputBackground);
  s.setProperty("--zolv-accent", t.accent);
  s.setProperty("--zolv-accent-hover", t.accentHover);
  s.setProperty("--zolv-text-primary", t.textPrimary);
  s.setProperty("--zolv-text-secondary", t.textSecondary);
  s.setProperty("--zolv-text-tertiary", t.textTertiary);
  s.setProperty("--zolv-separator", t.separator);
  s.setProperty("--zolv-font-body", f.stack);
  s.setProperty("--zolv-font-mono", f.stack);
  s.setProperty("--zolv-font-size", String(c.fontSize));
  try {
    localStorage.setItem(THEME_STORAGE_KEY, JSON.stringify(c));
  } catch {
    // a full or refused storage only loses the choice at the next start
  }
}

export function setTheme(themeId: string): void {
  config = { ...themeConfig(), themeId };
  apply(config);
}

export function setFont(fontId: string): void {
  config = { ...themeConfig(), fontId };
  apply(config);
}

let sound = false;
export function soundsOn(): boolean {
  return sound;
}
export function setSounds(on: boolean): void {
  sound = on;
}
