// Download formats of a transcript (SubRip, timestamped text, JSON) and the download itself.
import type { Transcript } from "../types";

const pad = (n: number, w = 2) => String(n).padStart(w, "0");

/** HH:MM:SS,mmm; negative times count as 0, hours keep more digits when they need them. */
export function srtTimestamp(ms: number): string {
  const t = Math.max(0, Math.round(ms));
  const h = Math.floor(t / 3_600_000);
  const m = Math.floor((t % 3_600_000) / 60_000);
  const s = Math.floor((t % 60_000) / 1000);
  return `${pad(h)}:${pad(m)}:${pad(s)},${pad(t % 1000, 3)}`;
}

/** M:SS below an hour, H:MM:SS from an hour on; rounded to whole seconds. */
export function clockTimestamp(ms: number): string {
  const total = Math.max(0, Math.round(ms / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return h > 0 ? `${h}:${pad(m)}:${pad(s)}` : `${m}:${pad(s)}`;
}

export function toSrt(t: Transcript): string {
  const blocks = t.segments.map(
    (seg, i) => `${i + 1}\n${srtTimestamp(seg.start_ms)} --> ${srtTimestamp(seg.end_ms)}\n${seg.text}\n`,
  );
  return `${blocks.join("\n")}\n`;
}

export function toPlainText(t: Transcript): string {
  const lines = [`# ${t.filename}`, `Language: ${t.language} · Engine: ${t.engine}`, ""];
  for (const seg of t.segments) lines.push(`[${clockTimestamp(seg.start_ms)}] ${seg.text}`);
  return `${lines.join("\n")}\n`;
}

export function toJson(t: Transcript): string {
  return JSON.stringify(t, null, 2);
}

/** The source name without its last extension, outside characters folded to "_", plus ext. */
export function exportFileName(name: string, ext: string): string {
  const stem = name.replace(/\.[^./]+$/, "").replace(/[^A-Za-z0-9_.\- ]+/g, "_");
  return `${stem}.${ext}`;
}

export const BLOB_RELEASE_MS = 1000;

/** Saves the text through the web view's download handling (a blob: link with a file name). */
export function downloadText(text: string, fileName: string, type: string): void {
  const url = URL.createObjectURL(new Blob([text], { type: `${type};charset=utf-8` }));
  const a = document.createElement("a");
  a.href = url;
  a.download = fileName;
  a.style.display = "none";
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), BLOB_RELEASE_MS);
}
