// The records the core answers with, one type each, as the core writes them (snake_case fields,
// optional fields left out when empty). Screens import them from here, never restate them.

export interface ReactionDisplay {
  emoji: string;
  count: number;
  is_mine: boolean;
}

export interface Message {
  id: string;
  conversation_id: string;
  text: string;
  timestamp: number;
  is_mine: boolean;
  status: string;
  attachment_path?: string;
  attachment_name?: string;
  attachment_mime?: string;
  encrypted_size: number;
  ratchet_message_number: number;
  reply_to_id?: string;
  reply_to_text?: string;
  reactions: ReactionDisplay[];
  forwarded: boolean;
  view_once: boolean;
}

export interface ConversationSummary {
  id: string;
  display_name: string;
  last_message_preview: string;
  last_message_time: number;
  unread_count: number;
  is_group: boolean;
}

export interface ConversationFolder {
  id: string;
  name: string;
  conversation_ids: string[];
}

export interface Contact {
  id: string;
  display_name: string;
  public_key_hex: string;
  conversation_id: string;
}

export interface StoryEntry {
  story_id: string;
  content_type: string;
  content: string;
  background_color: string;
  expires_at: number;
  author_peer_id: string;
  author_name: string;
  created_at: number;
  viewed: boolean;
  viewers: string[];
}

export interface PeerInfo {
  peer_id: string;
  addresses: string[];
  discovered_at: number;
}

export interface NetworkStatus {
  running: boolean;
  local_peer_id: string | null;
  peer_count: number;
  peers: PeerInfo[];
  listen_addresses: string[];
}

export interface NetworkDiagnostics {
  vpn_detected: boolean;
  vpn_interface: string | null;
  multicast_works: boolean;
  guidance: string | null;
  suggest_direct_connect: boolean;
}

export interface IdentityInfo {
  public_key_hex: string;
  public_key_hash_hex: string;
  public_key_bytes: number[];
  hash_bytes: number[];
  fingerprint: string;
}

export interface LockoutState {
  failed_attempts: number;
  is_locked_out: boolean;
  lockout_remaining_secs: number;
  max_attempts_before_wipe: number;
}

export interface CryptoStats {
  messages_encrypted: number;
  messages_decrypted: number;
  ratchet_steps: number;
  sealed_sender_wraps: number;
  bytes_encrypted: number;
}

// Notification rules are free JSON objects the core keeps and hands back.
export interface Rule {
  id: string;
  condition_type?: unknown;
  condition_value?: unknown;
  action?: unknown;
  enabled?: unknown;
  [key: string]: unknown;
}

export interface WalletBalance {
  display?: string;
}
