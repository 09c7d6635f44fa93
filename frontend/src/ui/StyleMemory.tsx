// The user's style memory (memory/style.md): the personal preference the
// corrector reads. The Dictionary and the Memory pages both edit this one
// file; each shows what the other saved.
import { useEffect, useState } from "preact/hooks";
import { errorText } from "../bridge/client";
import { Cmd, Ev } from "../bridge/names";
import { t } from "../i18n/i18n";
import type { MemoryFile } from "../logic/memory";
import { Notice, TextField } from "./components";
import { useEvent, useServices } from "./context";

export function StyleMemoryField(props: { label: string; help?: string; testId: string; onSaved: () => void }) {
  const { client } = useServices();
  const [style, setStyle] = useState<MemoryFile | null>(null);
  const [error, setError] = useState<string | null>(null);
  const load = () =>
    client.invoke<MemoryFile>(Cmd.getCoreMemory, { memoryType: "style" }).then(
      (file) => {
        setStyle(file);
        setError(null);
      },
      (e) => setError(errorText(e)),
    );
  useEffect(() => void load(), [client]);
  useEvent(Ev.memoryChanged, () => void load());

  return (
    <>
      {error && <Notice tone="error">{t("memory.loadFailed", error)}</Notice>}
      <TextField
        label={props.label}
        help={props.help}
        value={style?.content ?? ""}
        multiline
        rows={4}
        testId={props.testId}
        onCommit={async (content) => {
          try {
            setStyle(await client.invoke<MemoryFile>(Cmd.saveCoreMemoryContent, { memoryType: "style", content }));
            props.onSaved();
            return null;
          } catch (e) {
            return errorText(e);
          }
        }}
      />
    </>
  );
}
