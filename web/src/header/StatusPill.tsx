import { cx } from "../components";

export type StatusDotVariant = "idle" | "ready" | "loading" | "error";

const DOTS: Record<StatusDotVariant, string> = {
  idle: "bg-text-muted",
  ready: "bg-success shadow-[0_0_8px_#3ee0b0]",
  loading: "bg-warn animate-pulse-opacity",
  error: "bg-danger",
};

export function StatusDot({ variant }: { variant: StatusDotVariant }) {
  return <span role="status" aria-label={variant} className={cx("inline-block size-2 shrink-0 rounded-full", DOTS[variant])} />;
}

export function StatusPill({ variant, label }: { variant: StatusDotVariant; label: string }) {
  return (
    <span className="inline-flex items-center gap-2 rounded-full border border-border-default px-[10px] py-[4px] text-xs whitespace-nowrap text-text-muted">
      <StatusDot variant={variant} />
      {label}
    </span>
  );
}
