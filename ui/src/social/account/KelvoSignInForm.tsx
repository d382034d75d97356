// Modal "kelvo-auth": e-mail and password, then the eight-digit code from
// the inbox. Each submit or resend is a numbered run; only the latest run
// of a dialog still open may change what it shows.

import "./account.css";

import { type FormEvent, useEffect, useRef, useState } from "react";

import { useAppMembers } from "../../shell/AppStore";
import type { ModalContentProps } from "../../shell/ModalHost";
import type { SignInChallenge, SignInMode } from "./kelvoLogin";

function failureText(error: unknown): string {
  return error instanceof Error && error.message !== "" ? error.message : "Please try again.";
}

/** Seconds until `retryAt`, rounded up, never below 0. */
export function secondsUntil(retryAt: number, now = Date.now()): number {
  return Math.max(0, Math.ceil((retryAt - now) / 1000));
}

export function KelvoSignInForm({ headingId }: ModalContentProps) {
  const { kelvoAuthBusy, requestKelvoCode, resendKelvoCode, verifyKelvoCode } = useAppMembers(
    "kelvoAuthBusy",
    "requestKelvoCode",
    "resendKelvoCode",
    "verifyKelvoCode",
  );
  const [mode, setMode] = useState<SignInMode>("signin");
  const [username, setUsername] = useState("");
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [code, setCode] = useState("");
  const [challenge, setChallenge] = useState<SignInChallenge | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [running, setRunning] = useState(false);
  const [now, setNow] = useState(() => Date.now());
  const run = useRef(0);
  const open = useRef(true);
  const codeRef = useRef<HTMLInputElement>(null);
  const busy = running || (challenge !== null && kelvoAuthBusy);

  useEffect(
    () => () => {
      open.current = false;
    },
    [],
  );

  // The countdown clock ticks while the code stage shows.
  useEffect(() => {
    if (!challenge) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [challenge]);

  useEffect(() => {
    if (challenge && !busy) codeRef.current?.focus();
  }, [challenge, busy]);

  const start = async (work: () => Promise<void>) => {
    const mine = ++run.current;
    setRunning(true);
    setError(null);
    try {
      await work();
    } catch (e) {
      if (open.current && mine === run.current) setError(failureText(e));
    } finally {
      if (open.current && mine === run.current) setRunning(false);
    }
  };

  const submitRequest = (event: FormEvent) => {
    event.preventDefault();
    void start(async () => {
      const next = await requestKelvoCode(mode === "register" ? { mode, email, password, username } : { mode, email, password });
      if (!open.current) return;
      setPassword("");
      setChallenge(next);
      setCode("");
      setNow(Date.now());
    });
  };

  const submitCode = (event: FormEvent) => {
    event.preventDefault();
    if (!challenge) return;
    void start(() => verifyKelvoCode(challenge, code));
  };

  const resend = () => {
    if (!challenge) return;
    void start(async () => {
      const next = await resendKelvoCode(challenge);
      if (!open.current) return;
      setChallenge(next);
      setCode("");
      setNow(Date.now());
    });
  };

  const switchMode = (next: SignInMode) => {
    setMode(next);
    setError(null);
  };

  const errorLine = error ? (
    <p className="kelvo-email-auth-error" role="alert">
      {error}
    </p>
  ) : null;

  if (challenge) {
    const left = secondsUntil(challenge.retryAt, now);
    return (
      <form className="kelvo-email-auth" onSubmit={submitCode} noValidate>
        <span className="kelvo-email-auth-icon" aria-hidden="true">
          @
        </span>
        <p className="kelvo-email-auth-label">KELVO ACCOUNT</p>
        <h2 id={headingId}>Check your email</h2>
        <p className="kelvo-email-auth-text">
          Enter the 8-digit code for <strong>{challenge.email}</strong>.
        </p>
        <div className="kelvo-email-auth-field">
          <label>
            <span>Email code</span>
            <input
              ref={codeRef}
              className="kelvo-email-code"
              inputMode="numeric"
              autoComplete="one-time-code"
              pattern="[0-9]{8}"
              // No maxLength: a pasted "1234 5678" would lose its last digit
              // before the spaces are taken out.
              minLength={8}
              placeholder="00000000"
              value={code}
              disabled={busy}
              onChange={(e) => setCode(e.target.value.replace(/\s+/g, "").slice(0, 8))}
            />
          </label>
          <small>Only enter the code in Kelvo. Never share it in chat.</small>
        </div>
        {errorLine}
        <button type="submit" className="kelvo-button kelvo-email-auth-primary" disabled={busy}>
          {busy ? "Please wait…" : "Verify & sign in"}
        </button>
        <div className="kelvo-email-auth-footer">
          <button type="button" className="kelvo-button" disabled={busy || left > 0} onClick={resend}>
            {left > 0 ? `Resend in ${left}s` : "Resend code"}
          </button>
          <button
            type="button"
            className="kelvo-button"
            disabled={busy}
            onClick={() => {
              run.current++;
              setChallenge(null);
              setCode("");
              setError(null);
              setRunning(false);
            }}
          >
            Change email
          </button>
        </div>
      </form>
    );
  }

  return (
    <form className="kelvo-email-auth" onSubmit={submitRequest} noValidate>
      <span className="kelvo-email-auth-icon" aria-hidden="true">
        @
      </span>
      <p className="kelvo-email-auth-label">KELVO ACCOUNT</p>
      <h2 id={headingId}>{mode === "register" ? "Create your account" : "Sign in to Kelvo"}</h2>
      <p className="kelvo-email-auth-text">Enter your email and password. Then confirm the code sent to your inbox.</p>
      <nav className="kelvo-email-auth-modes" aria-label="Account action">
        <button type="button" className="kelvo-button" aria-pressed={mode === "signin"} disabled={busy} onClick={() => switchMode("signin")}>
          Sign in
        </button>
        <button type="button" className="kelvo-button" aria-pressed={mode === "register"} disabled={busy} onClick={() => switchMode("register")}>
          Register
        </button>
      </nav>
      {mode === "register" ? (
        <div className="kelvo-email-auth-field">
          <label>
            <span>Kelvo name</span>
            <input
              value={username}
              minLength={3}
              maxLength={16}
              pattern="[A-Za-z0-9_]{3,16}"
              placeholder="Your display name"
              autoComplete="username"
              disabled={busy}
              onChange={(e) => setUsername(e.target.value)}
            />
          </label>
          <small>3–16 letters, numbers or underscores</small>
        </div>
      ) : null}
      <label className="kelvo-email-auth-field">
        <span>Email</span>
        <input
          type="email"
          value={email}
          placeholder="you@example.com"
          autoComplete="email"
          disabled={busy}
          onChange={(e) => setEmail(e.target.value)}
        />
      </label>
      <label className="kelvo-email-auth-field">
        <span>Password</span>
        <input
          type="password"
          value={password}
          minLength={8}
          maxLength={512}
          placeholder={mode === "register" ? "Choose a password" : "Your password"}
          autoComplete={mode === "register" ? "new-password" : "current-password"}
          disabled={busy}
          onChange={(e) => setPassword(e.target.value)}
        />
      </label>
      {errorLine}
      <button type="submit" className="kelvo-button kelvo-email-auth-primary" disabled={busy}>
        {busy ? "Please wait…" : "Send code"}
      </button>
      <p className="kelvo-email-auth-footnote">Microsoft sign-in stays separate for Minecraft.</p>
    </form>
  );
}
