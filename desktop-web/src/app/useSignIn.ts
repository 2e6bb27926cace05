// Sign-in: owns the account's state (auth.status's answer), the sign-in
// links, the magic link's cooldown and sign-out. At the page's start it
// takes the sign-in check that the entry sent (signInCheck.ts, which asked
// auth.status and, signed out, auth.begin); until the first answer a failure
// shows the sign-in screen with the error once and asks again every
// AUTH_RETRY_MS. Reads useToasts (what failed) and useBusy (set while a
// magic link is sent or a code exchanged).

import { useCallback, useEffect, useRef, useState } from "react";
import { AUTH_RETRY_MS } from "../constants";
import { callBridge } from "../lib/bridge";
import { authStateOf, type AuthState, type LoginURLs } from "../lib/records";
import { secondsUntil } from "../lib/time";
import { magicLinkCooldown } from "./derive";
import { answeredSignIn, takeSignInCheck } from "./signInCheck";
import type { Busy } from "./useBusy";
import type { Toasts } from "./useToasts";

const STARTING: AuthState = { loading: true, authenticated: false };

export interface SignIn {
  auth: AuthState;
  loginURLs: LoginURLs | undefined;
  /** Seconds until another magic link may be asked for; 0 when it may now. */
  cooldownSeconds: number;
  /** Asks auth.status again (and auth.begin's links while signed out). */
  refreshAuth: () => Promise<void>;
  sendMagicLink: (email: string) => Promise<void>;
  /** Trades a sign-in link's code for the session, then asks auth.status. */
  exchangeCode: (code: string) => Promise<void>;
  logout: () => Promise<void>;
}

export function useSignIn({ showToast, onError }: Toasts, { setBusy }: Busy): SignIn {
  // The first check may have answered before the first render (signInCheck.ts).
  const [auth, setAuth] = useState<AuthState>(() => answeredSignIn() ?? STARTING);
  const [loginURLs, setLoginURLs] = useState<LoginURLs | undefined>();
  const [cooldownUntil, setCooldownUntil] = useState(0);
  const [cooldownSeconds, setCooldownSeconds] = useState(0);
  // Whether `auth.status` has ever answered: until then a failure keeps
  // the page asking again.
  const authAnswered = useRef(false);

  const refreshAuth = useCallback(async () => {
    const first = takeSignInCheck();
    const next = first ? await first.auth : authStateOf(await callBridge("auth.status"));
    authAnswered.current = true;
    setAuth(next);
    if (next.authenticated) return;
    setLoginURLs(first ? await first.links : ((await callBridge<LoginURLs | null>("auth.begin")) ?? undefined));
  }, []);

  useEffect(() => {
    let stopped = false;
    let retry: ReturnType<typeof setTimeout> | undefined;
    // Until the first answer, a failed check (the bridge not running, say)
    // shows the sign-in screen with the error once and asks again.
    const check = async (first: boolean) => {
      try {
        await refreshAuth();
      } catch (error) {
        if (stopped || authAnswered.current) return;
        setAuth((old) => (old.loading ? { ...old, loading: false } : old));
        if (first) onError(error);
        retry = setTimeout(() => {
          if (!authAnswered.current) void check(false);
        }, AUTH_RETRY_MS);
      }
    };
    void check(true);
    return () => {
      stopped = true;
      clearTimeout(retry);
    };
  }, [refreshAuth, onError]);

  const sendMagicLink = useCallback(
    async (email: string) => {
      setBusy(true);
      try {
        const answer = await callBridge<{ retry_after?: unknown } | null>("auth.magic", { email });
        setCooldownUntil(Date.now() + magicLinkCooldown(answer?.retry_after) * 1000);
        showToast("登录链接已发送，请在这台电脑上打开邮件并确认。", "success");
      } catch (error) {
        onError(error);
      } finally {
        setBusy(false);
      }
    },
    [setBusy, showToast, onError],
  );

  useEffect(() => {
    const tick = () => {
      const seconds = cooldownUntil === 0 ? 0 : secondsUntil(cooldownUntil);
      setCooldownSeconds(seconds);
      if (seconds === 0) setCooldownUntil(0);
      return seconds;
    };
    if (tick() === 0) return;
    const timer = setInterval(tick, 1000);
    return () => clearInterval(timer);
  }, [cooldownUntil]);

  const exchangeCode = useCallback(
    async (code: string) => {
      setBusy(true);
      try {
        await callBridge("auth.exchange", { code });
        await refreshAuth();
      } catch (error) {
        onError(error);
      } finally {
        setBusy(false);
      }
    },
    [setBusy, refreshAuth, onError],
  );

  // The page starts over from the sign-in check. A refused sign-out is said
  // so, and the page stays as it was: the user is still signed in.
  const logout = async () => {
    try {
      await callBridge("auth.logout");
    } catch (error) {
      onError(error);
      return;
    }
    window.location.reload();
  };

  return { auth, loginURLs, cooldownSeconds, refreshAuth, sendMagicLink, exchangeCode, logout };
}
