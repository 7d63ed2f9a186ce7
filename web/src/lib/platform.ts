// Which edition of the page is running. The desktop window is neither a phone nor a Mac.

export function isPhoneAgent(userAgent: string, maxTouchPoints: number): boolean {
  if (/Android/.test(userAgent) || /iPhone|iPad|iPod/.test(userAgent)) return true;
  return /Macintosh/.test(userAgent) && maxTouchPoints > 1;
}

export function platformKindOf(userAgent: string, maxTouchPoints: number): "phone" | "mac" | "windows" {
  if (isPhoneAgent(userAgent, maxTouchPoints)) return "phone";
  return userAgent.includes("Mac") ? "mac" : "windows";
}

const agent = typeof navigator === "undefined" ? "" : navigator.userAgent;
const touch = typeof navigator === "undefined" ? 0 : navigator.maxTouchPoints ?? 0;

export const isPhone = isPhoneAgent(agent, touch);
export const platformKind = platformKindOf(agent, touch);
