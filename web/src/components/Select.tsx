import type { SelectHTMLAttributes } from "react";
import { cx } from "./cx";

export interface SelectProps extends SelectHTMLAttributes<HTMLSelectElement> {
  /** Classes of the wrapper (width, flex). */
  wrapperClassName?: string;
}

/** A drop-down drawn in the page's own style: dark field, readable text and a chevron. The engine's own
 *  light widget is switched off (`appearance: none`); the pop-up follows the page's dark colour scheme. */
export function Select({ className, wrapperClassName, children, ...rest }: SelectProps) {
  return (
    <span className={cx("relative inline-flex min-w-0 items-center", wrapperClassName)}>
      <select
        {...rest}
        className={cx(
          "select-field focus-ring w-full min-w-0 cursor-pointer appearance-none truncate rounded-md border border-border-default bg-surface-elev-2 pr-8 text-text-default outline-none transition focus:border-accent-primary disabled:cursor-default disabled:opacity-50",
          className,
        )}
      >
        {children}
      </select>
      <svg
        aria-hidden="true"
        viewBox="0 0 12 12"
        className="pointer-events-none absolute right-2.5 size-3 text-text-muted"
        fill="none"
        stroke="currentColor"
        strokeWidth="1.6"
        strokeLinecap="round"
        strokeLinejoin="round"
      >
        <path d="M3 4.5 6 7.5 9 4.5" />
      </svg>
    </span>
  );
}
