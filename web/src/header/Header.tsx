import { BrandMark } from "../components";
import { filesBadgeCount, useFilesStore } from "../stores/filesStore";
import { useUiStore, type Tab } from "../stores/uiStore";
import { useYoutubeStore, youtubeBadgeCount } from "../stores/youtubeStore";
import { EnginePill } from "./EnginePill";
import { SettingsButton } from "./SettingsButton";
import { SetupButton } from "./SetupButton";
import { TabBar } from "./TabBar";

export function Header({ setupReady }: { setupReady: boolean | null }) {
  const activeTab = useUiStore((s) => s.activeTab);
  const setActiveTab = useUiStore((s) => s.setActiveTab);
  const filesBadge = useFilesStore(filesBadgeCount);
  const youtubeBadge = useYoutubeStore(youtubeBadgeCount);

  const tabs = [
    { value: "dictate" as Tab, label: "Dictate" },
    { value: "files" as Tab, label: "Uploaded audio files", badge: filesBadge },
    { value: "youtube" as Tab, label: "YouTube", badge: youtubeBadge },
  ];

  return (
    <header className="flex flex-wrap items-center justify-between gap-[16px]">
      <div className="flex flex-wrap items-center gap-[16px]">
        <div className="flex items-center gap-2.5">
          <BrandMark size={32} glow />
          <h1 className="font-display text-xl font-bold tracking-tight">
            Voc<span className="text-gradient">arra</span>
          </h1>
        </div>
        <TabBar tabs={tabs} value={activeTab} onChange={setActiveTab} ariaLabel="Main sections" />
      </div>
      <div className="flex items-center gap-[8px]">
        <SetupButton ready={setupReady} />
        <EnginePill />
        <SettingsButton />
      </div>
    </header>
  );
}
