/** The Dictate tab: record control, banners, latest result and the history. */
export function DictateTab() {
  return <section aria-label="Dictate" className="min-h-0 flex-1 overflow-y-auto" />;
}
