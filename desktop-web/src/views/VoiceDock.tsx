// The bar of voice controls in the centre column: mute, deafen, what the
// microphone does, leave. It floats over the bottom of the voice stage; over
// a text room it stands in a strip of its own above the composer, so that
// nothing of the room is ever under it.
//
// The bar keeps one layout while voice runs: it is as wide as its strip
// allows up to 30rem, the buttons keep their widths whatever they say (the
// mute label has the room of its longer text), and the transmit cell takes
// what is left. So neither a mute nor the microphone's sending moves a
// button under the pointer. Where the strip is narrower than the bar (the
// window near its smallest width) the buttons are drawn small, and below
// 26rem the cell leaves out the key, so that the bar stays on one line.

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
  /** In a strip of its own in the column's flow (over a text room), instead of floating over the column. */
  inline?: boolean;
}

// Literal class texts, so the style sheet's scan finds them. The strip is
// the container the bar's sizes follow.
const STRIP = {
  floating: "pointer-events-none absolute inset-x-0 bottom-5 z-10",
  inline: "shrink-0 py-2",
};
const BUTTON = "btn join-item @max-[30rem]:btn-sm";

export function VoiceDock({ snapshot, busy, shortcut, onLeave, refresh, onError, inline = false }: VoiceDockProps) {
  const voice = snapshot.voice;
  const muted = voice?.muted === true;
  const deafened = voice?.deafened === true;
  const transmitting = voice?.transmitting === true;
  const muteText = muted ? "取消静音" : "静音";
  // Mute and deafen are never disabled: the daemon answers for itself.
  return (
    <div className={joinClasses("@container flex justify-center px-3", inline ? STRIP.inline : STRIP.floating)}>
      <div
        className="pointer-events-auto join w-full max-w-[30rem] rounded-field bg-base-200 shadow-lg"
        role="group"
        aria-label="语音控制"
      >
        <Tooltip label={muteText}>
          <button
            type="button"
            className={joinClasses(BUTTON, muted && "btn-soft btn-error")}
            aria-pressed={muted}
            onClick={() => void sendVoiceCommand("voice.mute", { muted: !muted }, refresh, onError)}
          >
            <span aria-hidden="true">⌁</span>
            {/* As wide as "取消静音" (four full-width characters) in either state. */}
            <span className="inline-block min-w-[4em] text-center">{muteText}</span>
          </button>
        </Tooltip>
        <Tooltip label="切换耳机静音">
          <button
            type="button"
            className={joinClasses(BUTTON, deafened && "btn-soft btn-error")}
            aria-pressed={deafened}
            onClick={() => void sendVoiceCommand("voice.deafen", { deafened: !deafened }, refresh, onError)}
          >
            <span aria-hidden="true">◉</span>
            耳机
          </button>
        </Tooltip>
        <div
          className="join-item flex min-w-36 flex-1 items-center justify-center gap-2 whitespace-nowrap border-x border-base-300 px-4 text-xs text-base-content/55 @max-[30rem]:px-3 @max-[26rem]:min-w-0"
          data-transmit
        >
          <span className={joinClasses("status status-sm", transmitting ? "status-success" : "status-neutral")} />
          {transmitting ? (
            "正在发送"
          ) : (
            <>
              PTT <kbd className="kbd kbd-sm @max-[26rem]:hidden">{shortcut}</kbd>
            </>
          )}
        </div>
        <Tooltip label="断开语音">
          <button
            type="button"
            className={joinClasses(BUTTON, "btn-soft btn-error")}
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
