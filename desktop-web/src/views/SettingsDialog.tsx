// The settings: how the microphone transmits, the audio devices, the display
// name, the VPN's state with a way to cut it, the diagnostics and sign-out.
// Every change goes to the bridge at once; the dialog keeps only what is
// being edited, fresh at each opening.

import { useEffect, useState } from "react";
import { DISPLAY_NAME_MAX_LENGTH, THRESHOLD_DBFS_MAX, THRESHOLD_DBFS_MIN } from "../constants";
import { accountName } from "../app/derive";
import { callBridge } from "../lib/bridge";
import type { AudioDevice, Snapshot } from "../lib/daemon";
import type { AuthState } from "../lib/records";
import { loadVoicePrefs, saveVoicePrefs, type VoiceMode } from "../lib/voicePrefs";
import { errorText } from "../shell/transport";
import { PanelCard, PanelModal } from "../components/Modal";

export interface SettingsDialogProps {
  snapshot: Snapshot;
  auth: AuthState;
  close: () => void;
  refreshSnapshot: () => Promise<void>;
  refreshAuth: () => Promise<void>;
  logout: () => void;
  onError: (message: string) => void;
  onNotice: (message: string) => void;
  openDiagnostics: () => void;
}

const MODE_OPTIONS: { value: VoiceMode; text: string }[] = [
  { value: "voice_activity", text: "语音激活" },
  { value: "push_to_talk", text: "按键说话" },
  { value: "open_mic", text: "开放麦" },
];

interface DeviceLists {
  capture: AudioDevice[];
  playback: AudioDevice[];
}

/** The id of the list's first default device, "" when none is marked. */
function defaultID(devices: AudioDevice[]): string {
  return devices.find((device) => device.is_default === true)?.id ?? "";
}

function DeviceSelect({
  legend,
  devices,
  value,
  onChange,
}: {
  legend: string;
  devices: AudioDevice[];
  value: string;
  onChange: (id: string) => void;
}) {
  return (
    <fieldset className="fieldset">
      <legend className="fieldset-legend">{legend}</legend>
      <select className="select w-full" value={value} onChange={(event) => onChange(event.target.value)}>
        {/* While nothing is chosen (the system's default is used), the select shows that, and every device
            stays a choice the user can make. */}
        {value === "" && <option value="" />}
        {devices.map((device, index) => (
          <option key={`${device.id ?? ""}#${index}`} value={device.id ?? ""}>
            {device.name ?? ""}
            {device.is_default === true ? "（默认）" : ""}
          </option>
        ))}
      </select>
    </fieldset>
  );
}

export function SettingsDialog(props: SettingsDialogProps) {
  const { snapshot, onError, onNotice } = props;
  const [prefs, setPrefs] = useState(() => loadVoicePrefs());
  const [devices, setDevices] = useState<DeviceLists | null>(null);
  const [deviceError, setDeviceError] = useState("");
  const [captureID, setCaptureID] = useState("");
  const [playbackID, setPlaybackID] = useState("");
  const currentName = accountName(props.auth) ?? "";
  const [name, setName] = useState(currentName);

  useEffect(() => {
    // An answer that comes after the dialog closed is dropped.
    let open = true;
    callBridge<{ capture?: AudioDevice[] | null; playback?: AudioDevice[] | null } | null>("voice.devices").then(
      (answer) => {
        if (!open) return;
        const lists = {
          capture: Array.isArray(answer?.capture) ? answer.capture : [],
          playback: Array.isArray(answer?.playback) ? answer.playback : [],
        };
        setDevices(lists);
        setCaptureID(defaultID(lists.capture));
        setPlaybackID(defaultID(lists.playback));
      },
      (error) => {
        if (open) setDeviceError(errorText(error));
      },
    );
    return () => {
      open = false;
    };
  }, []);

  /** Runs the steps in order; the first failure goes to the error toast and ends them. */
  const run = async (steps: () => Promise<void>) => {
    try {
      await steps();
    } catch (error) {
      onError(errorText(error));
    }
  };

  // Stored first: the next voice join uses them even when the daemon refuses them now.
  const applyVoice = () =>
    run(async () => {
      saveVoicePrefs(prefs);
      await callBridge("voice.input_mode", {
        mode: prefs.mode,
        threshold_dbfs: prefs.threshold_dbfs,
        hangover_ms: prefs.hangover_ms,
      });
      await props.refreshSnapshot();
      onNotice("语音设置已应用");
    });

  const switchDevices = () =>
    run(async () => {
      await callBridge("voice.set_devices", { capture_id: captureID, playback_id: playbackID });
      onNotice("音频设备已切换");
    });

  const trimmedName = name.trim();
  const saveName = () =>
    run(async () => {
      if (trimmedName !== "") await callBridge("profile.update", { display_name: trimmedName });
      await props.refreshAuth();
      onNotice("显示名已更新");
    });

  const disconnect = () =>
    run(async () => {
      await callBridge("network.disconnect");
      await props.refreshSnapshot();
      onNotice("VPN 已断开");
    });

  const daemonOnline = snapshot.daemon_available === true;
  const vpnActive = snapshot.status?.vpn_active === true;
  const ip4 = snapshot.status?.ip4 ?? "";

  let deviceBody = null;
  if (deviceError !== "") {
    deviceBody = (
      <div role="alert" className="alert alert-error">
        <span>{deviceError}</span>
      </div>
    );
  } else if (devices && devices.capture.length === 0 && devices.playback.length === 0) {
    deviceBody = (
      <div role="alert" className="alert alert-warning">
        <span>未检测到可用的音频设备。</span>
      </div>
    );
  } else if (devices) {
    deviceBody = (
      <>
        <DeviceSelect legend="输入设备" devices={devices.capture} value={captureID} onChange={setCaptureID} />
        <DeviceSelect legend="输出设备" devices={devices.playback} value={playbackID} onChange={setPlaybackID} />
        <div className="flex justify-end">
          <button type="button" className="btn btn-sm" onClick={() => void switchDevices()}>
            切换设备
          </button>
        </div>
      </>
    );
  }

  return (
    <PanelModal title="设置" size="settings" onClose={props.close}>
      <PanelCard title="语音">
        <fieldset className="fieldset">
          <legend className="fieldset-legend">输入模式</legend>
          <select
            className="select w-full"
            value={prefs.mode}
            onChange={(event) => {
              const mode = event.target.value as VoiceMode;
              setPrefs((old) => ({ ...old, mode }));
            }}
          >
            {MODE_OPTIONS.map((option) => (
              <option key={option.value} value={option.value}>
                {option.text}
              </option>
            ))}
          </select>
        </fieldset>
        <fieldset className="fieldset">
          <legend className="fieldset-legend flex w-full justify-between">
            <span>激活阈值</span>
            <span data-threshold>{`${prefs.threshold_dbfs} dBFS`}</span>
          </legend>
          <input
            type="range"
            className="range range-primary range-sm w-full"
            aria-label="激活阈值"
            min={THRESHOLD_DBFS_MIN}
            max={THRESHOLD_DBFS_MAX}
            step={1}
            value={prefs.threshold_dbfs}
            onChange={(event) => {
              const threshold = Number(event.target.value);
              setPrefs((old) => ({ ...old, threshold_dbfs: threshold }));
            }}
          />
        </fieldset>
        <div className="flex justify-end">
          <button type="button" className="btn btn-primary btn-sm" onClick={() => void applyVoice()}>
            应用
          </button>
        </div>
      </PanelCard>

      <PanelCard title="音频设备">{deviceBody}</PanelCard>

      <PanelCard title="账号">
        <fieldset className="fieldset">
          <legend className="fieldset-legend">显示名</legend>
          <input
            className="input w-full"
            type="text"
            aria-label="显示名"
            value={name}
            maxLength={DISPLAY_NAME_MAX_LENGTH}
            onChange={(event) => setName(event.target.value)}
          />
        </fieldset>
        <div className="flex justify-end">
          <button
            type="button"
            className="btn btn-sm"
            disabled={trimmedName === "" || trimmedName === currentName}
            onClick={() => void saveName()}
          >
            保存
          </button>
        </div>
      </PanelCard>

      <PanelCard title="网络">
        {!daemonOnline && (
          <div role="alert" className="alert alert-warning">
            <span>后台服务不可用，正在重试。</span>
          </div>
        )}
        <div className="stats stats-vertical bg-base-100 shadow-sm sm:stats-horizontal">
          <div className="stat">
            <div className="stat-title">后台服务</div>
            <div className="stat-value text-lg">{daemonOnline ? "在线" : "离线"}</div>
          </div>
          <div className="stat">
            <div className="stat-title">VPN</div>
            <div className="stat-value text-lg">{vpnActive ? "已连接" : "未连接"}</div>
          </div>
          <div className="stat">
            <div className="stat-title">Peer</div>
            <div className="stat-value text-lg">{snapshot.peers?.length ?? 0}</div>
          </div>
        </div>
        {ip4 !== "" && <span className="badge badge-ghost w-fit font-mono">{ip4}</span>}
        <div className="flex justify-end gap-2">
          <button type="button" className="btn btn-sm" onClick={props.openDiagnostics}>
            连接诊断
          </button>
          {vpnActive && (
            <button type="button" className="btn btn-sm" onClick={() => void disconnect()}>
              断开 VPN
            </button>
          )}
        </div>
      </PanelCard>

      <div className="flex justify-end">
        <button type="button" className="btn btn-soft btn-error btn-sm" onClick={props.logout}>
          退出账号
        </button>
      </div>
    </PanelModal>
  );
}
