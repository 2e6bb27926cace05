// The page's own title bar (the window has no system frame): the drag
// region, the update indicator and the window's three buttons.

import { IconButton, Tooltip } from "../components/widgets";
import { onDragRegionMouseDown } from "../shell/dragRegion";
import { appWindow } from "../shell/shell";
import { downloadPercent, type UpdaterState } from "../updater/store";

const ignore = () => {};

function UpdateIndicator({
  update,
  onInstall,
  onRetry,
}: {
  update: UpdaterState;
  onInstall: () => void;
  onRetry: () => void;
}) {
  switch (update.status) {
    case "downloading": {
      const percent = downloadPercent(update);
      return (
        <Tooltip label={`Holvane ${update.version ?? ""} 正在后台下载`} side="bottom">
          <span className="badge badge-soft badge-info badge-sm gap-1.5" role="status">
            <span className="loading loading-spinner loading-xs" />
            {percent === null ? "下载更新" : `下载更新 ${percent}%`}
          </span>
        </Tooltip>
      );
    }
    case "ready":
      return (
        <Tooltip label="已下载并验证，点击立即安装" side="bottom">
          <button type="button" className="btn btn-ghost btn-sm h-8 gap-2" onClick={onInstall}>
            <span className="status status-success status-sm" />
            {`更新 ${update.version ?? ""}`}
          </button>
        </Tooltip>
      );
    case "installing":
      return (
        <span className="badge badge-soft badge-success badge-sm gap-1.5" role="status">
          <span className="loading loading-spinner loading-xs" />
          正在安装
        </span>
      );
    case "error":
      return (
        <Tooltip label="自动更新失败，点击重试" side="bottom">
          <button type="button" className="btn btn-ghost btn-sm h-8 gap-2 text-error" onClick={onRetry}>
            <span className="status status-error status-sm" />
            更新失败
          </button>
        </Tooltip>
      );
    default:
      return null;
  }
}

export function TitleBar({
  update,
  onInstall,
  onRetry,
}: {
  update: UpdaterState;
  onInstall: () => void;
  onRetry: () => void;
}) {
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
