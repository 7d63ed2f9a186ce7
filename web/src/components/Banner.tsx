import type { ReactNode } from "react";
import { cx } from "./cx";

export type BannerVariant = "warning" | "error" | "info";

const LOOKS: Record<BannerVariant, { box: string; title: string }> = {
  warning: { box: "border-[rgba(255,181,71,0.35)] bg-[rgba(255,181,71,0.08)]", title: "text-[#ffcf85]" },
  error: { box: "border-[rgba(255,92,92,0.4)] bg-[rgba(255,92,92,0.1)]", title: "text-[#ffa0a0]" },
  info: { box: "border-[rgba(177,77,255,0.3)] bg-[rgba(177,77,255,0.08)]", title: "text-accent-primary" },
};

export interface BannerProps {
  variant?: BannerVariant;
  title: ReactNode;
  children?: ReactNode;
  actions?: ReactNode;
  className?: string;
}

/** An alert block with a bold title, an optional body and optional actions on the right. */
export function Banner({ variant = "info", title, children, actions, className }: BannerProps) {
  const look = LOOKS[variant];
  return (
    <div role="alert" className={cx("flex items-start gap-3 rounded-lg border px-4 py-3", look.box, className)}>
      <div className="min-w-0 flex-1">
        <div className={cx("text-sm font-bold", look.title)}>{title}</div>
        {children != null && <div className="mt-1 max-w-[440px] text-xs text-text-muted">{children}</div>}
      </div>
      {actions != null && <div className="flex shrink-0 flex-col items-stretch gap-2">{actions}</div>}
    </div>
  );
}
