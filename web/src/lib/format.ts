// Text formatters shared by the page's views.

const pad2 = (n: number) => String(n).padStart(2, "0");

function toTime(when: string | number | Date): number {
  if (when instanceof Date) return when.getTime();
  if (typeof when === "number") return when;
  return Date.parse(when);
}

/** 0 for a text that is blank; otherwise the number of white-space separated pieces. */
export function wordCount(text: string): number {
  const trimmed = text.trim();
  return trimmed === "" ? 0 : trimmed.split(/\s+/).length;
}

/** "{w} word(s) · {c} char(s)", c counted on the untrimmed text. */
export function wordCharSummary(text: string): string {
  const w = wordCount(text);
  const c = text.length;
  return `${w} ${w === 1 ? "word" : "words"} · ${c} ${c === 1 ? "char" : "chars"}`;
}

/** "42s", "3m 5s", "1h 2m". */
export function formatDuration(ms: number): string {
  const s = Math.round(Math.max(0, ms) / 1000);
  if (s < 60) return `${s}s`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m}m ${s % 60}s`;
  return `${Math.floor(m / 60)}h ${m % 60}m`;
}

/** A running clock: "1:05.3" below an hour, "1:02:05.3" from an hour on. */
export function formatElapsed(ms: number): string {
  const safe = Number.isFinite(ms) ? Math.max(0, Math.floor(ms)) : 0;
  const total = Math.floor(safe / 1000);
  const tenth = Math.floor((safe % 1000) / 100);
  const sec = total % 60;
  const min = Math.floor(total / 60);
  if (min < 60) return `${min}:${pad2(sec)}.${tenth}`;
  return `${Math.floor(min / 60)}:${pad2(min % 60)}:${pad2(sec)}.${tenth}`;
}

/** Day, short month, hour and minute in the user's locale; empty for an unreadable time. */
export function formatClockTime(when: string | number | Date): string {
  const t = toTime(when);
  if (!Number.isFinite(t)) return "";
  return new Date(t).toLocaleString(undefined, {
    day: "2-digit",
    month: "short",
    hour: "2-digit",
    minute: "2-digit",
  });
}

/** "just now", "42 sec ago", "5 min ago", "3 hr ago", "yesterday", "4 days ago" or a date. */
export function formatRelativeTime(when: string | number | Date, now: number = Date.now()): string {
  const t = toTime(when);
  if (!Number.isFinite(t)) return "";
  const secs = Math.max(0, Math.round((now - t) / 1000));
  if (secs < 30) return "just now";
  if (secs < 60) return `${secs} sec ago`;
  const mins = Math.round(secs / 60);
  if (mins < 60) return `${mins} min ago`;
  const hrs = Math.round(secs / 3600);
  if (hrs < 24) return `${hrs} hr ago`;
  const days = Math.round(secs / 86400);
  if (days === 1) return "yesterday";
  if (days < 7) return `${days} days ago`;
  return new Date(t).toLocaleDateString(undefined, { day: "2-digit", month: "short" });
}

/** "0 B" for nonsense; bytes below 1 KiB, then KB, MB, GB (powers of 1,024) with one decimal. */
export function formatBytes(n: number): string {
  if (!Number.isFinite(n) || n < 0) return "0 B";
  if (n < 1024) return `${Math.round(n)} B`;
  const kb = n / 1024;
  if (kb < 1024) return `${kb.toFixed(1)} KB`;
  const mb = kb / 1024;
  if (mb < 1024) return `${mb.toFixed(1)} MB`;
  return `${(mb / 1024).toFixed(1)} GB`;
}
