// The core's commands as the page calls them: one function each, with its arguments and its
// answer's type, so no screen names a command or restates an answer. Every call still goes
// through bridge.ts; tests/commands.test.mjs checks the names against the core's list.
import { invoke, invokePolled, type LastReply, type Polled } from "./bridge";
import type {
  Contact,
  ConversationFolder,
  ConversationSummary,
  CryptoStats,
  IdentityInfo,
  LockoutState,
  Message,
  NetworkDiagnostics,
  NetworkStatus,
  Rule,
  StoryEntry,
  WalletBalance,
} from "./records";

// Commands whose answer the page does not read.
type Done = Promise<unknown>;

// Start-up, PIN and lock.
export const initPersistence = (): Done => invoke("init_persistence");
export const isPinConfigured = () => invoke<boolean>("is_pin_configured");
export const shouldShowLock = () => invoke<boolean>("should_show_lock");
export const getLockoutState = () => invoke<LockoutState>("get_lockout_state");
export const setupPin = (pin: string): Done => invoke("setup_pin", { pin });
export const verifyPin = (pin: string) => invoke<string>("verify_pin", { pin });
export const setupDuressPin = (duressPin: string): Done => invoke("setup_duress_pin", { duressPin });
export const biometricAvailable = () => invoke<boolean>("biometric_available");
export const biometricAuthenticate = (reason: string) => invoke<boolean>("biometric_authenticate", { reason });
export const activateDecoyVault = (): Done => invoke("activate_decoy_vault");
export const activatePanicMode = (): Done => invoke("activate_panic_mode");

// Identity and contacts.
export const generateIdentity = () => invoke<IdentityInfo>("generate_identity");
export const getIdentity = () => invoke<IdentityInfo>("get_identity");
export const addContact = (displayName: string, publicKeyHex: string) =>
  invoke<Contact>("add_contact", { displayName, publicKeyHex });
export const lookupUsername = (username: string) => invoke<string | null>("lookup_username", { username });
export const renameContact = (conversationId: string, newName: string): Done =>
  invoke("rename_contact", { conversationId, newName });

// Conversations and folders.
export const getConversations = () => invoke<ConversationSummary[]>("get_conversations");
export const deleteConversation = (conversationId: string, forEveryone: boolean): Done =>
  invoke("delete_conversation", { conversationId, forEveryone });
export const getFolders = () => invoke<ConversationFolder[]>("get_folders");
export const createFolder = (name: string): Done => invoke("create_folder", { name });
export const deleteFolder = (folderId: string): Done => invoke("delete_folder", { folderId });
export const addToFolder = (conversationId: string, folderId: string): Done =>
  invoke("add_to_folder", { conversationId, folderId });
export const removeFromFolder = (conversationId: string, folderId: string): Done =>
  invoke("remove_from_folder", { conversationId, folderId });

// Messages of one conversation.
export const getMessages = (conversationId: string) => invoke<Message[]>("get_messages", { conversationId });
// For the conversation's poller: compared with what it answered last time (see invokePolled).
export const pollMessages = (conversationId: string, last: LastReply): Promise<Polled<Message[]>> =>
  invokePolled<Message[]>("get_messages", { conversationId }, last);
export const markMessagesRead = (conversationId: string): Done => invoke("mark_messages_read", { conversationId });
export const sendMessage = (conversationId: string, plaintext: string): Done =>
  invoke("send_message", { conversationId, plaintext });
export const sendReply = (conversationId: string, replyToId: string, replyToText: string, text: string): Done =>
  invoke("send_reply", { conversationId, replyToId, replyToText, text });
export const sendFileMessage = (conversationId: string, filePath: string): Done =>
  invoke("send_file_message", { conversationId, filePath });
export const scheduleMessage = (conversationId: string, text: string, sendAtMs: number): Done =>
  invoke("schedule_message", { conversationId, text, sendAtMs });
export const reactToMessage = (messageId: string, conversationId: string, emoji: string, remove: boolean): Done =>
  invoke("react_to_message", { messageId, conversationId, emoji, remove });
export const forwardMessage = (messageId: string, targetConversationId: string): Done =>
  invoke("forward_message", { messageId, targetConversationId });
export const deleteMessageForMe = (messageId: string, conversationId: string): Done =>
  invoke("delete_message_for_me", { messageId, conversationId });
export const getPinnedMessages = (conversationId: string) => invoke<string[]>("get_pinned_messages", { conversationId });
export const pinMessage = (messageId: string, conversationId: string): Done =>
  invoke("pin_message", { messageId, conversationId });
export const unpinMessage = (messageId: string, conversationId: string): Done =>
  invoke("unpin_message", { messageId, conversationId });
export const getStarredMessages = () => invoke<string[]>("get_starred_messages");
export const starMessage = (messageId: string, conversationId: string): Done =>
  invoke("star_message", { messageId, conversationId });
export const unstarMessage = (messageId: string, conversationId: string): Done =>
  invoke("unstar_message", { messageId, conversationId });
export const markViewOnceViewed = (messageId: string): Done => invoke("mark_view_once_viewed", { messageId });
export const getDisappearingTimer = (conversationId: string) =>
  invoke<number>("get_disappearing_timer", { conversationId });
export const setDisappearingTimer = (conversationId: string, seconds: number): Done =>
  invoke("set_disappearing_timer", { conversationId, seconds });
export const readFileAsDataUrl = (filePath: string) => invoke<string>("read_file_as_data_url", { filePath });

// Stories.
export const getStories = () => invoke<StoryEntry[]>("get_stories");
export const postStory = (content: string, contentType: string, backgroundColor: string): Done =>
  invoke("post_story", { content, contentType, backgroundColor });
export const viewStory = (storyId: string): Done => invoke("view_story", { storyId });

// Network.
export const startNetwork = () => invoke<string>("start_network");
export const getNetworkStatus = () => invoke<NetworkStatus>("get_network_status");
export const getNetworkDiagnostics = () => invoke<NetworkDiagnostics>("get_network_diagnostics");
export const connectToPeer = (addr: string): Done => invoke("connect_to_peer", { addr });
export const toggleMesh = (enabled: boolean): Done => invoke("toggle_mesh", { enabled });

// Settings, panels and the clipboard.
export const getPrivacyMode = () => invoke<string>("get_privacy_mode");
export const togglePrivacyMode = () => invoke<string>("toggle_privacy_mode");
export const getTravelMode = () => invoke<boolean>("get_travel_mode");
export const toggleTravelMode = () => invoke<boolean>("toggle_travel_mode");
export const getNotificationRules = () => invoke<Rule[]>("get_notification_rules");
export const setNotificationRule = (rule: Rule): Done =>
  invoke("set_notification_rule", { ruleJson: JSON.stringify(rule) });
export const deleteNotificationRule = (ruleId: string): Done => invoke("delete_notification_rule", { ruleId });
export const getCryptoStats = () => invoke<CryptoStats>("get_crypto_stats");
export const getWalletBalance = () => invoke<WalletBalance>("get_wallet_balance");
export const copySecure = (text: string): Done => invoke("copy_secure", { text });
