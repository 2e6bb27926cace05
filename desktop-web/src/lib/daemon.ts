// The daemon's status records as the page receives them inside bridge
// results. Every key is optional here: a key that the daemon leaves out when
// empty, or that an older daemon does not send, reads as empty or false.

export type PathWord = "inactive" | "no-peers" | "waiting" | "direct" | "derp" | "next-hop" | "degraded" | "unresolved";

export interface TransportStats {
  mtu?: number;
  ice_sent_packets?: number;
  ice_recv_packets?: number;
  ice_recv_drops?: number;
  ice_send_errors?: number;
  ice_recv_errors?: number;
  ice_probe_sent?: number;
  ice_probe_ack_sent?: number;
  ice_probe_ack_received?: number;
  ice_probe_timeouts?: number;
  ice_probe_invalid?: number;
  ice_max_packet_bytes?: number;
  derp_sent_packets?: number;
  derp_recv_packets?: number;
  derp_recv_drops?: number;
  derp_suppressed_packets?: number;
  derp_send_errors?: number;
  derp_recv_errors?: number;
  derp_max_packet_bytes?: number;
}

export interface DaemonStatus {
  running?: boolean;
  vpn_active?: boolean;
  ip4?: string;
  ip6?: string;
  network_id?: string;
  room_id?: string;
  peer_count?: number;
  relay_used?: boolean;
  relay_url?: string;
  /** A path word; a word this page does not know arrives as the empty string. */
  path_summary?: string;
  path_flaps_total?: number;
  transport?: TransportStats;
}

export interface ConnectedPeer {
  public_key?: string;
  user_id?: string;
  display_name?: string;
  name?: string;
  ip4?: string;
  ip6?: string;
  direct?: boolean;
  path?: string;
  endpoint?: string;
  candidate_endpoint?: string;
  relay_url?: string;
  next_hop?: string;
  latency_ms?: number;
  last_seen_secs?: number;
  last_error?: string;
  path_transitions?: number;
  path_dwell_secs?: number;
  flapping?: boolean;
}

export interface VoiceParticipant {
  public_key?: string;
  speaking?: boolean;
  packets_rx?: number;
  packets_tx?: number;
  loss_percent?: number;
  jitter_ms?: number;
  secure?: boolean;
}

export interface VoiceStatus {
  joined?: boolean;
  muted?: boolean;
  deafened?: boolean;
  network_id?: string;
  codec?: string;
  participants?: VoiceParticipant[] | null;
  input_mode?: string;
  local_speaking?: boolean;
  transmitting?: boolean;
}

export interface LocalProfile {
  public_key?: string;
  enrolled?: boolean;
  device_id?: string;
  device_name?: string;
  user_id?: string;
}

export interface AudioDevice {
  id?: string;
  name?: string;
  is_default?: boolean;
}

/** The result of `daemon.snapshot`: `daemon_available` alone while the daemon cannot be reached. */
export interface Snapshot {
  daemon_available?: boolean;
  status?: DaemonStatus;
  peers?: ConnectedPeer[] | null;
  voice?: VoiceStatus;
}

/** What the page holds before the first snapshot answer. */
export const NO_SNAPSHOT: Snapshot = Object.freeze({ daemon_available: false });

export function voiceJoined(snapshot: Snapshot): boolean {
  return snapshot.voice?.joined === true;
}
