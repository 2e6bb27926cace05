// The centre of voice: the user's own card and one card per participant,
// or what stands in for them while voice is not joined.

import type { ReactNode } from "react";
import { joinClasses } from "../lib/classes";
import { voiceJoined, type ConnectedPeer, type Snapshot, type VoiceParticipant } from "../lib/daemon";
import { SEPARATOR, connectionQuality } from "../lib/voiceFormat";
import { Avatar, EmptyState, Tooltip } from "../components/widgets";
import { QualityBars } from "./QualityBars";

export interface VoiceStageProps {
  snapshot: Snapshot;
  /** The signed-in user's display name; may be absent or empty. */
  selfName?: string;
}

/** A card of the stage; a speaker's card has the success border and ring. */
function StageCard({ speaking, label, children }: { speaking: boolean; label: string; children: ReactNode }) {
  return (
    <article
      aria-label={label}
      data-speaking={speaking ? "true" : undefined}
      className={joinClasses(
        "card flex-row items-center gap-3 border bg-base-100 p-4",
        speaking ? "border-success ring-2 ring-success/20" : "border-base-300",
      )}
    >
      {children}
    </article>
  );
}

/** Fills the whole grid width at a good part of the window's height. */
function Placeholder({ children }: { children: ReactNode }) {
  return <div className="col-span-full grid min-h-[55vh] place-items-center">{children}</div>;
}

function finiteOrZero(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) ? value : 0;
}

/** The participant's figures as one line: latency (when measured), loss (when any), and always the jitter. */
export function participantDetail(participant: VoiceParticipant, peer: ConnectedPeer | undefined): string {
  const parts: string[] = [];
  const latency = finiteOrZero(peer?.latency_ms);
  if (peer && latency > 0) parts.push(`${Math.round(latency)}ms`);
  const loss = finiteOrZero(participant.loss_percent);
  if (loss > 0) parts.push(`丢包 ${loss.toFixed(1)}%`);
  parts.push(`抖动 ${Math.round(finiteOrZero(participant.jitter_ms))}ms`);
  return parts.join(SEPARATOR);
}

function ParticipantCard({ participant, peer }: { participant: VoiceParticipant; peer: ConnectedPeer | undefined }) {
  const speaking = participant.speaking === true;
  const name = peer?.display_name || "未知成员";
  const detail = participantDetail(participant, peer);
  const quality = connectionQuality(
    peer ? peer.latency_ms : undefined,
    participant.loss_percent,
    participant.jitter_ms,
  );
  return (
    <StageCard speaking={speaking} label={name}>
      <Avatar name={name} size="lg" online={speaking} />
      <div className="min-w-0 flex-1">
        <div className="flex items-center gap-2">
          <span className="truncate font-bold">
            <bdi>{name}</bdi>
          </span>
          {participant.secure === true && (
            <Tooltip label="端到端加密">
              <span className="badge badge-xs badge-soft badge-success">加密</span>
            </Tooltip>
          )}
          {peer?.flapping === true && (
            <Tooltip label="路径抖动">
              <span className="badge badge-xs badge-soft badge-warning">抖动</span>
            </Tooltip>
          )}
        </div>
        <div className="truncate text-xs opacity-55" data-detail>
          {detail}
        </div>
      </div>
      <QualityBars quality={quality} title={detail} />
    </StageCard>
  );
}

export function VoiceStage({ snapshot, selfName }: VoiceStageProps) {
  const joined = voiceJoined(snapshot);
  const voice = snapshot.voice;
  const participants = (voice?.participants ?? []).filter(Boolean);
  const peers = (snapshot.peers ?? []).filter(Boolean);
  const muted = voice?.muted === true;
  const speakingSelf = voice?.local_speaking === true && !muted;
  const name = selfName ?? "";
  const ownLine = name ? `${name}（你）` : "你";

  let content: ReactNode;
  if (!joined) {
    content =
      snapshot.daemon_available !== true ? (
        <Placeholder>
          <div role="alert" className="alert alert-warning">
            <span className="status status-warning" />
            <span>后台服务不可用，正在重试。</span>
          </div>
        </Placeholder>
      ) : (
        <Placeholder>
          <EmptyState icon="◎" title="选择语音房间" />
        </Placeholder>
      );
  } else {
    content = (
      <>
        <StageCard speaking={speakingSelf} label={ownLine}>
          <Avatar name={name || "我"} size="lg" online={speakingSelf} />
          <div className="min-w-0 flex-1">
            <div className="truncate font-bold">
              {name ? (
                <>
                  <bdi>{name}</bdi>（你）
                </>
              ) : (
                ownLine
              )}
            </div>
            {muted ? (
              <span className="badge badge-sm badge-soft badge-error">已静音</span>
            ) : (
              voice?.local_speaking === true && <span className="badge badge-sm badge-soft badge-success">说话中</span>
            )}
          </div>
        </StageCard>
        {participants.map((participant, index) => (
          <ParticipantCard
            key={participant.public_key || `#${index}`}
            participant={participant}
            peer={participant.public_key ? peers.find((peer) => peer.public_key === participant.public_key) : undefined}
          />
        ))}
        {participants.length === 0 && (
          <Placeholder>
            <EmptyState icon="◖" title="等待其他成员加入" />
          </Placeholder>
        )}
      </>
    );
  }

  return (
    <section
      aria-label="语音"
      className="grid min-h-0 flex-1 auto-rows-min grid-cols-[repeat(auto-fill,minmax(220px,1fr))] content-start gap-3 overflow-y-auto p-6 pb-28"
    >
      {content}
    </section>
  );
}
