import type { ReactNode } from "react";
import { cx } from "./cx";

export function InlineError({ children, role, className }: { children: ReactNode; role?: "alert"; className?: string }) {
  return (
    <p role={role} className={cx("text-[11px] leading-snug text-[#ffa0a0]", className)}>
      {children}
    </p>
  );
}
