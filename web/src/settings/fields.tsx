// Small layout pieces shared by the Settings dialog's blocks.
import type { ReactNode } from "react";
import { cx } from "../components";

export const FIELD =
  "focus-ring w-full rounded-md border border-border-default bg-surface-elev-2 px-3 py-2 text-[14px] text-text-default outline-none transition focus:border-accent-primary disabled:opacity-50";

/** The same field as a drop-down (the `Select` component draws border, colours and chevron). */
export const SELECT_FIELD = "px-3 py-2 text-[14px]";

export function SectionLabel({ htmlFor, children }: { htmlFor?: string; children: ReactNode }) {
  return (
    <label htmlFor={htmlFor} className="mb-1.5 block text-[11px] font-semibold tracking-wide text-text-muted uppercase">
      {children}
    </label>
  );
}

export function Help({ children, className }: { children: ReactNode; className?: string }) {
  return <p className={cx("mt-1.5 text-[11px] text-text-muted", className)}>{children}</p>;
}

export function Block({ children, className }: { children: ReactNode; className?: string }) {
  return <div className={cx("flex flex-col gap-3 rounded-lg border border-border-default p-[12px]", className)}>{children}</div>;
}
