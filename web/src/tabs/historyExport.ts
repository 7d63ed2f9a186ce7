// Exports of the shown history entries and the audio helpers of the history's player.
import type { HistoryEntry } from "../types";

const MIME: Record<string, string> = {
  wav: "audio/wav",
  m4a: "audio/mp4",
  mp4: "audio/mp4",
  aac: "audio/aac",
  mp3: "audio/mpeg",
  flac: "audio/flac",
  ogg: "audio/ogg",
  opus: "audio/ogg",
  webm: "audio/webm",
  mov: "video/quicktime",
  mkv: "video/x-matroska",
  avi: "video/x-msvideo",
};

/** The type of played audio by the path's extension; "" when unknown. */
export function mimeForPath(path: string): string {
  const dot = path.lastIndexOf(".");
  if (dot < 0) return "";
  return MIME[path.slice(dot + 1).toLowerCase()] ?? "";
}

/** Whole minutes, a colon and two-digit seconds; "0:00" for a negative or non-number value. */
export function formatPlaybackTime(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds < 0) return "0:00";
  const whole = Math.floor(seconds);
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, "0")}`;
}

export type ExportFormat = "txt" | "md" | "json";

const TYPES: Record<ExportFormat, string> = {
  txt: "text/plain;charset=utf-8",
  md: "text/markdown;charset=utf-8",
  json: "application/json;charset=utf-8",
};

const when = (e: HistoryEntry) => new Date(e.created_at).toLocaleString();
const secs = (e: HistoryEntry) => Math.round(e.duration_ms / 1000);
const escapeMd = (t: string) => t.replace(/\\/g, "\\\\").replace(/\*/g, "\\*").replace(/_/g, "\\_");

export function exportContent(entries: HistoryEntry[], format: ExportFormat): string {
  const done = entries.filter((e) => !e.error);
  switch (format) {
    case "txt":
      return done.map((e) => `[${when(e)} · ${secs(e)}s]\n${e.text}\n`).join("\n");
    case "md": {
      const head = `# Vocarra — ${done.length} transcription${done.length === 1 ? "" : "s"}\n\n`;
      return head + done.map((e) => `## ${when(e)}\n\n_${secs(e)}s recording_\n\n${escapeMd(e.text)}\n`).join("\n");
    }
    case "json":
      return JSON.stringify(entries, null, 2);
  }
}

export function exportFileName(format: ExportFormat, now: Date = new Date()): string {
  return `vocarra-${now.toISOString().replace(/[:.]/g, "-").slice(0, 19)}.${format}`;
}

/** Offers the export as a download. */
export function downloadExport(entries: HistoryEntry[], format: ExportFormat): void {
  const blob = new Blob([exportContent(entries, format)], { type: TYPES[format] });
  const url = URL.createObjectURL(blob);
  const a = document.createElement("a");
  a.href = url;
  a.download = exportFileName(format);
  document.body.appendChild(a);
  a.click();
  a.remove();
  URL.revokeObjectURL(url);
}
