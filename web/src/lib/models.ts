// Friendly names and sizes of installed Whisper model files.

const QUANT = "(?:-q\\d+_?[a-z]*)?";
const EN = "(?:\\.en)?";

const PATTERNS: ReadonlyArray<[RegExp, string]> = [
  [new RegExp(`ggml-large-v3-turbo${QUANT}\\.bin$`, "i"), "Large v3 Turbo"],
  [new RegExp(`ggml-large-v3${QUANT}\\.bin$`, "i"), "Large v3"],
  [new RegExp(`ggml-large-v2${QUANT}\\.bin$`, "i"), "Large v2"],
  [new RegExp(`ggml-large${QUANT}\\.bin$`, "i"), "Large"],
  [new RegExp(`ggml-medium${EN}${QUANT}\\.bin$`, "i"), "Medium"],
  [new RegExp(`ggml-small${EN}${QUANT}\\.bin$`, "i"), "Small"],
  [new RegExp(`ggml-base${EN}${QUANT}\\.bin$`, "i"), "Base"],
  [new RegExp(`ggml-tiny${EN}${QUANT}\\.bin$`, "i"), "Tiny"],
];

export function modelDisplayName(filename: string): string {
  for (const [pattern, label] of PATTERNS) if (pattern.test(filename)) return label;
  return filename;
}

/** KB below 1 MiB and MB below 1 GiB (whole numbers), otherwise GB with one decimal. */
export function formatModelSize(bytes: number): string {
  if (bytes < 1024 * 1024) return `${Math.round(bytes / 1024)} KB`;
  if (bytes < 1024 * 1024 * 1024) return `${Math.round(bytes / (1024 * 1024))} MB`;
  return `${(bytes / (1024 * 1024 * 1024)).toFixed(1)} GB`;
}
