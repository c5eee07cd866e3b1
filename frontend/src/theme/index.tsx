// The theme context every screen reads: the configuration, the chosen theme and fonts, and their
// setters. The provider writes the custom properties on every change and keeps the configuration.
import type { ComponentChildren } from "preact";
import { createContext } from "preact";
import { useContext, useEffect, useMemo, useState } from "preact/hooks";

import {
  DEFAULT_CONFIG,
  FONTS,
  THEMES,
  fontById,
  loadConfig,
  saveConfig,
  themeById,
  themeProperties,
  type FontChoice,
  type Theme,
  type ThemeConfig,
} from "./themes";

export * from "./themes";
export { showToast, useToast } from "../toast";

export interface ThemeContextValue {
  config: ThemeConfig;
  theme: Theme;
  // The body, mono and display fonts all follow the chosen font.
  fonts: { body: string; mono: string; display: string };
  themes: readonly Theme[];
  fontChoices: readonly FontChoice[];
  setThemeId(id: string): void;
  setFontId(id: string): void;
  setFontSize(size: number): void;
}

function contextValue(config: ThemeConfig, setConfig: (f: (c: ThemeConfig) => ThemeConfig) => void): ThemeContextValue {
  const stack = fontById(config.fontId).stack;
  return {
    config,
    theme: themeById(config.themeId),
    fonts: { body: stack, mono: stack, display: stack },
    themes: THEMES,
    fontChoices: FONTS,
    setThemeId: (id) => setConfig((c) => ({ ...c, themeId: themeById(id).id })),
    setFontId: (id) => setConfig((c) => ({ ...c, fontId: fontById(id).id })),
    setFontSize: (size) => setConfig((c) => (Number.isFinite(size) && size >= 0.5 && size <= 2 ? { ...c, fontSize: size } : c)),
  };
}

// Outside a provider (a component rendered on its own in a test) the defaults, fixed.
export const ThemeContext = createContext<ThemeContextValue>(contextValue(DEFAULT_CONFIG, () => undefined));

export function useTheme(): ThemeContextValue {
  return useContext(ThemeContext);
}

export function ThemeProvider({ children }: { children: ComponentChildren }) {
  const [config, setConfig] = useState<ThemeConfig>(loadConfig);

  useEffect(() => {
    const style = document.documentElement.style;
    for (const [name, value] of Object.entries(themeProperties(config))) style.setProperty(name, value);
    document.documentElement.dataset.theme = config.themeId;
    saveConfig(config);
  }, [config]);

  const value = useMemo(() => contextValue(config, setConfig), [config]);

  return <ThemeContext.Provider value={value}>{children}</ThemeContext.Provider>;
}
