import { useLayoutEffect, useRef } from "react";

/**
 * A ref that always holds the latest `value`, updated after each render.
 * For effects that must call the newest callback without being restarted
 * when the parent redraws with a new function.
 */
export function useLatest<T>(value: T) {
  const ref = useRef(value);
  useLayoutEffect(() => {
    ref.current = value;
  });
  return ref;
}
