// Answer records of the commands the main screen reads, as the core writes them.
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

export interface Message {
  id: string;
  conversation_id: string;
  text: string;
  timestamp: number;
  is_mine: boolean;
}

export interface Contact {
  id: string;
  display_name: string;
  public_key_hex: string;
  conversation_id: string;
}
