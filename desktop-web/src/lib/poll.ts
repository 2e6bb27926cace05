// A repeating task on a timer. A run that is still waiting when the next one
// is due makes that one skip, so a slow answer is never asked for twice at a
// time and the answers cannot arrive out of order.

/** Stops the poll: no run starts afterwards (one already running finishes). */
export type StopPoll = () => void;

/**
 * Runs `task` at once and then every `intervalMs`. `task` gets the number of
 * the run (0 for the first). Its failures are dropped: a poll keeps its last
 * value, and the task decides what a failure changes.
 */
export function startPoll(task: (run: number) => Promise<unknown>, intervalMs: number): StopPoll {
  let stopped = false;
  let running = false;
  let runs = 0;
  const tick = () => {
    if (stopped || running) return;
    running = true;
    const run = runs++;
    task(run)
      .catch(() => {})
      .finally(() => {
        running = false;
      });
  };
  tick();
  const timer = setInterval(tick, intervalMs);
  return () => {
    stopped = true;
    clearInterval(timer);
  };
}
