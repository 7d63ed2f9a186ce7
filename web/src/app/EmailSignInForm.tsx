import { useState, type FormEvent } from "react";
import { Button } from "../components";
import { useAccountStore } from "../stores/accountStore";

const FIELD =
  "focus-ring h-11 w-full rounded-full border border-border-default bg-surface-elev-2 px-5 text-[16px] text-text-default outline-none transition focus:border-accent-primary";

/** E-mail and password sign-in, for accounts that were set up by hand. */
export function EmailSignInForm({ onBack }: { onBack(): void }) {
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState(false);

  const submit = async (e: FormEvent<HTMLFormElement>) => {
    e.preventDefault();
    if (busy || !e.currentTarget.checkValidity()) return;
    setBusy(true);
    const ok = await useAccountStore.getState().signInWithEmail(email, password);
    // On success the signed-in view replaces this screen; stay busy until it does.
    if (!ok) {
      setPassword("");
      setBusy(false);
    } else if (useAccountStore.getState().status.kind !== "signed_in") {
      setBusy(false);
    }
  };

  return (
    <form className="flex w-full max-w-[260px] flex-col gap-3" onSubmit={(e) => void submit(e)}>
      <p className="text-center text-xs text-text-muted">
        Only for accounts we set up for you. Everyone else signs in with Google or Apple.
      </p>
      <input
        className={FIELD}
        type="email"
        name="email"
        placeholder="Email"
        aria-label="Email"
        autoComplete="username"
        autoCapitalize="none"
        autoCorrect="off"
        spellCheck={false}
        maxLength={254}
        required
        autoFocus
        value={email}
        onChange={(e) => setEmail(e.target.value)}
      />
      <input
        className={FIELD}
        type="password"
        name="password"
        placeholder="Password"
        aria-label="Password"
        autoComplete="current-password"
        maxLength={256}
        required
        value={password}
        onChange={(e) => setPassword(e.target.value)}
      />
      <Button type="submit" variant="primary" size="md" disabled={busy} loading={busy}>
        {busy ? "Signing in…" : "Sign in"}
      </Button>
      <Button variant="ghost" size="md" disabled={busy} onClick={onBack}>
        Use Google or Apple instead
      </Button>
    </form>
  );
}
