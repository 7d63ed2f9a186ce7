// Shortcut texts such as "Ctrl+Alt+Space" and how they are shown and captured.

// Modifier names as Linux desktops write them.
const MODIFIERS: Record<string, string> = {
  cmd: "Super",
  super: "Super",
  meta: "Super",
  alt: "Alt",
  option: "Alt",
  ctrl: "Ctrl",
  control: "Ctrl",
  shift: "Shift",
};

/** "Ctrl+Alt+Space" → "Ctrl+Alt+Space"; "Alt+KeyD" → "Alt+D"; "Cmd+Digit1" → "Super+1"; "" → "". */
export function hotkeyLabel(shortcut: string): string {
  if (shortcut === "") return "";
  return shortcut
    .split("+")
    .map((part) => {
      const name = MODIFIERS[part.toLowerCase()];
      if (name) return name;
      if (part.startsWith("Key")) return part.slice(3);
      if (part.startsWith("Digit")) return part.slice(5);
      return part;
    })
    .join("+");
}

/** Physical codes of the modifier keys, which alone only update the preview. */
export const MODIFIER_CODES = new Set([
  "MetaLeft",
  "MetaRight",
  "ControlLeft",
  "ControlRight",
  "AltLeft",
  "AltRight",
  "ShiftLeft",
  "ShiftRight",
]);

interface HeldModifiers {
  metaKey: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

/** Names of the held modifiers in the order Cmd, Ctrl, Alt, Shift. */
export function heldModifiers(e: HeldModifiers): string[] {
  const names: string[] = [];
  if (e.metaKey) names.push("Cmd");
  if (e.ctrlKey) names.push("Ctrl");
  if (e.altKey) names.push("Alt");
  if (e.shiftKey) names.push("Shift");
  return names;
}

export type CaptureStep =
  | { kind: "cancel" }
  | { kind: "preview"; preview: string }
  | { kind: "done"; shortcut: string };

/** What one key press does while the shortcut field is capturing. */
export function captureStep(e: HeldModifiers & { key: string; code: string }): CaptureStep {
  if (e.key === "Escape" || e.code === "Escape") return { kind: "cancel" };
  const mods = heldModifiers(e);
  if (MODIFIER_CODES.has(e.code)) {
    return { kind: "preview", preview: mods.length ? `${mods.join("+")}+…` : "…" };
  }
  return { kind: "done", shortcut: [...mods, e.code].join("+") };
}
