import type { ReactNode } from "react";

/** Bold text in the default colour inside muted help text. */
export function Emphasis({ children }: { children: ReactNode }) {
  return <strong className="font-semibold text-text-default">{children}</strong>;
}
