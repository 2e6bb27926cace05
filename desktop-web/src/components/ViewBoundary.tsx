// Keeps one view's failure to itself: a view that throws while it draws is
// replaced by a quiet placeholder and reported in a toast, while the title
// bar and every other view of the screen go on. The view is tried again
// when `resetKey` changes (another lobby or room is chosen).

import { Component, type ReactNode } from "react";

export interface ViewBoundaryProps {
  /** Told once per failure, with the error's own text. */
  onError: (message: string) => void;
  resetKey?: unknown;
  /** What stands in the view's place; by default a muted line. */
  fallback?: ReactNode;
  children: ReactNode;
}

interface ViewBoundaryState {
  failed: boolean;
  resetKey: unknown;
}

export class ViewBoundary extends Component<ViewBoundaryProps, ViewBoundaryState> {
  state: ViewBoundaryState = { failed: false, resetKey: this.props.resetKey };

  static getDerivedStateFromError(): Partial<ViewBoundaryState> {
    return { failed: true };
  }

  static getDerivedStateFromProps(
    props: ViewBoundaryProps,
    state: ViewBoundaryState,
  ): Partial<ViewBoundaryState> | null {
    if (Object.is(props.resetKey, state.resetKey)) return null;
    return { failed: false, resetKey: props.resetKey };
  }

  componentDidCatch(error: unknown) {
    this.props.onError(`显示出错：${error instanceof Error ? error.message : String(error)}`);
  }

  render() {
    if (!this.state.failed) return this.props.children;
    return (
      this.props.fallback ?? (
        <div className="grid min-h-0 flex-1 place-items-center bg-base-100 p-4 text-sm opacity-55" data-view-failed>
          此处无法显示
        </div>
      )
    );
  }
}
