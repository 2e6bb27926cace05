// The voice card at the foot of the lobby sidebar, while a voice room is
// joined or being joined: quality, status and path, leave, mute, transmit.

import { joinClasses } from "../lib/classes";
import { voiceJoined, type Snapshot } from "../lib/daemon";
import {
  SEPARATOR,
  averageLatency,
  connectionQuality,
  pathLabel,
  voiceStatusText,
  type Quality,
} from "../lib/voiceFormat";
import { IconButton } from "../components/widgets";
import { QualityBars } from "./QualityBars";
import { sendVoiceCommand } from "./voiceCommand";

export interface VoiceStatusCardProps {
  snapshot: Snapshot;
  connecting: boolean;
  busy: boolean;
  onLeave: () => void;
  refresh: () => Promise<void>;
  onError: (message: string) => void;
}

/** The worst loss among the voice participants, 0 without any. */
function highestLoss(snapshot: Snapshot): number {
  const losses = (snapshot.voice?.participants ?? [])
    .map((participant) => participant?.loss_percent)
    .filter((loss): loss is number => typeof loss === "number" && Number.isFinite(loss));
  return Math.max(0, ...losses);
}

export function VoiceStatusCard({ snapshot, connecting, busy, onLeave, refresh, onError }: VoiceStatusCardProps) {
  const joined = voiceJoined(snapshot);
  if (!joined && !connecting) return null;
  const muted = snapshot.voice?.muted === true;
  const latency = averageLatency(snapshot.peers);
  // The card's figures stand for the whole room: the mean round trip and the
  // worst loss. The daemon measures no jitter.
  const quality: Quality = connecting
    ? "unknown"
    : connectionQuality(latency > 0 ? latency : undefined, highestLoss(snapshot), 0);
  const pathLine = connecting
    ? "协商路径中"
    : pathLabel(snapshot.status?.path_summary) + (latency > 0 ? `${SEPARATOR}${latency}ms` : "");

  return (
    <section
      aria-label="语音状态"
      className={joinClasses(
        "mx-3 mb-3 flex flex-col gap-3 rounded-box border bg-base-200 p-3",
        connecting ? "border-primary/40" : "border-base-300",
      )}
    >
      <div className="flex items-center gap-3">
        <QualityBars quality={quality} />
        <div className="min-w-0 flex-1">
          <div className="truncate text-sm font-bold text-success">
            {connecting ? "正在连接语音…" : voiceStatusText(snapshot)}
          </div>
          <div className="truncate text-xs opacity-55">{pathLine}</div>
        </div>
        <IconButton label="断开语音" className="btn-soft btn-error" disabled={busy} onClick={onLeave}>
          ⏻
        </IconButton>
      </div>
      {joined && (
        <div className="flex items-center gap-2">
          <button
            type="button"
            className={joinClasses("btn btn-sm flex-1", muted && "btn-soft btn-error")}
            onClick={() => void sendVoiceCommand("voice.mute", { muted: !muted }, refresh, onError)}
          >
            {muted ? "已静音" : "静音"}
          </button>
          {snapshot.voice?.transmitting === true ? (
            <span className="badge badge-sm badge-success">发送中</span>
          ) : (
            <span className="badge badge-sm badge-ghost">空闲</span>
          )}
        </div>
      )}
    </section>
  );
}
