// The connection diagnostics: the daemon, the VPN and this device, a round
// trip to the daemon, every peer with its path and a way to push it onto the
// relay, the transport counters, and the account's devices with revocation.
// The snapshot parts follow every poll; the rest changes only by its buttons.

import { useCallback, useEffect, useRef, useState } from "react";
import { callBridge } from "../lib/bridge";
import { joinClasses } from "../lib/classes";
import { devicesOf, type DeviceEntry } from "../lib/records";
import type { ConnectedPeer, LocalProfile, Snapshot, TransportStats } from "../lib/daemon";
import { shortKey } from "../lib/shortKey";
import { relativeTime } from "../lib/time";
import { SEPARATOR, pathLabel } from "../lib/voiceFormat";
import { errorText } from "../shell/transport";
import { useDialog } from "../components/Dialog";
import { PanelCard, PanelModal } from "../components/Modal";
import { Spinner, Tooltip } from "../components/widgets";

export interface DiagnosticsDialogProps {
  snapshot: Snapshot;
  close: () => void;
  onError: (message: string) => void;
}

/** The reason the daemon logs for a relay forced from here. */
const FORCE_DERP_REASON = "desktop-diagnostic";

const PATH_BADGE: Record<string, string> = {
  direct: "badge-soft badge-success",
  derp: "badge-soft badge-warning",
  "next-hop": "badge-soft badge-warning",
};

function count(value: number | undefined): number {
  return typeof value === "number" && Number.isFinite(value) ? value : 0;
}

/** The tiles of the transport card, each its own text. */
export function transportTiles(transport: TransportStats): string[] {
  const t = transport;
  return [
    `MTU ${typeof t.mtu === "number" ? t.mtu : "—"}`,
    `ICE ↑${count(t.ice_sent_packets)} ↓${count(t.ice_recv_packets)}`,
    `ICE 丢弃 ${count(t.ice_recv_drops)}`,
    `DERP ↑${count(t.derp_sent_packets)} ↓${count(t.derp_recv_packets)}`,
    `DERP 丢弃 ${count(t.derp_recv_drops)}`,
    `ICE 错误 ${count(t.ice_send_errors) + count(t.ice_recv_errors)}`,
  ];
}

function Stat({ title, value, description }: { title: string; value: string; description?: string }) {
  return (
    <div className="stat">
      <div className="stat-title">{title}</div>
      <div className="stat-value text-lg">{value}</div>
      {description !== undefined && <div className="stat-desc font-mono">{description}</div>}
    </div>
  );
}

function PeerRow({ peer, forcing, onForce }: { peer: ConnectedPeer; forcing: boolean; onForce: () => void }) {
  const latency = count(peer.latency_ms);
  const path = peer.path ?? "";
  return (
    <li className="list-row items-center" data-peer={peer.public_key}>
      <div className="min-w-0 list-col-grow">
        <div className="flex items-center gap-2">
          <span className="truncate font-bold">
            <bdi>{peer.display_name || shortKey(peer.public_key)}</bdi>
          </span>
          <span className={joinClasses("badge badge-sm", PATH_BADGE[path] ?? "badge-ghost")}>{path}</span>
          {peer.flapping === true && (
            <Tooltip label="路径抖动">
              <span className="badge badge-sm badge-soft badge-warning">⚠</span>
            </Tooltip>
          )}
        </div>
        <div className="flex flex-wrap gap-x-3 gap-y-1 text-xs opacity-55">
          {peer.ip4 ? <span className="font-mono">{peer.ip4}</span> : null}
          {latency > 0 && <span>{`${Math.round(latency)}ms`}</span>}
          {typeof peer.path_transitions === "number" && <span>{`切换 ${peer.path_transitions}`}</span>}
          {peer.endpoint ? (
            <Tooltip label="ICE endpoint">
              <span className="block max-w-52 truncate font-mono">{peer.endpoint}</span>
            </Tooltip>
          ) : null}
          {peer.next_hop ? (
            <Tooltip label="下一跳">
              <span className="font-mono">{`→ ${shortKey(peer.next_hop)}`}</span>
            </Tooltip>
          ) : null}
          {peer.last_error ? (
            <Tooltip label={peer.last_error}>
              <span className="text-error">错误</span>
            </Tooltip>
          ) : null}
        </div>
      </div>
      <Tooltip label="强制走中继（诊断）">
        <button type="button" className="btn btn-ghost btn-sm" disabled={forcing || path === "derp"} onClick={onForce}>
          {forcing ? <Spinner /> : "强制中继"}
        </button>
      </Tooltip>
    </li>
  );
}

export function DiagnosticsDialog({ snapshot, close, onError }: DiagnosticsDialogProps) {
  const dialog = useDialog();
  const [profile, setProfile] = useState<LocalProfile | undefined>();
  const [devices, setDevices] = useState<DeviceEntry[] | undefined>();
  const [deviceError, setDeviceError] = useState("");
  const [pingText, setPingText] = useState("");
  const [pinging, setPinging] = useState(false);
  const [forcingKey, setForcingKey] = useState("");
  // Answers that come after the dialog closed are dropped.
  const open = useRef(true);
  useEffect(() => {
    open.current = true;
    return () => {
      open.current = false;
    };
  }, []);

  const loadDevices = useCallback(
    () =>
      callBridge("devices.list").then(
        (answer) => {
          if (open.current) setDevices(devicesOf(answer));
        },
        (error) => {
          // The alert stays through later reloads.
          if (!open.current) return;
          setDeviceError(errorText(error));
          setDevices([]);
        },
      ),
    [],
  );

  useEffect(() => {
    callBridge<{ profile?: LocalProfile } | null>("daemon.profile").then(
      (answer) => {
        if (open.current && answer?.profile) setProfile(answer.profile);
      },
      () => {},
    );
    void loadDevices();
  }, [loadDevices]);

  const ping = async () => {
    setPinging(true);
    try {
      const answer = await callBridge<{ rtt_ms?: number } | null>("diagnostics.ping");
      const rtt = count(answer?.rtt_ms);
      setPingText(rtt < 1 ? "<1ms" : `${rtt}ms`);
    } catch (error) {
      setPingText("");
      onError(errorText(error));
    } finally {
      setPinging(false);
    }
  };

  const forceRelay = async (key: string) => {
    setForcingKey(key);
    try {
      await callBridge("diagnostics.force_derp", { public_key: key, reason: FORCE_DERP_REASON });
    } catch (error) {
      onError(errorText(error));
    } finally {
      setForcingKey("");
    }
  };

  const localKey = profile?.public_key ?? "";
  const isLocal = (device: DeviceEntry) => localKey !== "" && device.public_key === localKey;

  const revoke = async (device: DeviceEntry) => {
    if (isLocal(device)) {
      onError("不能吊销当前设备");
      return;
    }
    const confirmed = await dialog.confirm({
      title: (
        <>
          吊销设备「<bdi>{device.name || device.id}</bdi>」
        </>
      ),
      message: "该设备将需要重新登录。",
      confirmLabel: "吊销",
      danger: true,
    });
    if (!confirmed) return;
    try {
      await callBridge("devices.revoke", { id: device.id });
      await loadDevices();
    } catch (error) {
      onError(errorText(error));
    }
  };

  const status = snapshot.status;
  const peers = (snapshot.peers ?? []).filter(Boolean);
  const shownDevices = (devices ?? []).filter((device) => !device.revoked_at);
  let localDevice = "…";
  if (profile) localDevice = profile.enrolled === true ? "已注册" : "未注册";

  return (
    <PanelModal title="连接诊断" size="diagnostics" onClose={close}>
      <div className="stats stats-vertical w-full bg-base-200 shadow-sm sm:stats-horizontal">
        <Stat title="后台服务" value={snapshot.daemon_available === true ? "在线" : "离线"} />
        <Stat
          title="VPN"
          value={status?.vpn_active === true ? pathLabel(status.path_summary) : "未连接"}
          description={status ? (status.ip4 ?? "") : "—"}
        />
        <Stat title="路径切换" value={String(count(status?.path_flaps_total))} />
        <Stat title="本机设备" value={localDevice} description={profile ? shortKey(profile.public_key) : "—"} />
      </div>

      <div className="flex justify-end">
        <Tooltip label="检测桌面应用与本机后台服务的连接，不代表 Peer 网络延迟">
          <button type="button" className="btn btn-sm" disabled={pinging} onClick={() => void ping()}>
            {pinging && <Spinner />}
            后台响应
            {pingText !== "" && `${SEPARATOR}${pingText}`}
          </button>
        </Tooltip>
      </div>

      <PanelCard
        label="Peer"
        gap="gap-3"
        title={
          <>
            Peer <span className="badge badge-ghost badge-sm">{peers.length}</span>
          </>
        }
      >
        {peers.length === 0 ? (
          <p className="text-sm opacity-55">暂无已连接 Peer</p>
        ) : (
          <ul className="list rounded-box bg-base-100">
            {peers.map((peer, index) => (
              <PeerRow
                key={peer.public_key || `#${index}`}
                peer={peer}
                forcing={forcingKey !== "" && forcingKey === peer.public_key}
                onForce={() => void forceRelay(peer.public_key ?? "")}
              />
            ))}
          </ul>
        )}
      </PanelCard>

      {status?.transport && (
        <PanelCard title="传输统计" gap="gap-3">
          <div className="grid grid-cols-2 gap-2 sm:grid-cols-3">
            {transportTiles(status.transport).map((tile) => (
              <div key={tile} className="rounded-field bg-base-100 px-3 py-2 font-mono text-sm">
                {tile}
              </div>
            ))}
          </div>
        </PanelCard>
      )}

      <PanelCard title="已注册设备" gap="gap-3">
        {devices === undefined && deviceError === "" && <Spinner label="载入设备…" />}
        {deviceError !== "" && (
          <div role="alert" className="alert alert-error">
            <span>{deviceError}</span>
          </div>
        )}
        {devices !== undefined &&
          (shownDevices.length === 0 ? (
            <p className="text-sm opacity-55">暂无设备</p>
          ) : (
            <ul className="list rounded-box bg-base-100">
              {shownDevices.map((device) => (
                <li key={device.id} className="list-row items-center" data-device={device.id}>
                  <div className="min-w-0 list-col-grow">
                    <div className="flex items-center gap-2">
                      <span className="truncate font-bold">
                        <bdi>{device.name || shortKey(device.public_key)}</bdi>
                      </span>
                      {isLocal(device) && <span className="badge badge-xs badge-soft badge-primary">本机</span>}
                    </div>
                    <div className="truncate font-mono text-xs opacity-55">
                      {`${shortKey(device.public_key)}${SEPARATOR}${relativeTime(device.last_used)}`}
                    </div>
                  </div>
                  <button
                    type="button"
                    className="btn btn-soft btn-error btn-sm"
                    disabled={isLocal(device)}
                    onClick={() => void revoke(device)}
                  >
                    吊销
                  </button>
                </li>
              ))}
            </ul>
          ))}
      </PanelCard>
    </PanelModal>
  );
}
