// The page's root. Until the screens arrive it draws the start-up splash, in
// the page theme, so the built page has something to show.

import { Spinner } from "./components/widgets";

export function App() {
  return (
    <div className="flex h-full min-w-[920px] flex-col bg-base-300">
      <div className="grid flex-1 place-items-center">
        <div className="flex flex-col items-center gap-4">
          <div className="grid h-16 w-16 place-items-center rounded-box bg-neutral text-xl font-semibold text-neutral-content">
            H
          </div>
          <Spinner label="正在启动 Holvane" />
        </div>
      </div>
    </div>
  );
}
