import { useEffect, useRef, useState } from "react";
import { cx } from "./cx";

export const CONFIRM_WINDOW_MS = 4000;

export interface ConfirmButtonProps {
  label: string;
  confirmLabel?: string;
  onConfirm(): void;
  title?: string;
  /** Accessible name while not armed, e.g. for an icon-only label. */
  ariaLabel?: string;
  disabled?: boolean;
  className?: string;
}

/** A two-click button for destructive actions: the first click arms it for 4 s. */
export function ConfirmButton({ label, confirmLabel = "Confirm?", onConfirm, title, ariaLabel, disabled, className }: ConfirmButtonProps) {
  const [armed, setArmed] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const disarm = () => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    setArmed(false);
  };

  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);

  const onClick = () => {
    if (armed) {
      disarm();
      onConfirm();
      return;
    }
    setArmed(true);
    timer.current = setTimeout(disarm, CONFIRM_WINDOW_MS);
  };

  return (
    <button
      type="button"
      title={title}
      disabled={disabled}
      onClick={onClick}
      onBlur={() => armed && disarm()}
      aria-label={armed ? `${confirmLabel} — click again to confirm` : ariaLabel}
      className={cx(
        "focus-ring inline-flex h-7 shrink-0 items-center rounded-full border px-3 text-xs whitespace-nowrap transition disabled:pointer-events-none disabled:opacity-50",
        armed
          ? "animate-confirm-pulse border-danger/60 bg-danger/20 text-danger-hover"
          : "border-border-default text-text-muted hover:border-border-strong hover:text-text-default",
        className,
      )}
    >
      {armed ? confirmLabel : label}
    </button>
  );
}
