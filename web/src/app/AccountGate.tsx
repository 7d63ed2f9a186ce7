import { useEffect } from "react";
import { listen } from "../bridge";
import { useAccountStore } from "../stores/accountStore";
import type { AuthStatus } from "../types";
import { AppShell } from "./AppShell";
import { SignInScreen } from "./SignInScreen";

/**
 * Follows the account state for the page's lifetime. It subscribes first and asks only once
 * the subscription has settled, so no change can fall between the answer and the first event.
 */
export function AccountGate() {
  useEffect(() => {
    let alive = true;
    let unlisten: (() => void) | null = null;
    listen<AuthStatus>("auth:changed", (status) => useAccountStore.getState().apply(status))
      .then(
        (off) => {
          if (alive) unlisten = off;
          else off();
        },
        (err) => console.error("auth listener failed", err),
      )
      .finally(() => {
        if (alive) void useAccountStore.getState().load();
      });
    return () => {
      alive = false;
      unlisten?.();
    };
  }, []);

  const signedIn = useAccountStore((s) => s.status.kind === "signed_in");
  return signedIn ? <AppShell /> : <SignInScreen />;
}
