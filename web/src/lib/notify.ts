// Clipboard and notifications, through the shell's plug-ins, with the native fallback.
import { clipboardWriteText, logFailure, notificationPlugin } from "../bridge";
import { commands } from "../commands";

/** Writes the text to the clipboard; a failure rejects to the caller. */
export function copyToClipboard(text: string): Promise<void> {
  return clipboardWriteText(text);
}

/** The plug-in's permission state decides unless it is still "default"; then its own query. */
export async function notificationAllowed(): Promise<boolean> {
  const state = await notificationPlugin.permissionState();
  if (state !== "default") return state === "granted";
  return notificationPlugin.isPermissionGranted();
}

/** Shows a notification through the plug-in alone; false when not permitted or it failed. */
export async function notifyThroughPlugin(title: string, body: string, id?: number): Promise<boolean> {
  try {
    if (!(await notificationAllowed())) return false;
    await notificationPlugin.show(title, id === undefined ? { body } : { id, body });
    return true;
  } catch {
    return false;
  }
}

/** Through the plug-in when it may show notifications, otherwise "native_notify". */
export async function notifyUser(title: string, body: string, id?: number): Promise<void> {
  if (await notifyThroughPlugin(title, body, id)) return;
  try {
    await commands.nativeNotify(title, body);
  } catch (err) {
    logFailure("native_notify", err);
  }
}
