/** Shown over the window while files are dragged onto it (Uploaded audio files tab). */
export function DropOverlay() {
  return null;
}
