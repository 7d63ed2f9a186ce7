/** Where a key moves a seek slider (a ratio 0..1), or null for a key it does not use: the arrows step by
 *  5 %, Page Up/Down by 10 %, Home and End go to either end. */
export function seekKeyRatio(key: string, ratio: number): number | null {
  if (key === "Home") return 0;
  if (key === "End") return 1;
  const step =
    key === "ArrowRight" || key === "ArrowUp" ? 0.05
    : key === "ArrowLeft" || key === "ArrowDown" ? -0.05
    : key === "PageUp" ? 0.1
    : key === "PageDown" ? -0.1
    : null;
  if (step === null) return null;
  return Math.min(1, Math.max(0, (Number.isFinite(ratio) ? ratio : 0) + step));
}
