import { commands } from "../commands";
import { ConfirmButton, InlineError, Select, cx } from "../components";
import type { Settings } from "../types";
import { FIELD, Help, SELECT_FIELD, SectionLabel } from "./fields";

export const GROQ_KEYS_URL = "https://console.groq.com/keys";
const GROQ_KEY_PREFIX = "gsk_";

export interface CloudSectionProps {
  draft: Settings;
  hasStoredKey: boolean;
  update(patch: Partial<Settings>): void;
}

export function CloudSection({ draft, hasStoredKey, update }: CloudSectionProps) {
  const groq = draft.cloud_provider === "groq";
  // The empty text marks the stored key for deletion; null keeps it.
  const markedForDeletion = draft.cloud_api_key === "";
  const keyField = draft.cloud_api_key ?? "";
  const keptKey = hasStoredKey && !markedForDeletion;
  const missingKey = groq && (markedForDeletion || (!hasStoredKey && keyField === ""));

  return (
    <div className="flex flex-col gap-3">
      <div>
        <SectionLabel htmlFor="cloud-provider">Cloud transcription</SectionLabel>
        <Select
          id="cloud-provider"
          wrapperClassName="w-full"
          className={SELECT_FIELD}
          value={groq ? "groq" : "none"}
          onChange={(e) => update({ cloud_provider: e.target.value })}
        >
          <option value="none">Local only — process on this computer</option>
          <option value="groq">Groq Cloud — ~30× faster, requires API key</option>
        </Select>
        <Help>
          {groq
            ? "Audio leaves this computer for inference. Groq does not store recordings, but the local-only option is the strict-privacy choice."
            : "Default. Recordings never leave this computer. Uses the local whisper-server."}
        </Help>
        {groq && (
          <span className="mt-2 inline-flex items-center gap-2 rounded-full border border-border-default px-2.5 py-1 text-[11px] text-text-muted">
            <span aria-hidden="true" className="size-1.5 rounded-full bg-accent-primary" />
            Model: whisper-large-v3-turbo · free plan: 2 h of audio an hour
          </span>
        )}
      </div>

      {groq && (
        <div>
          <SectionLabel htmlFor="cloud-api-key">Groq API key</SectionLabel>
          <input
            id="cloud-api-key"
            type="password"
            autoComplete="off"
            spellCheck={false}
            className={cx(FIELD, "font-mono")}
            value={keyField}
            placeholder={keptKey ? "Saved in your keychain · type a new key to replace it" : `${GROQ_KEY_PREFIX}…`}
            onChange={(e) => {
              const text = e.target.value;
              update({ cloud_api_key: text.trim() === "" ? null : text });
            }}
          />
          <Help>
            Get a key at{" "}
            <a
              href={GROQ_KEYS_URL}
              className="text-accent-primary underline-offset-2 hover:underline"
              onClick={(e) => {
                e.preventDefault();
                commands.openGroqKeysPage().catch(() => {});
              }}
            >
              console.groq.com/keys
            </a>
            . Kept in your system keychain, never in a file. Takes effect on Save, no restart needed.
          </Help>
          {keptKey && (
            <div className="mt-2">
              <ConfirmButton
                label="Remove saved key"
                confirmLabel="Remove key?"
                title="Delete the Groq key from your Keychain when you save"
                onConfirm={() => update({ cloud_api_key: "" })}
              />
            </div>
          )}
          {markedForDeletion && <Help>The saved key is removed from your keychain when you save.</Help>}
        </div>
      )}

      {missingKey && (
        <InlineError>Add a key to enable cloud transcription. Without one, recordings fall back to the local server.</InlineError>
      )}
    </div>
  );
}
