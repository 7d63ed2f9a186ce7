// Markers the native side puts into error texts. Everything else is shown as it is.

export const SIGN_IN_CANCELLED = "SIGN_IN_CANCELLED";

export const isSignInCancelled = (text: string) => text === SIGN_IN_CANCELLED;
export const isMicSilent = (text: string) => text.includes("MIC_SILENT");
export const isMicOpenFailed = (text: string) => text.includes("MIC_OPEN_FAILED");
export const isMicBusy = (text: string) => text.includes("MIC_BUSY");
export const isNotRecording = (text: string) => text.includes("not recording");
export const isCloudUnreachable = (text: string) => text.includes("CLOUD_UNREACHABLE");
export const isTooLongForGroq = (text: string) => text.startsWith("Too long for Groq");
export const isDownloaderFailed = (text: string) => text.includes("DOWNLOADER_FAILED");
