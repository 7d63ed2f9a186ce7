// "Run test": writes the clipboard and tries both notification roads, one line per step.
import { errorText } from "../bridge";
import { commands } from "../commands";
import { copyToClipboard, notificationAllowed, notifyThroughPlugin } from "../lib/notify";

export async function runDiagnostics(now: () => Date = () => new Date()): Promise<string> {
  const lines: string[] = [];

  try {
    await copyToClipboard(`Vocarra test — ${now().toISOString()}`);
    lines.push("Clipboard: ✓ written");
  } catch (err) {
    lines.push(`Clipboard: ✗ ${errorText(err)}`);
  }

  try {
    lines.push((await notificationAllowed()) ? "Plugin permission: granted" : "Plugin permission: NOT granted");
  } catch (err) {
    lines.push(`Plugin permission: error ${errorText(err)}`);
  }

  const shown = await notifyThroughPlugin(
    "Vocarra (plugin)",
    "If you see THIS, plugin-notification works. (Should appear as 'Vocarra'.)",
  );
  lines.push(
    shown
      ? "Plugin notify: call returned ok — watch for a Vocarra banner"
      : "Plugin notify: skipped (no permission) or failed",
  );

  try {
    await commands.nativeNotify("Vocarra (osascript)", "If you see THIS, osascript works. (Will appear as 'Script Editor'.)");
    lines.push("Osascript notify: call returned ok — watch for a Script Editor banner");
  } catch {
    lines.push("Osascript notify: failed");
  }

  return lines.join("\n");
}
