// The shared scenario files hold the daemon's records as the daemon writes
// them: exactly its keys, in its order, the omitted-when-empty ones present
// only with a value. Later views are tested against these states, so a
// wrong fixture would test the page against a daemon that does not exist.

import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { loadScenario } from "../fixtures/scenario.mjs";
import { FIXTURES_DIR } from "./harness";

// Each record's keys in order; a trailing "?" marks a key left out when empty.
const RECORDS: Record<string, string[]> = {
  status: [
    "running",
    "vpn_active",
    "ip4",
    "ip6",
    "network_id?",
    "room_id?",
    "peer_count",
    "relay_used",
    "relay_url",
    "path_summary",
    "path_flaps_total",
    "transport",
  ],
  transport: [
    "mtu",
    "ice_sent_packets",
    "ice_recv_packets",
    "ice_recv_drops",
    "ice_send_errors",
    "ice_recv_errors",
    "ice_probe_sent",
    "ice_probe_ack_sent",
    "ice_probe_ack_received",
    "ice_probe_timeouts",
    "ice_probe_invalid",
    "ice_max_packet_bytes",
    "derp_sent_packets",
    "derp_recv_packets",
    "derp_recv_drops",
    "derp_suppressed_packets",
    "derp_send_errors",
    "derp_recv_errors",
    "derp_max_packet_bytes",
  ],
  peer: [
    "public_key",
    "user_id?",
    "display_name?",
    "name",
    "ip4",
    "ip6",
    "direct",
    "path",
    "endpoint?",
    "candidate_endpoint?",
    "relay_url?",
    "next_hop?",
    "latency_ms",
    "last_seen_secs",
    "last_error?",
    "path_transitions",
    "path_dwell_secs",
    "flapping?",
  ],
  voice: [
    "joined",
    "muted",
    "deafened",
    "network_id?",
    "codec?",
    "participants?",
    "input_mode?",
    "local_speaking",
    "transmitting",
  ],
  participant: ["public_key", "speaking", "packets_rx", "packets_tx", "loss_percent", "jitter_ms", "secure"],
  profile: ["public_key", "enrolled", "device_id?", "device_name?", "user_id?"],
  device: ["id", "name", "is_default"],
};

const PATH_WORDS = ["inactive", "no-peers", "waiting", "direct", "derp", "next-hop", "degraded", "unresolved"];

function isEmpty(value: unknown): boolean {
  return value === "" || value === false || (Array.isArray(value) && value.length === 0);
}

/** The faults of one record against its key list, as texts. */
function recordFaults(kind: string, record: Record<string, unknown>): string[] {
  const spec = RECORDS[kind].map((key) => ({ key: key.replace("?", ""), optional: key.endsWith("?") }));
  const expected = spec
    .filter(({ key, optional }) => !optional || (key in record && !isEmpty(record[key])))
    .map(({ key }) => key);
  const keys = Object.keys(record);
  return JSON.stringify(keys) === JSON.stringify(expected) ? [] : [`${kind} keys ${keys} instead of ${expected}`];
}

function snapshotFaults(snapshot: Record<string, unknown>): string[] {
  if (snapshot.daemon_available !== true) {
    return JSON.stringify(snapshot) === '{"daemon_available":false}' ? [] : ["an unavailable snapshot with more keys"];
  }
  const status = snapshot.status as Record<string, unknown>;
  const voice = snapshot.voice as Record<string, unknown>;
  const peers = snapshot.peers as Record<string, unknown>[];
  const faults = [
    ...recordFaults("status", status),
    ...recordFaults("transport", status.transport as Record<string, unknown>),
    ...recordFaults("voice", voice),
    ...peers.flatMap((peer) => recordFaults("peer", peer)),
    ...((voice.participants as Record<string, unknown>[] | undefined) ?? []).flatMap((p) =>
      recordFaults("participant", p),
    ),
  ];
  if (!PATH_WORDS.includes(status.path_summary as string)) faults.push(`path_summary ${String(status.path_summary)}`);
  for (const peer of peers) {
    if (peer.direct !== (peer.path === "direct")) faults.push(`peer ${String(peer.name)}: direct and path disagree`);
  }
  if (status.network_id !== status.room_id) faults.push("room_id differs from network_id");
  if (status.peer_count !== peers.length) faults.push("peer_count differs from the peers");
  return faults;
}

const daemonDir = join(FIXTURES_DIR, "daemon");
const files = readdirSync(daemonDir).filter((name) => name.endsWith(".json"));

describe("daemon fixtures", () => {
  it.each(files)("%s holds the daemon's records as it writes them", (name) => {
    const path = join(daemonDir, name);
    const { methods } = loadScenario(path);
    // The flag belongs to the file itself, not to what it includes.
    const { partial } = JSON.parse(readFileSync(path, "utf8")) as { partial?: boolean };
    const faults: string[] = [];
    const snapshot = methods["daemon.snapshot"]?.result as Record<string, unknown> | undefined;
    if (snapshot && !partial) faults.push(...snapshotFaults(snapshot));
    const profile = (methods["daemon.profile"]?.result as { profile?: Record<string, unknown> } | undefined)?.profile;
    if (profile) faults.push(...recordFaults("profile", profile));
    const devices = methods["voice.devices"]?.result as Record<string, Record<string, unknown>[]> | undefined;
    for (const device of [...(devices?.capture ?? []), ...(devices?.playback ?? [])]) {
      faults.push(...recordFaults("device", device));
    }
    expect(faults).toEqual([]);
  });

  it("resolves includes, the file's own answers replacing the included ones", () => {
    const { methods } = loadScenario(join(daemonDir, "unavailable.json"));
    expect(methods["auth.status"].result).toMatchObject({ authenticated: true });
    expect(methods["daemon.profile"].result).toEqual({ daemon_available: false, enrolled: false });
    expect(methods["voice.devices"]).toEqual({ error: "daemon unavailable" });
  });
});
