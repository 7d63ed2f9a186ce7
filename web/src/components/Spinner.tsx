import { cx } from "./cx";

export interface SpinnerProps {
  size?: "sm" | "md";
  label?: string;
  className?: string;
}

/** A ring turning once every 0.7 s. */
export function Spinner({ size = "md", label = "Loading…", className }: SpinnerProps) {
  return (
    <span
      role="status"
      aria-label={label}
      className={cx(
        "inline-block shrink-0 animate-spin rounded-full border-2 border-current border-r-transparent",
        size === "sm" ? "size-[14px]" : "size-[20px]",
        className,
      )}
    />
  );
}
