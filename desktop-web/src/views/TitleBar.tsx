// The page's own title bar (the window has no system frame): the drag
// region, the update indicator and the window's three buttons.

import type { ReactNode } from "react";
import { IconButton, Tooltip } from "../components/widgets";
import { joinClasses } from "../lib/classes";
import { onDragRegionMouseDown } from "../shell/dragRegion";
import { appWindow } from "../shell/shell";
import { downloadPercent, type UpdaterState } from "../updater/store";

const ignore = () => {};

/** A state that runs by itself: a soft badge with a spinner. */
function BusyBadge({ tone, children }: { tone: "badge-info" | "badge-success"; children: ReactNode }) {
  return (
    <span className={joinClasses("badge badge-soft badge-sm gap-1.5", tone)} role="status">
      <span className="loading loading-spinner loading-xs" />
      {children}
    </span>
  );
}

/** A state that waits for the user: a ghost button with a status dot and a tooltip below. */
function ActionButton({
  tip,
  dot,
  className,
  onClick,
  children,
}: {
  tip: string;
  dot: "status-success" | "status-error";
  className?: string;
  onClick: () => void;
  children: ReactNode;
}) {
  return (
    <Tooltip label={tip} side="bottom">
      <button type="button" className={joinClasses("btn btn-ghost btn-sm h-8 gap-2", className)} onClick={onClick}>
        <span className={joinClasses("status status-sm", dot)} />
        {children}
      </button>
    </Tooltip>
  );
}

/** The update's state and what its two buttons do. */
interface UpdateProps {
  update: UpdaterState;
  onInstall: () => void;
  onRetry: () => void;
}

function UpdateIndicator({ update, onInstall, onRetry }: UpdateProps) {
  switch (update.status) {
    case "downloading": {
      const percent = downloadPercent(update);
      return (
        <Tooltip label={`Holvane ${update.version ?? ""} 正在后台下载`} side="bottom">
          <BusyBadge tone="badge-info">{percent === null ? "下载更新" : `下载更新 ${percent}%`}</BusyBadge>
        </Tooltip>
      );
    }
    case "ready":
      return (
        <ActionButton tip="已下载并验证，点击立即安装" dot="status-success" onClick={onInstall}>
          {`更新 ${update.version ?? ""}`}
        </ActionButton>
      );
    case "installing":
      return <BusyBadge tone="badge-success">正在安装</BusyBadge>;
    case "error":
      return (
        <ActionButton tip="自动更新失败，点击重试" dot="status-error" className="text-error" onClick={onRetry}>
          更新失败
        </ActionButton>
      );
    default:
      return null;
  }
}

export function TitleBar({ update, onInstall, onRetry }: UpdateProps) {
  return (
    <header
      className="flex h-10 shrink-0 select-none items-center border-b border-base-300 bg-base-100 px-2"
      data-testid="title-bar"
    >
      <div className="flex h-full min-w-0 flex-1 items-center" data-drag-region onMouseDown={onDragRegionMouseDown}>
        <span className="text-xs font-semibold tracking-[0.16em] opacity-70">HOLVANE</span>
      </div>
      <div className="flex items-center gap-2">
        <UpdateIndicator update={update} onInstall={onInstall} onRetry={onRetry} />
        <div className="flex border-l border-base-300">
          <IconButton label="最小化" className="h-8 w-9" onClick={() => appWindow.minimize().catch(ignore)}>
            —
          </IconButton>
          <IconButton label="最大化或还原" className="h-8 w-9" onClick={() => appWindow.toggleMaximize().catch(ignore)}>
            □
          </IconButton>
          <IconButton
            label="关闭"
            className="h-8 w-9 hover:bg-error hover:text-error-content"
            onClick={() => appWindow.close().catch(ignore)}
          >
            ×
          </IconButton>
        </div>
      </div>
    </header>
  );
}
