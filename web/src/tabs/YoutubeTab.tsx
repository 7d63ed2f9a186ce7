/** The YouTube tab. */
export function YoutubeTab() {
  return <section aria-label="YouTube" className="min-h-0 flex-1 overflow-y-auto" />;
}
