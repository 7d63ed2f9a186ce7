import { useCallback, useEffect, useMemo, useRef, useState, type FocusEvent, type KeyboardEvent as ReactKeyboardEvent, type MouseEvent } from "react";
import { errorText, logFailure } from "../bridge";
import { commands } from "../commands";
import {
  Button,
  CheckIcon,
  ChevronDownIcon,
  ConfirmButton,
  CopyIcon,
  Dialog,
  FolderIcon,
  InlineError,
  MicIcon,
  PauseIcon,
  PlayIcon,
  SearchIcon,
  cx,
} from "../components";
import { formatBytes, formatClockTime, formatDuration, wordCharSummary } from "../lib/format";
import { copyToClipboard } from "../lib/notify";
import { useDictationHistoryStore } from "../stores/dictationHistoryStore";
import type { HistoryEntry } from "../types";
import { downloadExport, formatPlaybackTime, mimeForPath, type ExportFormat } from "./historyExport";
import { deliverTranscription } from "./recorder";
import { useMounted } from "../lib/useMounted";
import { seekKeyRatio } from "../lib/seek";
import { useListWindow } from "./historyWindow";

export const SEARCH_FROM_ENTRIES = 3;
const COPY_CONFIRM_MS = 1200;
const WAVE_HEIGHT = 56;
/** Rows before they are measured, and how far beyond the visible part rows are kept rendered (px). */
const ROW_ESTIMATE_PX = 88;
const OVERSCAN_PX = 600;
/** Rows that mount this long after the list changed appear with the card animation; rows that come into
 *  view by scrolling simply are there. */
const APPEAR_WINDOW_MS = 400;
const ROW_GAP_PX = 8;

/** Entries whose text contains the trimmed, lower-cased query; all for an empty query. */
export function filterEntries(entries: HistoryEntry[], query: string): HistoryEntry[] {
  const q = query.trim().toLowerCase();
  if (!q) return entries;
  return entries.filter((e) => e.text.toLowerCase().includes(q));
}

function useRetranscribe(id: string) {
  const [pending, setPending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const alive = useMounted();
  const run = useCallback(async (): Promise<HistoryEntry | null> => {
    setPending(true);
    setError(null);
    try {
      const { entry } = await commands.retranscribeEntry(id);
      useDictationHistoryStore.getState().update(entry);
      return entry;
    } catch (err) {
      if (alive.current) setError(errorText(err));
      return null;
    } finally {
      if (alive.current) setPending(false);
    }
  }, [id]);
  return { pending, error, run };
}

function reasonFor(text: string): string {
  return text.includes("CLOUD_UNREACHABLE") ? "Groq Cloud was unreachable (VPN or network)." : text;
}

function FailedEntryNote({ entry }: { entry: HistoryEntry }) {
  const retry = useRetranscribe(entry.id);
  const reason = reasonFor(retry.error ?? entry.error ?? "");
  return (
    <div className="text-sm text-text-muted">
      <p>Not transcribed — {reason}</p>
      {entry.audio_path ? (
        <Button
          size="sm"
          className="mt-2"
          disabled={retry.pending}
          onClick={() =>
            void retry.run().then((fresh) => {
              if (fresh) void deliverTranscription(fresh);
            })
          }
        >
          {retry.pending ? "Transcribing…" : "Retry"}
        </Button>
      ) : null}
    </div>
  );
}

function WaveformSeekBar(props: { waveform: number[] | null; ratio: number; duration: number; onSeek(t: number): void }) {
  const { waveform, ratio, duration } = props;
  if (!waveform || waveform.length === 0) {
    return (
      <div className="flex h-[56px] flex-1 items-center justify-center text-xs text-text-muted">No waveform data</div>
    );
  }
  const n = waveform.length;
  const onClick = (e: MouseEvent<HTMLDivElement>) => {
    if (!(duration > 0)) return;
    const box = e.currentTarget.getBoundingClientRect();
    if (!(box.width > 0)) return;
    const r = (e.clientX - box.left) / box.width;
    props.onSeek(Math.min(duration, Math.max(0, r * duration)));
  };
  const onKeyDown = (e: ReactKeyboardEvent<HTMLDivElement>) => {
    const r = seekKeyRatio(e.key, ratio);
    if (r === null || !(duration > 0)) return;
    e.preventDefault();
    props.onSeek(r * duration);
  };
  return (
    <div
      role="slider"
      tabIndex={0}
      aria-label="Audio waveform — click to seek"
      aria-valuemin={0}
      aria-valuemax={1}
      aria-valuenow={ratio}
      onClick={onClick}
      onKeyDown={onKeyDown}
      className="h-[56px] min-w-0 flex-1 cursor-pointer"
    >
      <svg viewBox={`0 0 ${n} ${WAVE_HEIGHT}`} preserveAspectRatio="none" className="size-full" aria-hidden="true">
        {waveform.map((peak, i) => {
          const h = Math.max(1, peak * WAVE_HEIGHT * 0.95);
          const played = i / n < ratio;
          return (
            <rect
              key={i}
              x={i + 1 / (2 * n)}
              y={(WAVE_HEIGHT - h) / 2}
              width={1 - 1 / n}
              height={h}
              className={played ? "fill-accent-primary" : "fill-text-muted opacity-60"}
            />
          );
        })}
        <rect x={ratio * n} y={0} width={0.4} height={WAVE_HEIGHT} className="fill-accent-primary" />
      </svg>
    </div>
  );
}

function AudioPanel({ entry }: { entry: HistoryEntry }) {
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [src, setSrc] = useState<string | null>(null);
  const [playing, setPlaying] = useState(false);
  const [position, setPosition] = useState(0);
  const [duration, setDuration] = useState(0);
  const audio = useRef<HTMLAudioElement | null>(null);
  const retranscribe = useRetranscribe(entry.id);

  useEffect(() => {
    let alive = true;
    let url: string | null = null;
    (async () => {
      try {
        const path = await commands.getEntryAudioPath(entry.id);
        if (!alive) return;
        if (path === null) throw "Audio file not found.";
        const bytes = await commands.readAudioBytes(path);
        if (!alive) return;
        const type = mimeForPath(path);
        url = URL.createObjectURL(type ? new Blob([bytes], { type }) : new Blob([bytes]));
        setSrc(url);
      } catch (err) {
        if (alive) setError(errorText(err));
      } finally {
        if (alive) setLoading(false);
      }
    })();
    return () => {
      alive = false;
      audio.current?.pause();
      if (url) URL.revokeObjectURL(url);
    };
  }, [entry.id]);

  const toggle = () => {
    const el = audio.current;
    if (!el) return;
    if (el.paused) Promise.resolve(el.play()).catch((err) => logFailure("audio play", err));
    else el.pause();
  };
  const ratio = duration > 0 ? position / duration : 0;

  return (
    <div id={`audio-panel-${entry.id}`} className="surface mt-2 rounded-lg p-3">
      {src ? (
        <audio
          ref={audio}
          src={src}
          preload="metadata"
          className="hidden"
          onLoadedMetadata={(e) => setDuration(Number.isFinite(e.currentTarget.duration) ? e.currentTarget.duration : 0)}
          onTimeUpdate={(e) => setPosition(e.currentTarget.currentTime)}
          onPlay={() => setPlaying(true)}
          onPause={() => setPlaying(false)}
          onEnded={(e) => {
            e.currentTarget.currentTime = 0;
            setPosition(0);
            setPlaying(false);
          }}
        />
      ) : null}
      {error ? <p className="text-xs text-danger">{error}</p> : loading ? <p className="text-xs text-text-muted">Loading audio…</p> : null}
      <div className="flex items-center gap-3">
        <button
          type="button"
          aria-label={playing ? "Pause" : "Play"}
          onClick={toggle}
          disabled={!src}
          className="focus-ring inline-flex size-8 shrink-0 items-center justify-center rounded-full bg-accent-primary text-white disabled:opacity-50"
        >
          {playing ? <PauseIcon size={12} /> : <PlayIcon size={12} />}
        </button>
        <WaveformSeekBar
          waveform={entry.waveform}
          ratio={ratio}
          duration={duration}
          onSeek={(t) => {
            if (audio.current) audio.current.currentTime = t;
            setPosition(t);
          }}
        />
        <span aria-label="Playback time" className="font-mono text-xs tabular-nums">
          {formatPlaybackTime(position)} / {formatPlaybackTime(duration)}
        </span>
      </div>
      {!entry.error ? (
        <div className="mt-2">
          <ConfirmButton
            label={retranscribe.pending ? "Working…" : "Re-transcribe"}
            confirmLabel="Replace text?"
            title="Re-run the saved audio through whisper-server with the current language + prompt. Replaces the existing transcription."
            disabled={retranscribe.pending}
            onConfirm={() => void retranscribe.run()}
          />
          {retranscribe.error ? (
            <p className="mt-1 text-xs text-danger">Re-transcribe failed: {retranscribe.error}</p>
          ) : null}
        </div>
      ) : null}
    </div>
  );
}

interface HistoryItemProps {
  entry: HistoryEntry;
  copied: boolean;
  onCopy(): void;
  /** Whether the audio panel is open (kept by the list, so a row that scrolls away and back keeps it). */
  open: boolean;
  onToggleAudio(): void;
  /** Whether the card mounts as a new arrival (with the entry animation). */
  appearing: boolean;
}

function HistoryItem(props: HistoryItemProps) {
  const { entry, open } = props;
  // Decided when the card mounts: a card already shown does not pop in again when the list changes.
  const [appearing] = useState(props.appearing);
  const [showing, setShowing] = useState(false);
  const [showError, setShowError] = useState<string | null>(null);
  const alive = useMounted();
  const showFile = () => {
    setShowError(null);
    setShowing(true);
    commands
      .shareEntryAudio(entry.id)
      .catch((err) => alive.current && setShowError(errorText(err)))
      .finally(() => alive.current && setShowing(false));
  };
  const panelId = `audio-panel-${entry.id}`;
  return (
    <>
      <div className={cx("surface rounded-lg p-3 transition hover:-translate-y-px", appearing && "motion-safe:animate-pop-card")}>
        {entry.error ? <FailedEntryNote entry={entry} /> : <p className="whitespace-pre-wrap">{entry.text}</p>}
        <div className="mt-2 flex items-center justify-between gap-2 text-xs text-text-muted">
          <span>
            {entry.error ? "Not transcribed" : wordCharSummary(entry.text)} · {formatDuration(entry.duration_ms)} ·{" "}
            {formatClockTime(entry.created_at)}
          </span>
          <div className="flex items-center gap-1 opacity-80 focus-within:opacity-100 hover:opacity-100">
            {entry.audio_path ? (
              <>
                <Button
                  variant="ghost"
                  size="sm"
                  aria-label={open ? "Hide audio" : "Show audio"}
                  title={open ? "Hide audio" : "Show audio"}
                  aria-expanded={open}
                  aria-controls={panelId}
                  onClick={props.onToggleAudio}
                >
                  Audio <ChevronDownIcon size={12} className={cx("inline-block transition", open && "rotate-180")} />
                </Button>
                <Button
                  variant="icon"
                  size="sm"
                  title="Show the recording in its folder"
                  aria-label="Show recording file"
                  disabled={showing}
                  onClick={showFile}
                >
                  <FolderIcon />
                </Button>
              </>
            ) : null}
            {!entry.error ? (
              <Button variant="icon" size="sm" title="Copy" aria-label="Copy transcription" onClick={props.onCopy}>
                {props.copied ? <CheckIcon /> : <CopyIcon />}
              </Button>
            ) : null}
            <ConfirmButton
              label="✕"
              ariaLabel="Delete transcription"
              confirmLabel="Confirm?"
              title="Delete"
              onConfirm={() => void useDictationHistoryStore.getState().remove(entry.id)}
            />
          </div>
        </div>
      </div>
      {showError ? (
        <InlineError role="alert" className="mt-1">
          {showError}
        </InlineError>
      ) : null}
      {entry.audio_path && open ? <AudioPanel entry={entry} /> : null}
    </>
  );
}

// While the last pages of the history are still being read, an export would hold only part of it: the
// button waits for the whole list.
function ExportMenu({ shown, reading }: { shown: HistoryEntry[]; reading: boolean }) {
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement | null>(null);
  useEffect(() => {
    if (!open) return;
    const onDown = (e: PointerEvent | globalThis.MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) setOpen(false);
    };
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && setOpen(false);
    document.addEventListener("mousedown", onDown);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onDown);
      document.removeEventListener("keydown", onKey);
    };
  }, [open]);
  const items: [ExportFormat, string][] = [
    ["txt", "Plain text"],
    ["md", "Markdown"],
    ["json", "JSON"],
  ];
  return (
    <div ref={box} className="relative">
      <Button
        variant="ghost"
        size="sm"
        aria-haspopup="menu"
        aria-expanded={open && !reading}
        loading={reading}
        onClick={() => setOpen((o) => !o)}
      >
        Export
      </Button>
      {open && !reading ? (
        <div role="menu" className="glass animate-pop-menu absolute right-0 z-10 mt-1 flex min-w-[160px] flex-col rounded-lg p-1">
          {items.map(([fmt, label]) => (
            <button
              key={fmt}
              type="button"
              role="menuitem"
              className="flex justify-between gap-4 rounded px-3 py-1.5 text-left text-sm hover:bg-white/[0.06]"
              onClick={() => {
                downloadExport(shown, fmt);
                setOpen(false);
              }}
            >
              <span>{label}</span>
              <span className="font-mono text-xs text-text-muted">.{fmt}</span>
            </button>
          ))}
        </div>
      ) : null}
    </div>
  );
}

function ClearAllDialog({ open, count, onClose }: { open: boolean; count: number; onClose(): void }) {
  const [busy, setBusy] = useState(false);
  return (
    <Dialog
      open={open}
      onClose={onClose}
      title="Clear all transcriptions?"
      description={`This will permanently delete ${count}${count === 1 ? " entry" : " entries"}. This cannot be undone.`}
      footer={
        <div className="flex justify-end gap-2">
          <Button variant="ghost" size="md" autoFocus onClick={onClose}>
            Cancel
          </Button>
          <Button
            variant="danger"
            size="md"
            disabled={busy}
            onClick={() => {
              setBusy(true);
              void useDictationHistoryStore
                .getState()
                .clear()
                .finally(() => {
                  setBusy(false);
                  onClose();
                });
            }}
          >
            Clear all
          </Button>
        </div>
      }
    />
  );
}

function diskTooltip(u: { audio_bytes: number; audio_file_count: number; history_json_bytes: number; disk_free_bytes: number }) {
  return [
    `Audio: ${formatBytes(u.audio_bytes)} (${u.audio_file_count} file${u.audio_file_count === 1 ? "" : "s"})`,
    `Transcripts: ${formatBytes(u.history_json_bytes)}`,
    `Free on disk: ${formatBytes(u.disk_free_bytes)}`,
  ].join("\n");
}

function rowIdOf(target: EventTarget | null): string | null {
  return target instanceof Element ? (target.closest("[data-row-id]")?.getAttribute("data-row-id") ?? null) : null;
}

/** The dictation history under the Dictate tab. */
export function HistorySection() {
  const entries = useDictationHistoryStore((s) => s.entries);
  const loaded = useDictationHistoryStore((s) => s.loaded);
  // The whole history's length, also while its last pages are still being read.
  const count = useDictationHistoryStore((s) => s.entries.length + s.unread);
  const reading = useDictationHistoryStore((s) => s.unread > 0);
  const diskUsage = useDictationHistoryStore((s) => s.diskUsage);
  const [query, setQuery] = useState("");
  const [clearOpen, setClearOpen] = useState(false);
  const [copiedId, setCopiedId] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);

  const shown = useMemo(() => filterEntries(entries, query), [entries, query]);
  const keys = useMemo(() => shown.map((e) => e.id), [shown]);
  const scroller = useRef<HTMLDivElement | null>(null);
  const win = useListWindow(scroller, keys, ROW_ESTIMATE_PX, OVERSCAN_PX);
  // Open audio panels and the row holding the focus stay rendered while scrolled out of view, so that
  // playback goes on and the focus is not lost.
  const [openIds, setOpenIds] = useState<ReadonlySet<string>>(() => new Set());
  const [focusedId, setFocusedId] = useState<string | null>(null);
  const toggleAudio = (id: string) =>
    setOpenIds((prev) => {
      const next = new Set(prev);
      if (!next.delete(id)) next.add(id);
      return next;
    });
  const changedAt = useRef(performance.now());
  const lastEntries = useRef(entries);
  if (lastEntries.current !== entries) {
    lastEntries.current = entries;
    changedAt.current = performance.now();
  }
  const rendered = useMemo(() => {
    const rows: number[] = [];
    for (let i = win.first; i <= win.last; i++) rows.push(i);
    const pinned = new Set(openIds);
    if (focusedId) pinned.add(focusedId);
    for (const id of pinned) {
      const i = keys.indexOf(id);
      if (i >= 0 && (i < win.first || i > win.last)) rows.push(i);
    }
    return rows.sort((a, b) => a - b);
  }, [win.first, win.last, openIds, focusedId, keys]);
  // A new search starts at the top of its results.
  useEffect(() => {
    if (scroller.current) scroller.current.scrollTop = 0;
  }, [query]);
  // A search text of spaces shows every entry, still counted as a search ("3 of 3").
  const searching = query !== "";
  // The field stays while it holds text, so it can always be emptied again.
  const searchVisible = count >= SEARCH_FROM_ENTRIES || query !== "";

  const copy = (entry: HistoryEntry) => {
    copyToClipboard(entry.text).then(
      () => {
        setCopiedId(entry.id);
        if (timer.current) clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopiedId(null), COPY_CONFIRM_MS);
      },
      (err) => logFailure("clipboard write", err),
    );
  };

  return (
    <section aria-label="History" className="flex min-h-[300px] flex-1 flex-col gap-3">
      <div className="flex items-center justify-between gap-2">
        <h2 className="text-sm font-semibold">
          History
          {entries.length > 0 ? (
            <span className="ml-2 font-normal text-text-muted">
              {searching ? `${shown.length} of ${count}` : count}
            </span>
          ) : null}
          {diskUsage ? (
            <span className="ml-2 font-normal text-text-muted" title={diskTooltip(diskUsage)}>
              · {formatBytes(diskUsage.total_bytes)} used · {formatBytes(diskUsage.disk_free_bytes)} free
            </span>
          ) : null}
        </h2>
        {entries.length > 0 ? (
          <div className="flex items-center gap-2">
            <ExportMenu shown={shown} reading={reading} />
            <Button variant="ghost" size="sm" onClick={() => setClearOpen(true)}>
              Clear all
            </Button>
          </div>
        ) : null}
      </div>
      {searchVisible ? (
        <div className="relative">
          <SearchIcon className="pointer-events-none absolute top-1/2 left-3 -translate-y-1/2 text-text-muted" />
          <input
            type="search"
            value={query}
            onChange={(e) => setQuery(e.target.value)}
            placeholder="Search transcriptions…"
            spellCheck={false}
            autoComplete="off"
            autoCorrect="off"
            autoCapitalize="off"
            className="focus-ring h-9 w-full rounded-full border border-border-default bg-transparent pr-9 pl-8 text-sm"
          />
          {query !== "" ? (
            <button
              type="button"
              aria-label="Clear search"
              onClick={() => setQuery("")}
              className="absolute top-1/2 right-3 -translate-y-1/2 text-text-muted hover:text-text-default"
            >
              ✕
            </button>
          ) : null}
        </div>
      ) : null}
      <div ref={scroller} data-history-scroller="" className="min-h-[180px] flex-1 overflow-y-auto">
        {entries.length === 0 ? (
          // Until the first page of the history is in, the list is not known to be empty.
          loaded ? (
            <div className="motion-safe:animate-pop-empty flex flex-col items-center gap-2 py-8 text-center">
              <div className="btn-glossy flex size-[56px] items-center justify-center rounded-2xl" aria-hidden="true">
                <MicIcon size={26} />
              </div>
              <p className="font-display text-[15px]">No dictations yet</p>
              <p className="text-[13px] text-text-muted">Your transcriptions appear here, saved on this device.</p>
            </div>
          ) : null
        ) : shown.length === 0 ? (
          <p className="py-6 text-center text-sm text-text-muted">No matches for "{query}".</p>
        ) : (
          <ul
            className="relative"
            style={{ height: win.offsets[shown.length] }}
            onFocus={(e: FocusEvent<HTMLUListElement>) => setFocusedId(rowIdOf(e.target))}
            onBlur={(e: FocusEvent<HTMLUListElement>) => {
              if (!e.currentTarget.contains(e.relatedTarget as Node | null)) setFocusedId(null);
            }}
          >
            {rendered.map((i) => {
              const e = shown[i];
              return (
                <li
                  key={e.id}
                  ref={win.measure(e.id)}
                  data-row-id={e.id}
                  aria-setsize={shown.length}
                  aria-posinset={i + 1}
                  className="absolute inset-x-0 list-none"
                  style={{ top: win.offsets[i], paddingBottom: ROW_GAP_PX }}
                >
                  <HistoryItem
                    entry={e}
                    copied={copiedId === e.id}
                    onCopy={() => copy(e)}
                    open={openIds.has(e.id)}
                    onToggleAudio={() => toggleAudio(e.id)}
                    appearing={performance.now() - changedAt.current < APPEAR_WINDOW_MS}
                  />
                </li>
              );
            })}
          </ul>
        )}
      </div>
      <ClearAllDialog open={clearOpen} count={count} onClose={() => setClearOpen(false)} />
    </section>
  );
}
