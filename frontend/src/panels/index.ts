// The full-window screens the root routes to; each leaves through `onBack`.
export { IdentityScreen } from "./identity";
export { PanicScreen } from "./panic";
export { SettingsScreen } from "./settings";
export { WalletScreen } from "./wallet";
