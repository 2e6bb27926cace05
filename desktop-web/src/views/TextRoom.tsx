// One text room: its messages as a chat, kept current by polling, older
// pages on request, a composer for text and one-file attachments, downloads,
// deletion and a menu per message. The frame makes a new view for every room,
// so each view serves one room from an empty start.

import { useEffect, useId, useLayoutEffect, useRef, useState, type FormEvent, type ReactNode } from "react";
import {
  DELETE_PREVIEW_CHARS,
  MESSAGE_COUNT_SHOWN_FROM,
  MESSAGE_MAX_LENGTH,
  MESSAGE_PAGE_SIZE,
  MESSAGE_POLL_MS,
  STICK_TO_BOTTOM_PX,
} from "../constants";
import { callBridge } from "../lib/bridge";
import { joinClasses } from "../lib/classes";
import { isolatedText, withoutBidiControls } from "../lib/isolate";
import { authorIDs, characterCount, formatSize, mergeMessages, messageTime, parseAttachmentIds } from "../lib/messages";
import { filesOf, messagesOf, textIn, type FileEntry, type MessageEntry, type RoomEntry } from "../lib/records";
import { useLatest } from "../lib/useLatest";
import { pickFile } from "../shell/shell";
import { errorText } from "../shell/transport";
import { ContextMenu, type ContextMenuItem, type OpenMenu } from "../components/ContextMenu";
import { useDialog } from "../components/Dialog";
import { Avatar, EmptyState, IconButton, Spinner, Tooltip } from "../components/widgets";
import { MessageListSkeleton } from "./Skeletons";

export interface TextRoomProps {
  room: RoomEntry;
  myUserID: string;
  canModerate: boolean;
  getName: (userID: string) => string;
  ensureNames: (userIDs: string[]) => void;
  onError: (message: string) => void;
  onNotice: (message: ReactNode) => void;
  onCopy: (text: string, label: string) => void;
  /** Drawn between the messages and the composer (the voice bar while in voice), never over either. */
  aboveComposer?: ReactNode;
}

/** Why a text over the service's limit is not sent. */
const TOO_LONG_TEXT = `消息不能超过 ${MESSAGE_MAX_LENGTH} 字`;

export function TextRoom(props: TextRoomProps) {
  const { room, myUserID, canModerate, getName } = props;
  const roomID = room.id;
  const dialog = useDialog();
  const [messageList, setMessageList] = useState<MessageEntry[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [composerText, setComposerText] = useState("");
  const [sending, setSending] = useState(false);
  const [loadingOlder, setLoadingOlder] = useState(false);
  const [reachedStart, setReachedStart] = useState(false);
  const [fileInfo, setFileInfo] = useState<Record<string, FileEntry>>({});
  const [downloadingID, setDownloadingID] = useState("");
  const [uploading, setUploading] = useState(false);
  const [menu, setMenu] = useState<OpenMenu | null>(null);

  // Kept beside the drawn state: changing them draws nothing.
  const stickToBottom = useRef(true);
  const keepFromEnd = useRef<number | null>(null);
  const area = useRef<HTMLDivElement>(null);
  // Guards of the actions that must not start twice, set before any redraw.
  const busy = useRef({ sending: false, uploading: false, older: false });
  // Answers that arrive after the view went away change nothing.
  const alive = useRef(true);
  const listUpdates = useRef(0);
  const latest = useLatest({ props, messageList, fileInfo, composerText });

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const notice = (message: ReactNode) => {
    if (alive.current) latest.current.props.onNotice(message);
  };
  const fail = (error: unknown) => {
    if (alive.current) latest.current.props.onError(errorText(error));
  };

  const poll = async () => {
    try {
      const fresh = messagesOf(await callBridge("messages.list", { room_id: roomID, limit: MESSAGE_PAGE_SIZE }));
      if (!alive.current) return;
      setMessageList((kept) => mergeMessages(kept, fresh));
      latest.current.props.ensureNames(authorIDs(fresh));
    } catch {
      // A failed poll is silent; the next one tries again.
    } finally {
      if (alive.current) setLoaded(true);
    }
  };
  const latestPoll = useLatest(poll);

  // Polls start on time whether or not the last one has answered: merging
  // only adds new ids, so overlapping answers do no harm.
  useEffect(() => {
    void latestPoll.current();
    const timer = setInterval(() => void latestPoll.current(), MESSAGE_POLL_MS);
    return () => clearInterval(timer);
  }, [latestPoll]);

  // After every update of the list: follow the end when stuck to it (or keep
  // the shown messages in place when older ones came in above them).
  useLayoutEffect(() => {
    const element = area.current;
    if (!element) return;
    if (keepFromEnd.current !== null) {
      element.scrollTop = element.scrollHeight - keepFromEnd.current;
      keepFromEnd.current = null;
    } else if (stickToBottom.current) {
      element.scrollTop = element.scrollHeight;
    }
  }, [messageList, loaded]);

  // After every update of the list: the details of attachments not known
  // yet. An answer that a later update overtook is dropped (it asked anew).
  useEffect(() => {
    const update = ++listUpdates.current;
    const known = latest.current.fileInfo;
    const unknown = messageList.flatMap((m) => parseAttachmentIds(m.attachments)).filter((id) => !(id in known));
    if (unknown.length === 0) return;
    callBridge("files.list", { room_id: roomID })
      .then((answer) => {
        if (!alive.current || update !== listUpdates.current) return;
        const files = filesOf(answer);
        setFileInfo((old) => {
          const next = { ...old };
          for (const file of files) next[file.id] = file;
          return next;
        });
      })
      .catch(() => {});
  }, [messageList, roomID, latest]);

  const onScroll = () => {
    const element = area.current;
    if (!element) return;
    stickToBottom.current = element.scrollHeight - element.scrollTop - element.clientHeight < STICK_TO_BOTTOM_PX;
  };

  const loadOlder = async () => {
    const first = latest.current.messageList[0];
    if (!first || busy.current.older) return;
    busy.current.older = true;
    setLoadingOlder(true);
    try {
      const page = messagesOf(
        await callBridge("messages.list", { room_id: roomID, before: first.id, limit: MESSAGE_PAGE_SIZE }),
      );
      if (!alive.current) return;
      if (page.length === 0) setReachedStart(true);
      const element = area.current;
      if (element) keepFromEnd.current = element.scrollHeight - element.scrollTop;
      setMessageList((kept) => mergeMessages(kept, page));
      latest.current.props.ensureNames(authorIDs(page));
    } catch (error) {
      fail(error);
    } finally {
      busy.current.older = false;
      if (alive.current) setLoadingOlder(false);
    }
  };

  // What a send would carry, counted as the service counts it. The field
  // takes any length, so nothing pasted is cut off unseen; a text over the
  // limit stays in the field, its count shown, and is refused with a reason.
  const composerLength = characterCount(composerText.trim());
  const countID = useId();
  const tooLong = composerLength > MESSAGE_MAX_LENGTH;

  const sendText = async (event: FormEvent) => {
    event.preventDefault();
    const content = composerText.trim();
    if (content === "" || busy.current.sending) return;
    if (tooLong) {
      fail(TOO_LONG_TEXT);
      return;
    }
    busy.current.sending = true;
    setSending(true);
    try {
      await callBridge("messages.send", { room_id: roomID, content });
      if (!alive.current) return;
      setComposerText("");
      stickToBottom.current = true;
      await poll();
    } catch (error) {
      fail(error);
    } finally {
      busy.current.sending = false;
      if (alive.current) setSending(false);
    }
  };

  const sendAttachment = async () => {
    if (busy.current.uploading) return;
    // The text goes with the file: refused before a file is chosen and uploaded.
    if (tooLong) {
      fail(TOO_LONG_TEXT);
      return;
    }
    let path: string | null;
    try {
      path = await pickFile();
    } catch (error) {
      fail(error);
      return;
    }
    if (path === null || !alive.current) return;
    busy.current.uploading = true;
    setUploading(true);
    try {
      const upload = await callBridge("files.upload", { room_id: roomID, path });
      await callBridge("messages.send", {
        room_id: roomID,
        content: latest.current.composerText.trim(),
        attachments: [textIn(upload, "file_id")],
      });
      if (!alive.current) return;
      setComposerText("");
      stickToBottom.current = true;
      await poll();
      notice(
        <>
          已发送附件 <bdi>{textIn(upload, "filename")}</bdi>
        </>,
      );
    } catch (error) {
      fail(error);
    } finally {
      busy.current.uploading = false;
      if (alive.current) setUploading(false);
    }
  };

  const download = async (fileID: string) => {
    setDownloadingID(fileID);
    try {
      const answer = await callBridge("files.download", {
        room_id: roomID,
        file_id: fileID,
        filename: latest.current.fileInfo[fileID]?.filename || fileID,
      });
      notice(
        <>
          已保存到 <bdi>{textIn(answer, "saved_path")}</bdi>
        </>,
      );
    } catch (error) {
      fail(error);
    } finally {
      if (alive.current) setDownloadingID("");
    }
  };

  const deleteMessage = async (entry: MessageEntry) => {
    const confirmed = await dialog.confirm({
      title: "删除这条消息？",
      message: Array.from(entry.content ?? "")
        .slice(0, DELETE_PREVIEW_CHARS)
        .join(""),
      confirmLabel: "删除",
      danger: true,
    });
    if (!confirmed) return;
    try {
      await callBridge("messages.delete", { room_id: roomID, message_id: entry.id });
      if (alive.current) setMessageList((list) => list.filter((m) => m.id !== entry.id));
    } catch (error) {
      fail(error);
    }
  };

  // With no user id of its own, no message counts as the user's.
  const isOwn = (entry: MessageEntry) => myUserID !== "" && entry.user_id === myUserID;
  const canDelete = (entry: MessageEntry) => canModerate || isOwn(entry);

  if (!loaded) {
    return (
      <div className="flex min-h-0 flex-1 flex-col" aria-busy="true">
        <MessageListSkeleton />
        {props.aboveComposer}
        <div className="h-20 shrink-0 border-t border-base-300 bg-base-100" />
      </div>
    );
  }

  const attachmentCard = (fileID: string, index: number) => {
    const file = fileInfo[fileID];
    const downloading = downloadingID === fileID;
    // At least 16rem wide where the list has room for that beside the
    // avatar (21rem: the avatar, the gap and the bubble's padding);
    // narrower, the card shrinks with its bubble and cuts the file name.
    return (
      <Tooltip key={`${fileID}-${index}`} label={file?.mime_type || "下载附件"} className="mt-2 block">
        <button
          type="button"
          className="flex w-full items-center gap-3 rounded-box border border-base-300 bg-base-200 p-3 text-left text-base-content hover:bg-base-300 @min-[21rem]:min-w-64"
          disabled={downloading}
          onClick={() => void download(fileID)}
        >
          <span className="shrink-0 text-lg">📎</span>
          <span className="flex min-w-0 flex-1 flex-col">
            <span className="truncate text-sm font-bold">
              {file ? <bdi>{withoutBidiControls(file.filename ?? "")}</bdi> : "附件"}
            </span>
            <span className="text-xs opacity-50">{file ? formatSize(file.size_bytes) : "点击下载"}</span>
          </span>
          {downloading && <Spinner />}
        </button>
      </Tooltip>
    );
  };

  const message = (entry: MessageEntry) => {
    const own = isOwn(entry);
    const author = getName(entry.user_id ?? "");
    const attachments = parseAttachmentIds(entry.attachments);
    return (
      <div
        key={entry.id}
        className={joinClasses(
          "chat",
          own ? "chat-end grid-cols-[minmax(0,1fr)_auto]" : "chat-start grid-cols-[auto_minmax(0,1fr)]",
        )}
        data-message={entry.id}
        onContextMenu={(event) => {
          event.preventDefault();
          const items: ContextMenuItem[] = [
            { label: "复制文本", onSelect: () => props.onCopy(entry.content ?? "", "消息") },
            { label: "复制消息 ID", onSelect: () => props.onCopy(entry.id, "消息 ID") },
          ];
          if (canDelete(entry))
            items.push({ label: "删除消息", danger: true, onSelect: () => void deleteMessage(entry) });
          setMenu({ x: event.clientX, y: event.clientY, items });
        }}
      >
        <div className="chat-image">
          <Avatar name={author} size="sm" />
        </div>
        <div className="chat-header flex max-w-full items-center gap-2 text-xs text-base-content/55">
          <span className="min-w-0 truncate text-sm font-bold text-base-content">
            <bdi>{author}</bdi>
          </span>
          <time className="shrink-0">{messageTime(Number(entry.created_at) || 0)}</time>
          {canDelete(entry) && (
            <Tooltip label="删除消息" className="shrink-0">
              <button
                type="button"
                aria-label="删除消息"
                className="btn btn-circle btn-ghost btn-xs text-error"
                onClick={() => void deleteMessage(entry)}
              >
                ×
              </button>
            </Tooltip>
          )}
        </div>
        <div
          className={joinClasses(
            "chat-bubble max-w-xl whitespace-pre-wrap wrap-anywhere",
            own ? "chat-bubble-primary" : "bg-base-100 text-base-content",
          )}
        >
          {entry.content ? <p>{entry.content}</p> : null}
          {attachments.map(attachmentCard)}
        </div>
      </div>
    );
  };

  return (
    <div className="flex min-h-0 flex-1 flex-col bg-base-200">
      <div
        ref={area}
        className="@container min-h-0 flex-1 overflow-y-auto px-6 py-5"
        onScroll={onScroll}
        data-testid="messages"
      >
        {!reachedStart && messageList.length >= MESSAGE_PAGE_SIZE && (
          <div className="mb-5 flex justify-center">
            <button
              type="button"
              className="btn btn-ghost btn-sm"
              disabled={loadingOlder}
              onClick={() => void loadOlder()}
            >
              {loadingOlder && <Spinner />}
              加载更早的消息
            </button>
          </div>
        )}
        {messageList.length === 0 ? <EmptyState icon="#" title="暂无消息" /> : messageList.map(message)}
      </div>
      {props.aboveComposer}
      <form
        className="flex shrink-0 items-center gap-2 border-t border-base-300 bg-base-100 p-4"
        onSubmit={(event) => void sendText(event)}
      >
        <IconButton label="上传附件" disabled={uploading} onClick={() => void sendAttachment()}>
          {uploading ? <Spinner /> : "＋"}
        </IconButton>
        <input
          className={joinClasses("input flex-1", tooLong && "input-error")}
          type="text"
          value={composerText}
          placeholder={uploading ? "上传中…" : `发送到 #${isolatedText(room.name)}`}
          disabled={uploading}
          aria-invalid={tooLong || undefined}
          aria-describedby={composerLength >= MESSAGE_COUNT_SHOWN_FROM ? countID : undefined}
          onChange={(event) => setComposerText(event.target.value)}
        />
        {composerLength >= MESSAGE_COUNT_SHOWN_FROM && (
          <span
            id={countID}
            className={joinClasses("shrink-0 text-xs tabular-nums", tooLong ? "text-error" : "opacity-55")}
            data-count
          >
            {composerLength}/{MESSAGE_MAX_LENGTH}
          </span>
        )}
        <button type="submit" className="btn btn-primary" disabled={sending || uploading || composerText.trim() === ""}>
          {sending && <Spinner />}
          发送
        </button>
      </form>
      {menu && <ContextMenu x={menu.x} y={menu.y} items={menu.items} onClose={() => setMenu(null)} />}
    </div>
  );
}
