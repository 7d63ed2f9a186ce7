import { cx } from "./cx";

/** The product's mark: sound bars followed by a text cursor on the brand gradient. */
export function BrandMark({ size = 64, glow = false, className }: { size?: number; glow?: boolean; className?: string }) {
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 64 64"
      aria-hidden="true"
      className={cx("shrink-0", glow && "drop-shadow-[0_8px_24px_rgba(255,62,165,0.45)]", className)}
    >
      <defs>
        <linearGradient id="brand-mark" x1="0" y1="0" x2="1" y2="1">
          <stop offset="0" stopColor="#ff3ea5" />
          <stop offset="0.55" stopColor="#b14dff" />
          <stop offset="1" stopColor="#4ff0d8" />
        </linearGradient>
      </defs>
      <rect width="64" height="64" rx="16" fill="url(#brand-mark)" />
      <g fill="#fff">
        <rect x="10" y="28.5" width="5" height="7" rx="2.5" opacity="0.45" />
        <rect x="18" y="24" width="5" height="16" rx="2.5" opacity="0.6" />
        <rect x="26" y="18.5" width="5" height="27" rx="2.5" opacity="0.75" />
        <rect x="34" y="23" width="5" height="18" rx="2.5" opacity="0.9" />
        <rect x="45.5" y="14" width="5" height="36" rx="2.5" />
        <rect x="41.5" y="13" width="13" height="5" rx="2.5" />
        <rect x="41.5" y="46" width="13" height="5" rx="2.5" />
      </g>
    </svg>
  );
}
