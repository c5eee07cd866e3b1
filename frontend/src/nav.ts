// The root's one screen value and the way other screens ask for a change.
import { createContext } from "preact";
import { useContext } from "preact/hooks";

export type Screen = "pin" | "genesis" | "panic" | "wallet" | "settings" | "identity" | "main";

export interface NavValue {
  screen: Screen;
  go(screen: Screen): void;
}

export const NavContext = createContext<NavValue>({ screen: "pin", go: () => undefined });

export function useNav(): NavValue {
  return useContext(NavContext);
}
