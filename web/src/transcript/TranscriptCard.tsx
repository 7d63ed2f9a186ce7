// One stored transcript: a header with its metadata, exports and delete; when open, the player
// bar and the timed segments.
import { memo, useCallback, useEffect, useRef, useState, type KeyboardEvent } from "react";
import { ConfirmButton, Spinner } from "../components";
import { cx } from "../components/cx";
import { formatClockTime, formatDuration } from "../lib/format";
import { copyToClipboard } from "../lib/notify";
import { useFilesStore } from "../stores/filesStore";
import type { Segment, Transcript, TranscriptMeta } from "../types";
import { useAudioPlayback, type AudioPlayback } from "./audio";
import { clockTimestamp, downloadText, exportFileName, toJson, toPlainText, toSrt } from "./exports";
import { PlayButton, TimeAxis, Waveform } from "./Waveform";

type Span = { start: number; end: number } | null;

const EXPORT_BTN =
  "focus-ring rounded border border-border-default px-1.5 py-0.5 font-mono text-[10px] uppercase tracking-wide text-text-muted transition hover:border-accent-primary hover:text-accent-primary";

export function ExportButtons({ transcript }: { transcript: Transcript }) {
  const name = transcript.filename;
  return (
    <>
      <button type="button" className={EXPORT_BTN} title="Download as SRT subtitle file"
        onClick={() => downloadText(toSrt(transcript), exportFileName(name, "srt"), "text/plain")}>SRT</button>
      <button type="button" className={EXPORT_BTN} title="Download as plain timestamped text"
        onClick={() => downloadText(toPlainText(transcript), exportFileName(name, "txt"), "text/plain")}>TXT</button>
      <button type="button" className={EXPORT_BTN} title="Download as JSON (full word-level data)"
        onClick={() => downloadText(toJson(transcript), exportFileName(name, "json"), "application/json")}>JSON</button>
      <button type="button" className={EXPORT_BTN} title="Copy plain timestamped text to clipboard"
        onClick={() => void copyToClipboard(toPlainText(transcript)).catch(() => {})}>Copy</button>
    </>
  );
}

function PlayerBar({ transcript, span, audio }: { transcript: Transcript; span: Span; audio: AudioPlayback }) {
  const d = transcript.duration_ms;
  const started = audio.isPlaying || audio.currentTime > 0;
  return (
    <div className="sticky top-0 z-10 flex items-start gap-3 border-b border-border-default bg-surface-elev px-4 py-3">
      <PlayButton playing={audio.isPlaying} loading={audio.loading} onClick={audio.toggle} />
      <div className="min-w-0 flex-1">
        <Waveform
          peaks={transcript.waveform}
          tone="muted"
          progress={started ? audio.progress : undefined}
          onSeek={audio.seek}
          highlight={span && d > 0 ? { start: span.start / d, end: span.end / d } : null}
          label={`Waveform for ${transcript.filename}. Click to seek and play.`}
        />
        {d > 0 && <TimeAxis durationMs={d} />}
      </div>
    </div>
  );
}

const SegmentList = memo(function SegmentList({
  segments,
  onHover,
}: {
  segments: Segment[];
  onHover(span: Span): void;
}) {
  if (segments.length === 0) return <p className="px-4 py-3 text-sm text-text-muted">No segments captured.</p>;
  return (
    <ol className="px-2 py-1" onMouseLeave={() => onHover(null)}>
      {segments.map((seg, i) => (
        <li
          key={i}
          className={cx("flex gap-3 rounded px-2 py-1.5 text-sm hover:bg-white/[0.04]", i > 0 && "border-t border-border-default/50")}
          onMouseEnter={() => onHover({ start: seg.start_ms, end: seg.end_ms })}
        >
          <span className="shrink-0 font-mono text-xs text-text-muted">
            {clockTimestamp(seg.start_ms)}→{clockTimestamp(seg.end_ms)}
          </span>
          <span className="text-text-default">{seg.text}</span>
        </li>
      ))}
    </ol>
  );
});

export interface TranscriptCardProps {
  meta: TranscriptMeta;
  defaultOpen?: boolean;
}

export function TranscriptCard({ meta, defaultOpen = false }: TranscriptCardProps) {
  const detail = useFilesStore((s) => s.details[meta.id]);
  const [open, setOpen] = useState(defaultOpen);
  const [fetching, setFetching] = useState(false);
  const [span, setSpan] = useState<Span>(null);
  const alive = useRef(true);
  // The player belongs to the card, not to its open body: collapsing the card leaves the audio playing;
  // it stops when the card leaves the page.
  const audio = useAudioPlayback(detail?.audio_path);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const fetchThenOpen = useCallback(() => {
    setFetching(true);
    void useFilesStore
      .getState()
      .loadDetail(meta.id)
      .then(() => {
        if (!alive.current) return;
        setFetching(false);
        setOpen(true);
      });
  }, [meta.id]);

  useEffect(() => {
    if (defaultOpen && !useFilesStore.getState().details[meta.id]) fetchThenOpen();
    // Only on mount: a card that starts open fetches its content at once.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const toggle = () => {
    if (open) setOpen(false);
    else if (detail) setOpen(true);
    else if (!fetching) fetchThenOpen();
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.target !== e.currentTarget) return;
    if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      toggle();
    }
  };

  const onHover = useCallback((s: Span) => setSpan(s), []);

  return (
    <article className="overflow-hidden rounded-xl border border-border-default bg-surface-elev" aria-label={meta.filename}>
      <div className="flex items-center gap-3 px-4 py-3">
        <div
          role="button"
          tabIndex={0}
          aria-expanded={open}
          onClick={toggle}
          onKeyDown={onKey}
          className="focus-ring flex min-w-0 flex-1 cursor-pointer items-center gap-3"
        >
          <svg
            viewBox="0 0 16 16"
            aria-hidden="true"
            className={cx("size-[14px] shrink-0 text-text-muted transition-transform duration-150", open && "rotate-90")}
            fill="currentColor"
          >
            <path d="M6 3.5 10.5 8 6 12.5z" />
          </svg>
          <div className="min-w-0 flex-1">
            <p className="truncate text-sm font-medium text-text-default">{meta.filename}</p>
            <p className="flex flex-wrap items-center gap-1.5 font-mono text-[11px] text-text-muted">
              <span>{formatDuration(meta.duration_ms)}</span>
              <span aria-hidden="true">·</span>
              <span>{meta.segment_count} segments</span>
              <span aria-hidden="true">·</span>
              <span>{meta.language.toUpperCase()}</span>
              <span aria-hidden="true">·</span>
              <span>{meta.engine}</span>
              <span aria-hidden="true">·</span>
              <span>{formatClockTime(meta.created_at)}</span>
            </p>
          </div>
        </div>
        <div className="flex shrink-0 items-center gap-1.5">
          {detail && <ExportButtons transcript={detail} />}
          <ConfirmButton
            label="Delete"
            confirmLabel="Delete?"
            title="Delete this transcript"
            onConfirm={() => void useFilesStore.getState().deleteTranscript(meta.id).catch(() => {})}
          />
        </div>
      </div>
      {(open || fetching) && (
        <div className="border-t border-border-default">
          {!detail ? (
            <div className="flex justify-center py-4">
              <Spinner />
            </div>
          ) : (
            <>
              {detail.audio_path && <PlayerBar transcript={detail} span={span} audio={audio} />}
              <SegmentList segments={detail.segments} onHover={onHover} />
            </>
          )}
        </div>
      )}
    </article>
  );
}
