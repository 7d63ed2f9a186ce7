// The waveform picture of a file or transcript, its time axis and the round play button.
import { memo, useId, type KeyboardEvent, type MouseEvent } from "react";
import { Spinner } from "../components";
import { cx } from "../components/cx";
import { seekKeyRatio } from "../lib/seek";

export type WaveTone = "accent" | "danger" | "muted";

export interface WaveformProps {
  peaks: number[] | null | undefined;
  progress?: number;
  loading?: boolean;
  tone?: WaveTone;
  label?: string;
  onSeek?: (fraction: number) => void;
  highlight?: { start: number; end: number } | null;
}

const TONES: Record<WaveTone, [string, string, string]> = {
  accent: ["#ff8fd0", "var(--color-accent-primary-hover)", "rgba(177,77,255,0.35)"],
  danger: ["var(--color-danger-hover)", "var(--color-danger)", "rgba(255,77,109,0.45)"],
  muted: ["var(--color-text-default)", "var(--color-text-muted)", "rgba(163,159,186,0.35)"],
};

const H = 72;
const GAP = 0.05;

function Placeholder({ label }: { label?: string }) {
  return (
    <div
      role="img"
      aria-label={label ?? "Analyzing audio…"}
      className="shimmer-band relative flex h-[72px] w-full items-center justify-between gap-[2px] overflow-hidden rounded-lg bg-white/[0.03] px-2"
    >
      {Array.from({ length: 32 }, (_, i) => (
        <span
          key={i}
          className="w-[3px] rounded-full bg-white/10"
          style={{ height: `${8 + 6 * Math.sin(0.7 * i) + 4 * Math.sin(1.3 * i)}px` }}
        />
      ))}
    </div>
  );
}

export const Waveform = memo(function Waveform({
  peaks,
  progress,
  loading = false,
  tone = "accent",
  label,
  onSeek,
  highlight,
}: WaveformProps) {
  const uid = useId().replace(/:/g, "");
  if (loading || !peaks || peaks.length === 0) return <Placeholder label={label} />;

  const n = peaks.length;
  const w = (100 - GAP * (n - 1)) / n;
  const [c0, c1, c2] = TONES[tone];
  const bars = peaks.map((raw, i) => {
    const p = Math.min(1, Math.max(0, Number.isFinite(raw) ? raw : 0));
    const x = i * (w + GAP);
    if (p <= 0.01) return { i, x, silent: true, h: 1, y: H / 2 - 0.5 };
    const h = Math.max(3, Math.sqrt(p) * H);
    return { i, x, silent: false, h, y: (H - h) / 2 };
  });
  const played = (i: number) => progress !== undefined && i / n < progress;

  const onClick = onSeek
    ? (e: MouseEvent<SVGSVGElement>) => {
        const r = e.currentTarget.getBoundingClientRect();
        const f = r.width > 0 ? (e.clientX - r.left) / r.width : 0;
        onSeek(Math.min(1, Math.max(0, f)));
      }
    : undefined;
  const onKeyDown = onSeek
    ? (e: KeyboardEvent<SVGSVGElement>) => {
        const f = seekKeyRatio(e.key, progress ?? 0);
        if (f === null) return;
        e.preventDefault();
        onSeek(f);
      }
    : undefined;
  const shownAt = progress !== undefined ? Math.min(1, Math.max(0, progress)) * 100 : null;

  return (
    <svg
      role={onSeek ? "slider" : "img"}
      tabIndex={onSeek ? 0 : undefined}
      onKeyDown={onKeyDown}
      aria-label={label ?? "Audio waveform"}
      aria-valuemin={onSeek ? 0 : undefined}
      aria-valuemax={onSeek ? 100 : undefined}
      aria-valuenow={onSeek ? Math.round((progress ?? 0) * 100) : undefined}
      viewBox={`0 0 100 ${H}`}
      preserveAspectRatio="none"
      className={cx("block h-[72px] w-full", onSeek && "focus-ring cursor-pointer rounded-sm")}
      onClick={onClick}
    >
      <defs>
        <linearGradient id={`t${uid}`} x1="0" y1="0" x2="0" y2="1">
          <stop offset="0" stopColor={c0} />
          <stop offset="0.5" stopColor={c1} stopOpacity="0.92" />
          <stop offset="1" stopColor={c2} />
        </linearGradient>
        <linearGradient id={`p${uid}`} x1="0" y1="0" x2="0" y2="1">
          <stop offset="0" stopColor="var(--color-text-default)" stopOpacity="0.95" />
          <stop offset="1" stopColor="var(--color-text-default)" stopOpacity="0.4" />
        </linearGradient>
        <linearGradient id={`s${uid}`} x1="0" y1="0" x2="0" y2="1">
          <stop offset="0" stopColor="#fff" stopOpacity="0.22" />
          <stop offset="0.4" stopColor="#fff" stopOpacity="0.06" />
          <stop offset="1" stopColor="#fff" stopOpacity="0" />
        </linearGradient>
        <filter id={`g${uid}`}>
          <feGaussianBlur stdDeviation="1.2" />
          <feComponentTransfer>
            <feFuncA type="linear" slope="1.6" />
          </feComponentTransfer>
        </filter>
      </defs>
      <line x1="0" x2="100" y1={H / 2} y2={H / 2} stroke="var(--color-border-default)" strokeWidth="0.4" opacity="0.5" />
      {tone !== "muted" && (
        <g filter={`url(#g${uid})`} opacity="0.4">
          {bars
            .filter((b) => !b.silent)
            .map((b) => (
              <rect key={b.i} x={b.x} y={b.y} width={w} height={b.h} rx={w / 2} fill={`url(#t${uid})`} />
            ))}
        </g>
      )}
      {bars.map((b) =>
        b.silent ? (
          <rect key={b.i} x={b.x} y={b.y} width={w} height={1} fill="rgba(163,159,186,0.25)" />
        ) : (
          <g key={b.i}>
            <rect x={b.x} y={b.y} width={w} height={b.h} rx={w / 2} fill={played(b.i) ? `url(#p${uid})` : `url(#t${uid})`} />
            {!played(b.i) && (
              <rect x={b.x} y={b.y} width={w} height={Math.min(b.h, 3 * w)} rx={w / 2} fill={`url(#s${uid})`} />
            )}
          </g>
        ),
      )}
      {highlight && highlight.end > highlight.start && (
        <rect
          x={highlight.start * 100}
          y="0"
          width={Math.max((highlight.end - highlight.start) * 100, 0.6)}
          height={H}
          fill="var(--color-accent-primary)"
          fillOpacity="0.18"
          stroke="var(--color-accent-primary)"
          strokeOpacity="0.35"
          strokeWidth="0.3"
        />
      )}
      {shownAt !== null && shownAt > 0 && (
        // The playback position: the played part washed in the accent colour and a bright playhead, so it
        // stands out in every tone (the muted tone's bars are close to the played colour).
        <g data-playhead="">
          <rect x="0" y="0" width={shownAt} height={H} fill="var(--color-accent-primary)" fillOpacity="0.14" />
          <rect x={Math.max(0, shownAt - 0.35)} y="0" width="0.7" height={H} fill="var(--color-accent-primary-hover)" />
        </g>
      )}
    </svg>
  );
});

/** The tick step in seconds for a length of d seconds. */
export function axisStep(d: number): number {
  if (d < 30) return 5;
  if (d < 60) return 10;
  if (d < 300) return 30;
  if (d < 1800) return 60;
  if (d < 7200) return 300;
  return 900;
}

export function axisTicks(durationMs: number): { t: number; label: string }[] {
  const d = durationMs / 1000;
  if (!Number.isFinite(d) || d < 1) return [];
  const step = axisStep(d);
  const long = d >= 3600;
  const ticks: { t: number; label: string }[] = [];
  for (let t = 0; t <= d - step / 2 + 0.0001; t += step) {
    const s = Math.floor(t);
    const ss = String(s % 60).padStart(2, "0");
    const label = long
      ? `${Math.floor(s / 3600)}:${String(Math.floor((s % 3600) / 60)).padStart(2, "0")}:${ss}`
      : `${Math.floor(s / 60)}:${ss}`;
    ticks.push({ t, label });
  }
  return ticks;
}

export function TimeAxis({ durationMs }: { durationMs: number }) {
  const ticks = axisTicks(durationMs);
  if (ticks.length === 0) return null;
  const d = durationMs / 1000;
  return (
    <div aria-hidden="true" className="relative mt-1 h-[18px] w-full font-mono text-[9px] text-text-muted">
      {ticks.map(({ t, label }, i) => (
        <span
          key={t}
          className={cx("absolute top-0 flex flex-col", i === 0 ? "items-start" : "-translate-x-1/2 items-center")}
          style={{ left: `${(t / d) * 100}%` }}
        >
          <span className="h-[4px] w-px bg-border-strong" />
          <span>{label}</span>
        </span>
      ))}
    </div>
  );
}

export interface PlayButtonProps {
  playing: boolean;
  loading?: boolean;
  disabled?: boolean;
  onClick(): void;
}

export function PlayButton({ playing, loading = false, disabled = false, onClick }: PlayButtonProps) {
  return (
    <button
      type="button"
      title={playing ? "Pause" : "Play"}
      aria-label={playing ? "Pause audio" : "Play audio"}
      disabled={disabled}
      onClick={onClick}
      className="focus-ring flex size-[36px] shrink-0 items-center justify-center rounded-full border border-white/10 bg-white/[0.07] text-text-default transition hover:enabled:bg-white/[0.12] disabled:pointer-events-none disabled:opacity-40"
    >
      {loading ? (
        <Spinner size="sm" />
      ) : playing ? (
        <svg viewBox="0 0 16 16" className="size-[14px]" aria-hidden="true" fill="currentColor">
          <rect x="3" y="2" width="3.5" height="12" rx="1" />
          <rect x="9.5" y="2" width="3.5" height="12" rx="1" />
        </svg>
      ) : (
        <svg viewBox="0 0 16 16" className="size-[14px]" aria-hidden="true" fill="currentColor">
          <path d="M4 2.5v11a.5.5 0 0 0 .76.43l9-5.5a.5.5 0 0 0 0-.86l-9-5.5A.5.5 0 0 0 4 2.5z" />
        </svg>
      )}
    </button>
  );
}

export interface EmptyStateProps {
  icon: React.ReactNode;
  title: string;
  hint: string;
}

/** A centred column: the icon in a glossy square, the title and a muted hint. */
export function EmptyState({ icon, title, hint }: EmptyStateProps) {
  return (
    <div className="motion-safe:animate-pop-empty flex flex-col items-center gap-2 py-10 text-center">
      <div className="btn-glossy flex size-[56px] items-center justify-center rounded-2xl" aria-hidden="true">
        {icon}
      </div>
      <p className="font-display text-[15px] text-text-default">{title}</p>
      <p className="text-[13px] text-text-muted">{hint}</p>
    </div>
  );
}
