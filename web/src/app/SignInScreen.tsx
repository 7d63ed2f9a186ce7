import { useState } from "react";
import { Banner, BrandMark, Button, Spinner } from "../components";
import { useAccountStore } from "../stores/accountStore";
import type { SignInProvider } from "../types";
import { EmailSignInForm } from "./EmailSignInForm";
import { AppleLogo, GoogleLogo } from "./ProviderLogos";

const PROVIDER_NAMES: Record<SignInProvider, string> = { google: "Google", apple: "Apple" };

export function SignInScreen() {
  const status = useAccountStore((s) => s.status);
  const signingIn = useAccountStore((s) => s.signingIn);
  const error = useAccountStore((s) => s.error);
  const [emailMode, setEmailMode] = useState(false);

  const switchTo = (email: boolean) => {
    useAccountStore.getState().clearError();
    setEmailMode(email);
  };

  const subtitle = signingIn
    ? `Finish signing in with ${PROVIDER_NAMES[signingIn]} in your browser.`
    : status.kind === "offline"
      ? "Connect to the internet to keep dictating. Your sign-in hasn't been confirmed in the last 24 hours."
      : "Sign in to start dictating.";

  let controls;
  if (status.kind === "checking" && !error) {
    controls = <Spinner label="Checking your session" />;
  } else if (signingIn) {
    controls = (
      <Button variant="ghost" size="md" onClick={() => void useAccountStore.getState().cancelSignIn()}>
        Cancel
      </Button>
    );
  } else if (emailMode) {
    controls = <EmailSignInForm onBack={() => switchTo(false)} />;
  } else {
    const signIn = (p: SignInProvider) => void useAccountStore.getState().signIn(p);
    controls = (
      <div className="flex w-full max-w-[260px] flex-col gap-3">
        <button type="button" className="btn-google inline-flex items-center justify-center gap-2.5 px-4" onClick={() => signIn("google")}>
          <GoogleLogo />
          <span className="relative">Continue with Google</span>
        </button>
        <button type="button" className="btn-apple inline-flex items-center justify-center gap-2 px-4" onClick={() => signIn("apple")}>
          <AppleLogo />
          Continue with Apple
        </button>
        <Button variant="ghost" size="sm" className="self-center" onClick={() => switchTo(true)}>
          Sign in with email
        </Button>
      </div>
    );
  }

  return (
    <div className="flex h-full items-center justify-center overflow-y-auto px-6 py-10">
      <div className="flex w-full max-w-[380px] flex-col items-center gap-[24px] text-center">
        <BrandMark size={64} glow />
        <h1 className="font-display text-3xl font-bold tracking-tight">
          Voc<span className="text-gradient">arra</span>
        </h1>
        <p className="-mt-3 text-sm text-text-muted">{subtitle}</p>
        {controls}
        {error && (
          <Banner variant="error" title="Couldn't sign in" className="w-full text-left">
            {error}
          </Banner>
        )}
      </div>
    </div>
  );
}
