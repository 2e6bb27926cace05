// The floating bar of voice controls over the bottom of the centre column:
// mute, deafen, what the microphone does, leave.

import { joinClasses } from "../lib/classes";
import { voiceJoined, type Snapshot } from "../lib/daemon";
import { Tooltip } from "../components/widgets";
import { sendVoiceCommand } from "./voiceCommand";

export interface VoiceDockProps {
  snapshot: Snapshot;
  busy: boolean;
  /** The push-to-talk key as the page registers it. */
  shortcut: string;
  onLeave: () => void;
  refresh: () => Promise<void>;
  onError: (message: string) => void;
}

export function VoiceDock({ snapshot, busy, shortcut, onLeave, refresh, onError }: VoiceDockProps) {
  const voice = snapshot.voice;
  const muted = voice?.muted === true;
  const deafened = voice?.deafened === true;
  const transmitting = voice?.transmitting === true;
  const muteText = muted ? "取消静音" : "静音";
  // Mute and deafen are never disabled: the daemon answers for itself.
  return (
    <div className="pointer-events-none absolute inset-x-0 bottom-5 z-10 flex justify-center">
      <div className="pointer-events-auto join rounded-field bg-base-200 shadow-lg" role="group" aria-label="语音控制">
        <Tooltip label={muteText}>
          <button
            type="button"
            className={joinClasses("btn join-item", muted && "btn-soft btn-error")}
            aria-pressed={muted}
            onClick={() => void sendVoiceCommand("voice.mute", { muted: !muted }, refresh, onError)}
          >
            <span aria-hidden="true">⌁</span>
            {muteText}
          </button>
        </Tooltip>
        <Tooltip label="切换耳机静音">
          <button
            type="button"
            className={joinClasses("btn join-item", deafened && "btn-soft btn-error")}
            aria-pressed={deafened}
            onClick={() => void sendVoiceCommand("voice.deafen", { deafened: !deafened }, refresh, onError)}
          >
            <span aria-hidden="true">◉</span>
            耳机
          </button>
        </Tooltip>
        <div
          className="join-item flex min-w-36 items-center gap-2 border-x border-base-300 px-4 text-xs text-base-content/55"
          data-transmit
        >
          <span className={joinClasses("status status-sm", transmitting ? "status-success" : "status-neutral")} />
          {transmitting ? (
            "正在发送"
          ) : (
            <>
              PTT <kbd className="kbd kbd-sm">{shortcut}</kbd>
            </>
          )}
        </div>
        <Tooltip label="断开语音">
          <button
            type="button"
            className="btn btn-soft btn-error join-item"
            disabled={!voiceJoined(snapshot) || busy}
            onClick={onLeave}
          >
            <span aria-hidden="true">×</span>
            断开
          </button>
        </Tooltip>
      </div>
    </div>
  );
}
