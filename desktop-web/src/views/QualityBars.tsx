// Three signal bars for a connection's quality.

import { joinClasses } from "../lib/classes";
import type { Quality } from "../lib/voiceFormat";
import { Tooltip } from "../components/widgets";

const BAR_HEIGHTS = ["h-[5px]", "h-[10px]", "h-[15px]"];

const FILLED: Record<Quality, { count: number; colour: string }> = {
  good: { count: 3, colour: "bg-success" },
  fair: { count: 2, colour: "bg-warning" },
  poor: { count: 1, colour: "bg-error" },
  unknown: { count: 0, colour: "" },
};

export function QualityBars({ quality, title }: { quality: Quality; title?: string }) {
  const { count, colour } = FILLED[quality];
  const bars = (
    <span
      role="img"
      aria-label={`连接质量 ${quality}`}
      data-quality={quality}
      className="inline-flex h-4 items-end gap-[2px]"
    >
      {BAR_HEIGHTS.map((height, index) => (
        <span
          key={height}
          className={joinClasses("w-[2px] rounded-selector", height, index < count ? colour : "bg-base-content/20")}
        />
      ))}
    </span>
  );
  return title ? <Tooltip label={title}>{bars}</Tooltip> : bars;
}
