// The account as the page knows it, and the sign-in actions behind the sign-in screen.
import { create } from "zustand";
import { errorText, logFailure } from "../bridge";
import { commands } from "../commands";
import { isSignInCancelled } from "../lib/markers";
import type { AuthStatus, SignInProvider } from "../types";
import { useDictationStore } from "./dictationStore";

export interface AccountState {
  status: AuthStatus;
  signingIn: SignInProvider | null;
  error: string | null;
  apply(status: AuthStatus): void;
  load(): Promise<void>;
  signIn(provider: SignInProvider): Promise<void>;
  /** True when signed in; on failure the text is kept in `error`. */
  signInWithEmail(email: string, password: string): Promise<boolean>;
  cancelSignIn(): Promise<void>;
  signOut(): Promise<void>;
  clearError(): void;
}

export const accountInitial = {
  status: { kind: "checking" } as AuthStatus,
  signingIn: null,
  error: null,
};

export const useAccountStore = create<AccountState>()((set, get) => ({
  ...accountInitial,

  apply(status) {
    // Only a change of kind resets the recorder: the same state arriving twice (the reply
    // and the event) must not reset it a second time.
    if (status.kind !== get().status.kind) useDictationStore.getState().resetSession();
    set({ status });
  },

  async load() {
    try {
      get().apply(await commands.authStatus());
    } catch (err) {
      logFailure("auth_status", err);
      set({ error: errorText(err) });
    }
  },

  async signIn(provider) {
    set({ signingIn: provider, error: null });
    try {
      get().apply(await commands.signIn(provider));
    } catch (err) {
      const text = errorText(err);
      if (!isSignInCancelled(text)) set({ error: text });
    } finally {
      set({ signingIn: null });
    }
  },

  async signInWithEmail(email, password) {
    set({ error: null });
    try {
      get().apply(await commands.signInWithEmail(email, password));
      return true;
    } catch (err) {
      set({ error: errorText(err) });
      return false;
    }
  },

  async cancelSignIn() {
    try {
      await commands.cancelSignIn();
    } catch (err) {
      logFailure("cancel_sign_in", err);
    }
  },

  async signOut() {
    try {
      await commands.signOut();
    } catch (err) {
      logFailure("sign_out", err);
      set({ error: errorText(err) });
    }
  },

  clearError() {
    set({ error: null });
  },
}));

export const accountStore = useAccountStore;
