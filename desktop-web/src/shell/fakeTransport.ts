// A transport for unit tests: scripted answers per command, a record of every
// call, and notifications sent by the test.

import type { ShellTransport, Unsubscribe } from "./transport";

export interface RecordedCall {
  command: string;
  args: Record<string, unknown>;
}

type Answer = (args: Record<string, unknown>) => unknown;

export class FakeTransport implements ShellTransport {
  readonly calls: RecordedCall[] = [];
  #answers = new Map<string, Answer>();
  #bridgeAnswers = new Map<string, Answer>();
  #listeners = new Map<string, Set<(payload: unknown) => void>>();

  /** Answers `command` with `answer(args)`; a thrown value (or rejected promise) becomes the failure. */
  answer(command: string, answer: Answer): this {
    this.#answers.set(command, answer);
    return this;
  }

  /** Answers the bridge method `method` (through `bridge_call`) with `answer(params)`. */
  bridge(method: string, answer: Answer): this {
    this.#bridgeAnswers.set(method, answer);
    return this;
  }

  callsOf(command: string): Record<string, unknown>[] {
    return this.calls.filter((call) => call.command === command).map((call) => call.args);
  }

  async invoke(command: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ command, args });
    if (command === "bridge_call" && this.#bridgeAnswers.size > 0) {
      const answer = this.#bridgeAnswers.get(String(args.method));
      if (!answer) throw `no scripted answer for bridge method ${String(args.method)}`;
      return answer((args.params ?? {}) as Record<string, unknown>);
    }
    const answer = this.#answers.get(command);
    return answer ? answer(args) : null;
  }

  listen(event: string, handler: (payload: unknown) => void): Unsubscribe {
    let set = this.#listeners.get(event);
    if (!set) this.#listeners.set(event, (set = new Set()));
    set.add(handler);
    return () => set.delete(handler);
  }

  /** Sends a notification as the native side would. */
  emit(event: string, payload: unknown): void {
    for (const handler of [...(this.#listeners.get(event) ?? [])]) handler(payload);
  }

  listenerCount(event: string): number {
    return this.#listeners.get(event)?.size ?? 0;
  }
}
