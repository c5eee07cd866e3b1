// The six themes, the five fonts and the stored configuration. Only "zolv-theme-config" is ever
// written to local storage: the page keeps nothing else there.
export interface ThemeColors {
  background: string;
  surface: string;
  surfaceHover: string;
  inputBackground: string;
  accent: string;
  accentHover: string;
  textPrimary: string;
  textSecondary: string;
  textTertiary: string;
  success: string;
  warning: string;
  destructive: string;
  separator: string;
  bubbleSent: string;
  bubbleReceived: string;
  bubbleSentText: string;
  bubbleReceivedText: string;
}

export interface Theme {
  id: string;
  name: string;
  colors: ThemeColors;
}

export interface FontChoice {
  id: string;
  name: string;
  stack: string;
}

const keys: (keyof ThemeColors)[] = [
  "background",
  "surface",
  "surfaceHover",
  "inputBackground",
  "accent",
  "accentHover",
  "textPrimary",
  "textSecondary",
  "textTertiary",
  "success",
  "warning",
  "destructive",
  "separator",
  "bubbleSent",
  "bubbleReceived",
  "bubbleSentText",
  "bubbleReceivedText",
];

// One column per theme, rows in the order of `keys`.
const table: [string, string, string[]][] = [
  ["zolv-red", "ZOLV Red", ["#0A0A0F", "#141419", "#1A1A22", "#1E1E28", "#CC1A1D", "#E02225", "#F0EDE8", "#9A9690", "#5A5650", "#2ECC40", "#FFBA00", "#FF4136", "#2A2A32", "#CC1A1D", "#1E1E28", "#FFFFFF", "#F0EDE8"]],
  ["midnight-blue", "Midnight Blue", ["#0A0F1A", "#111828", "#182035", "#1A2540", "#1A6BCC", "#2080E0", "#E8EDF0", "#8A95A0", "#556070", "#2ECC71", "#F1C40F", "#E74C3C", "#1E2A40", "#1A6BCC", "#1A2540", "#FFFFFF", "#E8EDF0"]],
  ["forest-green", "Forest Green", ["#0A0F0A", "#111911", "#1A261A", "#1A2D1A", "#1ACC3A", "#20E040", "#E8F0E8", "#8A9A8A", "#556055", "#2ECC71", "#F1C40F", "#E74C3C", "#1E301E", "#1ACC3A", "#1A2D1A", "#000000", "#E8F0E8"]],
  ["phantom-purple", "Phantom Purple", ["#0F0A1A", "#18112A", "#221838", "#2A1E45", "#8A1ACC", "#A020E0", "#EDE8F0", "#9590A0", "#605570", "#2ECC71", "#F1C40F", "#E74C3C", "#2A1E40", "#8A1ACC", "#2A1E45", "#FFFFFF", "#EDE8F0"]],
  ["arctic-white", "Arctic White", ["#F5F5F5", "#FFFFFF", "#EBEBEB", "#E8E8E8", "#CC1A1D", "#E02225", "#1A1A1A", "#666666", "#999999", "#27AE60", "#F39C12", "#C0392B", "#DDDDDD", "#CC1A1D", "#E8E8E8", "#FFFFFF", "#1A1A1A"]],
  ["pure-black", "Pure Black (OLED)", ["#000000", "#0A0A0A", "#151515", "#1A1A1A", "#CC1A1D", "#E02225", "#FFFFFF", "#888888", "#555555", "#2ECC40", "#FFBA00", "#FF4136", "#222222", "#CC1A1D", "#1A1A1A", "#FFFFFF", "#FFFFFF"]],
];

export const THEMES: readonly Theme[] = table.map(([id, name, values]) => ({
  id,
  name,
  colors: Object.fromEntries(keys.map((k, i) => [k, values[i]])) as unknown as ThemeColors,
}));

export const FONTS: readonly FontChoice[] = [
  { id: "ibm-plex-mono", name: "IBM Plex Mono", stack: "'IBM Plex Mono', 'SF Mono', 'Menlo', monospace" },
  { id: "inter", name: "Inter", stack: "'Inter', -apple-system, 'Segoe UI', sans-serif" },
  { id: "jetbrains-mono", name: "JetBrains Mono", stack: "'JetBrains Mono', 'Fira Code', monospace" },
  { id: "fira-code", name: "Fira Code", stack: "'Fira Code', 'JetBrains Mono', monospace" },
  { id: "system", name: "System Default", stack: "-apple-system, 'Segoe UI', 'Roboto', sans-serif" },
];

export const DEFAULT_THEME_ID = "zolv-red";
export const DEFAULT_FONT_ID = "ibm-plex-mono";
export const THEME_STORAGE_KEY = "zolv-theme-config";
// The base text size; fontSize is a factor of it.
export const BASE_FONT_PX = 14;

export interface ThemeConfig {
  themeId: string;
  fontId: string;
  fontSize: number;
}

export const DEFAULT_CONFIG: ThemeConfig = { themeId: DEFAULT_THEME_ID, fontId: DEFAULT_FONT_ID, fontSize: 1 };

export function themeById(id: string): Theme {
  return THEMES.find((t) => t.id === id) ?? THEMES[0];
}

export function fontById(id: string): FontChoice {
  return FONTS.find((f) => f.id === id) ?? FONTS[0];
}

// Unknown ids fall back to the defaults; a size that is not a sensible positive factor to 1.
export function normalizeConfig(raw: unknown): ThemeConfig {
  const o = raw !== null && typeof raw === "object" ? (raw as Record<string, unknown>) : {};
  const themeId = typeof o.themeId === "string" && THEMES.some((t) => t.id === o.themeId) ? o.themeId : DEFAULT_THEME_ID;
  const fontId = typeof o.fontId === "string" && FONTS.some((f) => f.id === o.fontId) ? o.fontId : DEFAULT_FONT_ID;
  const size = typeof o.fontSize === "number" && Number.isFinite(o.fontSize) && o.fontSize >= 0.5 && o.fontSize <= 2 ? o.fontSize : 1;
  return { themeId, fontId, fontSize: size };
}

export function loadConfig(): ThemeConfig {
  try {
    const text = window.localStorage.getItem(THEME_STORAGE_KEY);
    return text === null ? DEFAULT_CONFIG : normalizeConfig(JSON.parse(text));
  } catch {
    return DEFAULT_CONFIG;
  }
}

export function saveConfig(config: ThemeConfig): void {
  try {
    window.localStorage.setItem(THEME_STORAGE_KEY, JSON.stringify(config));
  } catch {
    // Storage may be full or refused; the theme still applies for this page load.
  }
}

// The thirteen custom properties the provider sets on the document root.
export function themeProperties(config: ThemeConfig): Record<string, string> {
  const c = themeById(config.themeId).colors;
  const font = fontById(config.fontId).stack;
  return {
    "--zolv-bg": c.background,
    "--zolv-surface": c.surface,
    "--zolv-surface-hover": c.surfaceHover,
    "--zolv-input-bg": c.inputBackground,
    "--zolv-accent": c.accent,
    "--zolv-accent-hover": c.accentHover,
    "--zolv-text-primary": c.textPrimary,
    "--zolv-text-secondary": c.textSecondary,
    "--zolv-text-tertiary": c.textTertiary,
    "--zolv-separator": c.separator,
    "--zolv-font-body": font,
    "--zolv-font-mono": font,
    "--zolv-font-size": `${BASE_FONT_PX * config.fontSize}px`,
  };
}
