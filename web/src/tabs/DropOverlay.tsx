// Shown over the window while files are dragged onto the Uploaded audio files tab, and on every
// tab while a file transcription runs. It lets every click through.
import { Spinner } from "../components";
import { processingName, useFilesStore } from "../stores/filesStore";
import { useUiStore } from "../stores/uiStore";

export function DropOverlay() {
  const hoveringFiles = useFilesStore((s) => s.hovering);
  const onFilesTab = useUiStore((s) => s.activeTab) === "files";
  const hovering = hoveringFiles && onFilesTab;
  const processing = useFilesStore(processingName);
  if (!hovering && processing === null) return null;
  if (processing !== null) {
    // Processing wins over hovering. While a file is transcribed the frame stays around the window and the message sits in a solid pill
    // at its bottom edge (the page leaves room for it), so the rows under it stay readable.
    return (
      <div
        data-testid="drop-overlay"
        className="animate-fade-in pointer-events-none fixed inset-[16px] z-40 flex flex-col items-center justify-end rounded-[20px] border-2 border-dashed border-accent-primary p-2 text-center"
      >
        <div
          data-testid="processing-note"
          className="flex max-w-full items-center gap-3 rounded-full border border-border-strong bg-surface-elev px-4 py-2 shadow-md"
        >
          <Spinner label={`Transcribing ${processing}…`} />
          <p className="min-w-0 truncate text-sm font-medium text-text-default">Transcribing {processing}…</p>
          <p className="hidden shrink-0 text-xs text-text-muted sm:block">This can take a while for long audio.</p>
        </div>
      </div>
    );
  }
  return (
    <div
      data-testid="drop-overlay"
      className="animate-fade-in pointer-events-none fixed inset-[16px] z-40 flex flex-col items-center justify-center gap-3 rounded-[20px] border-2 border-dashed border-accent-primary bg-violet/10 text-center"
    >
      <>
          <svg viewBox="0 0 24 24" aria-hidden="true" className="size-[36px] text-accent-primary" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round" strokeLinejoin="round">
            <path d="M12 16V4M6 10l6-6 6 6M4 20h16" />
          </svg>
          <p className="text-base font-medium text-text-default">Drop audio or video to transcribe</p>
          <p className="font-mono text-xs text-text-muted">.wav .mp3 .m4a .mp4 .mov .webm .flac …</p>
      </>
    </div>
  );
}
