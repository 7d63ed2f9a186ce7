/** The Uploaded audio files tab. */
export function FilesTab() {
  return <section aria-label="Uploaded audio files" className="min-h-0 flex-1 overflow-y-auto" />;
}
