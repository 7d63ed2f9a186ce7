import type { ButtonHTMLAttributes, ReactNode } from "react";
import { cx } from "./cx";

export type ButtonVariant = "primary" | "secondary" | "ghost" | "danger" | "icon";
export type ButtonSize = "sm" | "md" | "lg";

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  size?: ButtonSize;
  leftIcon?: ReactNode;
  rightIcon?: ReactNode;
  loading?: boolean;
}

const VARIANTS: Record<ButtonVariant, string> = {
  primary: "btn-glossy rounded-full font-semibold hover:enabled:-translate-y-px",
  secondary: "rounded-full border border-white/10 bg-white/[0.07] text-text-default hover:enabled:bg-white/[0.11]",
  ghost: "rounded-full border border-border-default bg-transparent text-text-default hover:enabled:border-border-strong hover:enabled:bg-white/[0.04]",
  danger: "rounded-full bg-danger font-semibold text-white hover:enabled:bg-danger-hover",
  icon: "rounded-md border border-white/10 bg-white/[0.06] text-text-muted hover:enabled:border-accent-primary hover:enabled:text-accent-primary",
};

const SIZES: Record<ButtonSize, string> = {
  sm: "h-7 gap-1.5 px-3 text-xs",
  md: "h-9 gap-2 px-4 text-sm",
  lg: "h-11 gap-2 px-6 text-[15px]",
};

const ICON_SIZES: Record<ButtonSize, string> = {
  sm: "size-7 text-xs",
  md: "size-9 text-sm",
  lg: "size-11 text-[15px]",
};

export function Button({
  variant = "primary",
  size = "md",
  leftIcon,
  rightIcon,
  loading = false,
  disabled,
  className,
  children,
  type = "button",
  ...rest
}: ButtonProps) {
  const isDisabled = disabled ?? loading;
  return (
    <button
      type={type}
      disabled={isDisabled}
      aria-busy={loading || undefined}
      className={cx(
        "focus-ring inline-flex shrink-0 select-none items-center justify-center whitespace-nowrap transition disabled:pointer-events-none disabled:opacity-50",
        VARIANTS[variant],
        variant === "icon" ? ICON_SIZES[size] : SIZES[size],
        className,
      )}
      {...rest}
    >
      {loading ? (
        <span
          aria-hidden="true"
          className="inline-block size-[14px] animate-spin rounded-full border-2 border-current border-r-transparent"
        />
      ) : (
        leftIcon
      )}
      {children}
      {!loading && rightIcon}
    </button>
  );
}
