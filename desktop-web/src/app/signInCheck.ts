// The page's first sign-in check, started by the entry before anything else
// of the page is evaluated (src/startup.ts): auth.status, and at once, when
// it answers signed out, auth.begin for the sign-in links. It starts the
// bridge child (the page's first bridge call) while the page's script still
// loads, and its answer is usually there before the first render, which then
// draws the screen it chooses instead of the splash (src/main.tsx). useSignIn
// takes it as the first of its checks; every later check asks anew.

import { callBridge } from "../lib/bridge";
import { authStateOf, type AuthState, type LoginURLs } from "../lib/records";

export interface SignInCheck {
  /** auth.status's answer. */
  auth: Promise<AuthState>;
  /** auth.begin's links when signed out (asked only then), else none. */
  links: Promise<LoginURLs | undefined>;
  /** The answer once it has come, so that a render can start from it. */
  answered?: AuthState;
}

let pending: SignInCheck | null = null;

/** Sends the first check. */
export function startSignInCheck(): SignInCheck {
  const check: SignInCheck = {
    auth: callBridge("auth.status").then(authStateOf),
    links: Promise.resolve(undefined),
  };
  check.links = check.auth.then(async (auth) =>
    auth.authenticated ? undefined : ((await callBridge<LoginURLs | null>("auth.begin")) ?? undefined),
  );
  check.auth.then(
    (auth) => (check.answered = auth),
    () => {},
  );
  // Whoever takes the check handles its failures; until then they wait.
  check.links.catch(() => {});
  pending = check;
  return check;
}

/** The first check, once: the caller handles its answer and failures. */
export function takeSignInCheck(): SignInCheck | null {
  const check = pending;
  pending = null;
  return check;
}

/** The first check's answer when it has come and nobody took it yet. */
export function answeredSignIn(): AuthState | undefined {
  return pending?.answered;
}

/**
 * Resolves when the first check has answered (or failed), or after `waitMs`,
 * whichever comes first; at once when no check was started.
 */
export function signInSettled(waitMs: number): Promise<void> {
  const check = pending;
  if (!check) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, waitMs);
    const done = () => {
      clearTimeout(timer);
      resolve();
    };
    check.auth.then(done, done);
  });
}
