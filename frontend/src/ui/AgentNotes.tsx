// What the assistant asks to show the user: each note stays in the main
// window's corner until the user closes it, the newest first, so a note sent
// while the user looked elsewhere is still there when they come back.
import { useRef, useState } from "preact/hooks";
import { t } from "../i18n/i18n";
import { Ev } from "../bridge/names";
import { Notice } from "./components";
import { useEvent } from "./context";

// Older notes beyond these go when a new one comes.
const KEPT = 3;

type Note = { id: number; message: string };

export function messageOf(payload: unknown): string | null {
  if (!payload || typeof payload !== "object") return null;
  const message = (payload as { message?: unknown }).message;
  return typeof message === "string" && message.trim() !== "" ? message : null;
}

export function AgentNotes() {
  const [notes, setNotes] = useState<Note[]>([]);
  const next = useRef(1);
  useEvent<unknown>(Ev.agentNotification, (payload) => {
    const message = messageOf(payload);
    if (message === null) return;
    const id = next.current++;
    setNotes((list) => [{ id, message }, ...list].slice(0, KEPT));
  });
  if (notes.length === 0) return null;
  return (
    <div class="agent-notes" aria-live="polite" aria-label={t("agentNote.label")} data-testid="agent-notes">
      {notes.map((note) => (
        <Notice key={note.id} tone="info" testId="agent-note" onDismiss={() => setNotes((list) => list.filter((n) => n.id !== note.id))}>
          <strong class="agent-note-title">{t("agentNote.title")}</strong>
          <span class="agent-note-text">{note.message}</span>
        </Notice>
      ))}
    </div>
  );
}
