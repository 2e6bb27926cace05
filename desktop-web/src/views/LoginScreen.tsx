// The sign-in screen: a magic link by e-mail, or a provider's sign-in page in
// the system browser. Both end in an auth link that the frame exchanges.

import { useEffect, useState, type CSSProperties } from "react";
import { PRODUCT_NAME } from "../constants";
import { joinClasses } from "../lib/classes";
import { openExternal } from "../lib/opener";
import type { LoginURLs } from "../lib/records";
import { Avatar } from "../components/widgets";

export interface LoginScreenProps {
  busy: boolean;
  cooldownSeconds: number;
  loginURLs?: LoginURLs;
  onMagic: (email: string) => void;
}

const PROVIDERS = [
  { mark: "G", name: "Google", url: (urls?: LoginURLs) => urls?.google_url },
  { mark: "⌁", name: "GitHub", url: (urls?: LoginURLs) => urls?.github_url },
];

function openProvider(url: string | undefined) {
  if (url) openExternal(url).catch(() => {});
}

export function LoginScreen({ busy, cooldownSeconds, loginURLs, onMagic }: LoginScreenProps) {
  const [email, setEmail] = useState("");
  const cooling = cooldownSeconds > 0;
  // The first value of a countdown shows at once; only later changes roll.
  const [rolling, setRolling] = useState(false);
  useEffect(() => {
    if (!cooling) return;
    const frame = requestAnimationFrame(() => setRolling(true));
    return () => {
      cancelAnimationFrame(frame);
      setRolling(false);
    };
  }, [cooling]);

  const canSend = !busy && !cooling && email.includes("@");

  return (
    <div className="grid flex-1 place-items-center overflow-auto p-6">
      <div className="card w-full max-w-md border border-base-300 bg-base-100 shadow-xl">
        <div className="card-body gap-4">
          <div className="flex items-center gap-3">
            <Avatar name={PRODUCT_NAME} size="lg" />
            <h1 className="text-2xl font-semibold">{PRODUCT_NAME}</h1>
          </div>
          <h2 className="text-lg font-medium">欢迎回来</h2>
          <fieldset className="fieldset">
            <legend className="fieldset-legend">邮箱地址</legend>
            <input
              className="input w-full"
              type="email"
              placeholder="you@example.com"
              value={email}
              onChange={(event) => setEmail(event.target.value)}
              onKeyDown={(event) => {
                if (event.key !== "Enter") return;
                event.preventDefault();
                if (!cooling) onMagic(email);
              }}
            />
          </fieldset>
          <button type="button" className="btn btn-primary w-full" disabled={!canSend} onClick={() => onMagic(email)}>
            {busy && <span className="loading loading-spinner loading-sm" />}
            {cooling ? (
              <span aria-live="polite">
                <span className={joinClasses("countdown", !rolling && "countdown-initial")}>
                  <span style={{ "--value": cooldownSeconds } as CSSProperties} aria-label={String(cooldownSeconds)}>
                    {cooldownSeconds}
                  </span>
                </span>
                {" 秒后可重新发送"}
              </span>
            ) : (
              "发送 Magic Link"
            )}
          </button>
          <div className="divider my-0">或</div>
          <div className="grid grid-cols-2 gap-3">
            {PROVIDERS.map(({ mark, name, url }) => (
              <button
                key={name}
                type="button"
                className="btn"
                disabled={!loginURLs}
                onClick={() => openProvider(url(loginURLs))}
              >
                {`${mark}\u00a0 ${name}`}
              </button>
            ))}
          </div>
        </div>
      </div>
    </div>
  );
}
