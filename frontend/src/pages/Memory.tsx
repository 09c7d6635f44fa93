// Memory and skills: the changes a model asked for, waiting for the user's
// yes; the style core memory, knowledge notes with their attachments, and the
// skills the assistant may use.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { errorText } from "../bridge/client";
import { Cmd, Ev } from "../bridge/names";
import { currentLocale, t } from "../i18n/i18n";
import {
  type HeldChange,
  type KnowledgeAsset,
  type MemoryFile,
  type NoteSummary,
  REVISION_CONFLICT,
  type SkillEntry,
  appendLink,
  heldHeading,
  isBuiltInKnowledge,
  removedLines,
  managedReferences,
  referenceName,
  uploadAttachment,
} from "../logic/memory";
import { Button, Card, ConfirmDialog, Flash, Notice, Page, Progress, Switch, useFlash, Visible, VisibleMessage } from "../ui/components";
import { bool, str } from "../config/store";
import { useConfig, useEvent, useLoadedList, useServices } from "../ui/context";
import { visibleParts, visiblePlain } from "../logic/visibleText";
import { StyleMemoryField } from "../ui/StyleMemory";

type Flash = (tone: "ok" | "error" | "info" | "warn", text: string) => void;

export function Memory() {
  const [flash, showFlash] = useFlash();
  return (
    <Page title={t("nav.memory")} intro={t("memory.intro")}>
      <Flash flash={flash} testId="memory-flash" />
      <HeldChanges showFlash={showFlash} />
      <CoreMemory showFlash={showFlash} />
      <Notes showFlash={showFlash} />
      <Skills showFlash={showFlash} />
    </Page>
  );
}

// A held text whole: its lines and tabs as they are, anything else that
// would act rather than show (CR, ESC, U+202E ...) escaped, so that the text
// the user accepts is the text they read.
function HeldText(props: { text: string; testId: string; onScroll?: () => void }) {
  return (
    <pre class="held-text" data-box data-testid={props.testId} onScroll={props.onScroll}>
      {visibleParts(props.text).map((part, i) =>
        !part.escaped ? part.text : part.text === "\\n" ? null : part.text === "\\t" ? "\t" : <span class="escaped" key={i}>{part.text}</span>,
      )}
    </pre>
  );
}

// What a model wrote into the memory (the chat, the voice assistant) takes
// no effect until the user has seen it here and accepted it.
function HeldChanges(props: { showFlash: Flash }) {
  const { client } = useServices();
  const { items, error, reload } = useLoadedList<HeldChange>(Cmd.listHeldMemoryChanges, Ev.memoryChanged);
  const [busy, setBusy] = useState<string | null>(null);
  if (!error && (!items || items.length === 0)) return null;

  const answer = async (change: HeldChange, accept: boolean) => {
    setBusy(change.id);
    try {
      if (accept) {
        await client.invoke(Cmd.acceptHeldMemoryChange, { id: change.id, expectedRevision: change.currentRevision });
      } else {
        await client.invoke(Cmd.refuseHeldMemoryChange, { id: change.id });
      }
      props.showFlash("ok", t(accept ? "memory.heldAccepted" : "memory.heldRefused"));
    } catch (err) {
      // The file changed after it was shown: the list reloads with it as it is now.
      if (errorText(err) === REVISION_CONFLICT) props.showFlash("error", t("common.actionFailed", t("memory.heldChangedSince")));
      else props.showFlash("error", t("common.actionFailed", errorText(err)));
    } finally {
      setBusy(null);
      await reload();
    }
  };
  const when = (at: string) => {
    const date = new Date(at);
    return Number.isNaN(date.getTime()) ? "" : date.toLocaleString(currentLocale() === "zh" ? "zh-CN" : "en", { dateStyle: "medium", timeStyle: "short" });
  };
  const by = (who: string) =>
    t(who === "chat" ? "memory.heldBy.chat" : who === "voice_assistant" ? "memory.heldBy.voice_assistant" : who === "learning" ? "memory.heldBy.learning" : "memory.heldBy.other");

  return (
    <Card title={t("memory.held")} description={t("memory.heldHelp")} testId="held-changes">
      {error && <Notice tone="error">{t("memory.loadFailed", error)}</Notice>}
      {(items ?? []).map((change) => (
        <HeldItem key={change.id} change={change} busy={busy} when={when(change.heldAt)} by={by(change.by)} answer={answer} />
      ))}
    </Card>
  );
}

// One held change. What it would hold and what it would take away are shown
// open; Accept waits, as the chat's question does, until every open box has
// been read to its end: nothing is accepted unseen.
function HeldItem(props: { change: HeldChange; busy: string | null; when: string; by: string; answer: (change: HeldChange, accept: boolean) => void }) {
  const { change } = props;
  const item = useRef<HTMLDivElement>(null);
  const [unseen, setUnseen] = useState(0);
  // The hint keeps its line once shown, so the buttons stay put when it goes.
  const [hinted, setHinted] = useState(false);
  const heading = heldHeading(change);
  const removed = change.action === "write" ? removedLines(change.current, change.text) : [];
  const measure = () => {
    let left = 0;
    item.current?.querySelectorAll<HTMLElement>("[data-box]").forEach((box) => {
      if (box.closest("details:not([open])") || box.dataset.seen === "1") return;
      if (box.scrollTop + box.clientHeight >= box.scrollHeight - 2) box.dataset.seen = "1";
      else left += 1;
    });
    setUnseen(left);
    if (left > 0) setHinted(true);
  };
  useLayoutEffect(measure, [change.id, change.text, change.current]);
  return (
    <div class="held-change" ref={item} data-testid={`held-${change.kind}-${change.name}`}>
      <p class="held-heading">
        <strong data-testid="held-heading"><VisibleMessage template={t(heading.key)} values={[heading.name]} /></strong>
        <span class="muted small"> · {props.by}{props.when && ` · ${props.when}`}</span>
      </p>
      {change.action === "write" && (
        <div>
          <span class="label">{t("memory.heldProposed")}</span>
          <HeldText text={change.text} testId="held-text" onScroll={measure} />
        </div>
      )}
      {removed.length > 0 && (
        <div>
          <span class="label" data-testid="held-removes-label">{removed.length === 1 ? t("memory.heldRemovesOne") : t("memory.heldRemoves", removed.length)}</span>
          <HeldText text={removed.join("\n")} testId="held-removes" onScroll={measure} />
        </div>
      )}
      {hinted && <p class="small" data-testid="held-scroll" style={{ visibility: unseen > 0 ? "visible" : "hidden" }}>{t("memory.heldScroll")}</p>}
      {/* Above what it holds now: opening that moves neither button. */}
      <div class="toolbar">
        <Button variant="primary" disabled={props.busy !== null || unseen > 0} onClick={() => props.answer(change, true)} data-testid="held-accept">{t("memory.heldAccept")}</Button>
        <Button disabled={props.busy !== null} onClick={() => props.answer(change, false)} data-testid="held-refuse">{t("memory.heldRefuse")}</Button>
      </div>
      {change.current !== null && (
        <details open={change.action === "delete"} onToggle={measure}>
          <summary>{t("memory.heldCurrent")}</summary>
          <HeldText text={change.current} testId="held-current" onScroll={measure} />
        </details>
      )}
    </div>
  );
}

function CoreMemory(props: { showFlash: Flash }) {
  return (
    <Card title={t("memory.core")} description={t("memory.coreHelp")} testId="core-memory">
      <StyleMemoryField label={t("memory.style")} help={t("memory.styleHelp")} testId="memory-style" onSaved={() => props.showFlash("ok", t("common.saved"))} />
      <p class="muted small">
        {t("memory.dictionaryLink")} <a href="#/dictionary" data-testid="memory-dictionary-link">{t("memory.openDictionary")}</a>
      </p>
    </Card>
  );
}

interface Upload {
  id: number;
  name: string;
  sent: number;
  total: number;
}

let nextUploadId = 0;

function Notes(props: { showFlash: Flash }) {
  const { client } = useServices();
  const [notes, setNotes] = useState<NoteSummary[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [title, setTitle] = useState("");
  const [open, setOpen] = useState<MemoryFile | null>(null);

  const load = () =>
    client.invoke<NoteSummary[]>(Cmd.listNotes).then(
      (list) => {
        setNotes(list.filter((n) => n.type === "note"));
        setError(null);
      },
      (e) => {
        setNotes([]);
        setError(errorText(e));
      },
    );
  useEffect(() => void load(), [client]);
  useEvent(Ev.memoryChanged, () => void load());

  const openNote = async (id: string) => {
    try {
      setOpen(await client.invoke<MemoryFile>(Cmd.getNote, { id }));
    } catch (e) {
      props.showFlash("error", t("memory.loadFailed", errorText(e)));
    }
  };

  const create = async (e: Event) => {
    e.preventDefault();
    if (!title.trim()) return;
    try {
      const note = await client.invoke<MemoryFile>(Cmd.createNote, { title: title.trim() });
      setTitle("");
      setOpen(note);
      await load();
    } catch (err) {
      props.showFlash("error", t("common.actionFailed", errorText(err)));
    }
  };

  return (
    <Card title={t("memory.notes")} description={t("memory.notesHelp")} testId="notes">
      {error && <Notice tone="error">{t("memory.loadFailed", error)}</Notice>}
      <form class="dict-form" onSubmit={create}>
        <div class="field">
          <label for="note-new-title">{t("memory.newTitle")}</label>
          <input id="note-new-title" value={title} onInput={(e) => setTitle(e.currentTarget.value)} data-testid="note-new-title" />
        </div>
        <Button type="submit" variant="primary" data-testid="note-create">{t("memory.create")}</Button>
      </form>
      {notes === null ? (
        <p class="muted">{t("common.loading")}</p>
      ) : notes.length === 0 ? (
        <p class="muted">{t("memory.noNotes")}</p>
      ) : (
        <ul class="note-list" data-testid="note-list">
          {notes.map((n) => (
            <li key={n.id}>
              <button type="button" class={`note-item ${open?.meta.id === n.id ? "selected" : ""}`} aria-pressed={open?.meta.id === n.id} onClick={() => void openNote(n.id)} data-testid={`note-${n.id}`}>
                <span class="note-title" data-testid="note-item-title">
                  <Visible text={n.title} />
                  {n.always_load_role && <span class="badge">{t("memory.builtIn")}</span>}
                </span>
                <span class="muted small"><Visible text={n.description ?? n.body_preview} /></span>
              </button>
            </li>
          ))}
        </ul>
      )}
      {open && (
        <NoteEditor
          key={`${open.meta.id}:${open.revision}`}
          note={open}
          onSaved={(note) => {
            setOpen(note);
            void load();
          }}
          onSavedInPlace={() => void load()}
          onReload={() => void openNote(open.meta.id)}
          onClosed={() => setOpen(null)}
          showFlash={props.showFlash}
        />
      )}
    </Card>
  );
}

interface NoteDraft {
  title: string;
  description: string;
  content: string;
}

const sameDraft = (a: NoteDraft, b: NoteDraft) => a.title === b.title && a.description === b.description && a.content === b.content;

function NoteEditor(props: {
  note: MemoryFile;
  onSaved: (note: MemoryFile) => void;
  onSavedInPlace: () => void;
  onReload: () => void;
  onClosed: () => void;
  showFlash: Flash;
}) {
  const { client } = useServices();
  const { note } = props;
  const [title, setTitle] = useState(note.meta.title);
  const [description, setDescription] = useState(note.meta.description ?? "");
  const [content, setContent] = useState(note.content);
  const [uploads, setUploads] = useState<Upload[]>([]);
  const [missing, setMissing] = useState<string[]>([]);
  const [confirming, setConfirming] = useState(false);
  const [conflict, setConflict] = useState(false);
  const builtIn = isBuiltInKnowledge(note.meta.title);
  const references = managedReferences(content);

  useEffect(() => {
    let live = true;
    Promise.all(
      managedReferences(note.content).map((ref) =>
        client.invoke<boolean>(Cmd.knowledgeAssetExists, { assetPath: ref }).then(
          (exists) => (exists ? null : ref),
          () => ref,
        ),
      ),
    ).then((gone) => live && setMissing(gone.filter((r): r is string => r !== null)));
    return () => {
      live = false;
    };
  }, [client, note]);

  // What the user typed is saved when they leave the note (another note,
  // Close, another page, the window hidden), as the style box saves when it
  // loses the focus: leaving never drops it. The latest text lives in a ref
  // because the unmount's cleanup sees only the first render's values.
  const draft = useRef<NoteDraft>({ title, description, content });
  draft.current = { title, description, content };
  const stored = useRef<NoteDraft>({ title: note.meta.title, description: note.meta.description ?? "", content: note.content });
  const revision = useRef(note.revision);
  // Deleted, or reloaded after a conflict: nothing left to save into.
  const finished = useRef(false);
  // One save at a time, so a second one carries the revision the first made.
  const saving = useRef<Promise<unknown>>(Promise.resolve());

  const persist = (how: "button" | "leaving" | "hidden") => {
    const run = saving.current.then(async () => {
      const text = draft.current;
      if (finished.current || (how !== "button" && sameDraft(text, stored.current))) return;
      try {
        const saved = await client.invoke<MemoryFile>(Cmd.saveKnowledgeNoteSnapshot, {
          id: note.meta.id,
          title: text.title,
          content: text.content,
          description: text.description.trim() ? text.description : null,
          expectedRevision: revision.current,
        });
        stored.current = text;
        revision.current = saved.revision;
        if (how === "button") {
          props.showFlash("ok", t("common.saved"));
          props.onSaved(saved);
        } else {
          props.showFlash("ok", t("memory.savedOnLeave", text.title || note.meta.title));
          props.onSavedInPlace();
        }
      } catch (err) {
        if (errorText(err) === REVISION_CONFLICT) {
          // Only the Save button reloads: leaving keeps the typed text where it still shows.
          if (how !== "button") {
            props.showFlash("error", t("common.saveFailed", t("memory.conflictOnLeave")));
            return;
          }
          finished.current = true;
          setConflict(true);
          props.onReload();
        } else {
          props.showFlash("error", t("common.saveFailed", errorText(err)));
        }
      }
    });
    saving.current = run;
    return run;
  };
  const leave = useRef(persist);
  leave.current = persist;
  useEffect(() => {
    const hidden = () => {
      if (document.visibilityState === "hidden") void leave.current("hidden");
    };
    document.addEventListener("visibilitychange", hidden);
    return () => {
      document.removeEventListener("visibilitychange", hidden);
      void leave.current("leaving");
    };
  }, []);

  const save = async (e: Event) => {
    e.preventDefault();
    await persist("button");
  };

  const attach = async (files: FileList | null) => {
    for (const file of Array.from(files ?? [])) {
      const id = nextUploadId++;
      setUploads((list) => [...list, { id, name: file.name, sent: 0, total: file.size }]);
      try {
        const asset: KnowledgeAsset = await uploadAttachment(client, file, "drop", (sent, total) =>
          setUploads((list) => list.map((u) => (u.id === id ? { ...u, sent, total } : u))),
        );
        setContent((text) => appendLink(text, asset.markdown));
      } catch (err) {
        props.showFlash("error", t("memory.uploadFailed", file.name, errorText(err)));
      } finally {
        setUploads((list) => list.filter((u) => u.id !== id));
      }
    }
  };

  const remove = async () => {
    setConfirming(false);
    try {
      await client.invoke(Cmd.deleteNote, { id: note.meta.id });
      finished.current = true;
      props.onClosed();
    } catch (err) {
      props.showFlash("error", t("common.actionFailed", errorText(err)));
    }
  };

  return (
    <form class="note-editor stack" onSubmit={save} data-testid="note-editor">
      {conflict && <Notice tone="warn" testId="note-conflict">{t("memory.conflict")}</Notice>}
      <div class="field">
        <label for="note-title">{t("memory.title")}</label>
        <input id="note-title" value={title} disabled={builtIn} onInput={(e) => setTitle(e.currentTarget.value)} data-testid="note-title" />
      </div>
      <div class="field">
        <label for="note-description">{t("memory.description")}</label>
        <input id="note-description" value={description} placeholder={t("memory.descriptionHelp")} onInput={(e) => setDescription(e.currentTarget.value)} data-testid="note-description" />
      </div>
      <div class="field">
        <label for="note-content">{t("memory.content")}</label>
        <textarea id="note-content" rows={10} spellcheck={false} value={content} onInput={(e) => setContent(e.currentTarget.value)} data-testid="note-content" />
      </div>
      <div class="field">
        <label for="note-attach">{t("memory.attach")}</label>
        <input id="note-attach" type="file" multiple onChange={(e) => void attach(e.currentTarget.files)} data-testid="note-attach" />
      </div>
      {uploads.map((u) => (
        <Progress key={u.id} value={u.total ? (u.sent / u.total) * 100 : 100} label={t("memory.uploading", u.name)} testId="note-upload-progress" />
      ))}
      {references.length > 0 && (
        <div>
          <span class="label">{t("memory.attachments")}</span>
          <ul class="attachment-list" data-testid="note-attachments">
            {references.map((ref) => (
              <li key={ref}>
                {referenceName(ref)}
                {missing.includes(ref) && <span class="badge danger">{t("memory.missing")}</span>}
              </li>
            ))}
          </ul>
        </div>
      )}
      <div class="toolbar">
        <Button type="submit" variant="primary" data-testid="note-save">{t("memory.save")}</Button>
        <Button onClick={props.onClosed}>{t("memory.close")}</Button>
        {!builtIn && (
          <Button variant="danger" onClick={() => setConfirming(true)} data-testid="note-delete">{t("memory.deleteNote")}</Button>
        )}
      </div>
      <ConfirmDialog
        open={confirming}
        title={t("memory.deleteNoteTitle")}
        text={t("memory.deleteNoteText", visiblePlain(note.meta.title))}
        confirmLabel={t("action.delete")}
        onConfirm={() => void remove()}
        onCancel={() => setConfirming(false)}
      />
    </form>
  );
}

const EMPTY_SKILL: SkillEntry = { name: "", description: "", content: "", scope: "voice_assistant", enabled: false, source: "user" };

// The dictation cleanup is a built-in skill the list leaves out; it works
// through the correction, so it is in use only while a corrector runs.
function cleanupInUse(config: ReturnType<typeof useConfig>): "light" | "strong" | null {
  if (!bool(config, ["ai", "correction", "enabled"]) || !str(config, ["ai", "correction", "provider"])) return null;
  const level = str(config, ["voice_input_organize_level"], "light") || "light";
  return level === "light" || level === "strong" ? level : null;
}

function Skills(props: { showFlash: Flash }) {
  const { client } = useServices();
  const cleanup = cleanupInUse(useConfig());
  const { items: skills, error, reload: load } = useLoadedList<SkillEntry>(Cmd.getSkills, Ev.skillsChanged);
  const [editing, setEditing] = useState<{ skill: SkillEntry; originalName: string | null } | null>(null);
  const [deleting, setDeleting] = useState<SkillEntry | null>(null);

  const act = async (command: string, args: Record<string, unknown>) => {
    try {
      await client.invoke(command, args);
      await load();
      return true;
    } catch (err) {
      props.showFlash("error", t("common.actionFailed", errorText(err)));
      return false;
    }
  };

  return (
    <Card
      title={t("memory.skills")}
      description={t("memory.skillsHelp")}
      testId="skills"
      actions={<Button onClick={() => setEditing({ skill: { ...EMPTY_SKILL }, originalName: null })} data-testid="skill-new">{t("memory.newSkill")}</Button>}
    >
      {error && <Notice tone="error">{t("memory.loadFailed", error)}</Notice>}
      {cleanup && (
        <p class="muted" data-testid="skills-builtin">{t("memory.builtinCleanup", t(`correction.level.${cleanup}`))}</p>
      )}
      {skills === null ? (
        <p class="muted">{t("common.loading")}</p>
      ) : skills.length === 0 ? (
        <p class="muted">{t("memory.noSkills")}</p>
      ) : (
        skills.map((s) => (
          <div class="skill" key={`${s.scope}/${s.name}`} data-testid={`skill-${s.name}`}>
            <Switch
              label={visiblePlain(s.name)}
              help={`${t(`memory.scope.${s.scope}`)} · ${visiblePlain(s.description)}`}
              checked={s.enabled}
              testId={`skill-toggle-${s.name}`}
              onChange={(enabled) => void act(Cmd.toggleSkill, { name: s.name, scope: s.scope, enabled })}
            />
            {s.source === "user" && (
              <div class="toolbar">
                <Button variant="ghost" onClick={() => setEditing({ skill: { ...s }, originalName: s.name })} data-testid={`skill-edit-${s.name}`}>{t("memory.editSkill")}</Button>
                <Button variant="ghost" onClick={() => setDeleting(s)} data-testid={`skill-delete-${s.name}`}>{t("action.delete")}</Button>
              </div>
            )}
          </div>
        ))
      )}
      {editing && (
        <form
          class="skill-editor stack"
          data-testid="skill-editor"
          onSubmit={async (e) => {
            e.preventDefault();
            if (await act(Cmd.saveSkill, { skill: editing.skill, originalName: editing.originalName })) setEditing(null);
          }}
        >
          {(["name", "description"] as const).map((field) => (
            <div class="field" key={field}>
              <label for={`skill-${field}`}>{t(field === "name" ? "memory.skillName" : "memory.skillDescription")}</label>
              <input id={`skill-${field}`} value={editing.skill[field]} onInput={(e) => setEditing({ ...editing, skill: { ...editing.skill, [field]: e.currentTarget.value } })} data-testid={`skill-field-${field}`} />
            </div>
          ))}
          <div class="field">
            <label for="skill-content">{t("memory.skillContent")}</label>
            <textarea id="skill-content" rows={8} spellcheck={false} value={editing.skill.content} onInput={(e) => setEditing({ ...editing, skill: { ...editing.skill, content: e.currentTarget.value } })} data-testid="skill-field-content" />
          </div>
          <div class="toolbar">
            <Button type="submit" variant="primary" data-testid="skill-save">{t("memory.saveSkill")}</Button>
            <Button onClick={() => setEditing(null)}>{t("action.cancel")}</Button>
          </div>
        </form>
      )}
      <ConfirmDialog
        open={deleting !== null}
        title={t("memory.deleteSkillTitle")}
        text={t("memory.deleteSkillText", visiblePlain(deleting?.name ?? ""))}
        confirmLabel={t("action.delete")}
        onConfirm={() => {
          const skill = deleting;
          setDeleting(null);
          if (skill) void act(Cmd.deleteSkill, { name: skill.name, scope: skill.scope });
        }}
        onCancel={() => setDeleting(null)}
      />
    </Card>
  );
}
