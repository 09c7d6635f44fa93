// The small set of controls every page is built from. Each control is a
// native element with a visible label, so keyboard use and screen readers
// work without extra wiring.
import { Fragment, type ComponentChildren, type JSX } from "preact";
import { useEffect, useId, useLayoutEffect, useRef, useState } from "preact/hooks";
import { t } from "../i18n/i18n";
import { visibleParts } from "../logic/visibleText";

export function Page(props: { title: string; intro?: string; children: ComponentChildren }) {
  return (
    <section class="page" aria-labelledby="page-title">
      <header class="page-header">
        <h1 id="page-title" tabIndex={-1}>{props.title}</h1>
        {props.intro && <p class="muted">{props.intro}</p>}
      </header>
      {props.children}
    </section>
  );
}

export function Card(props: { title: string; description?: string; children: ComponentChildren; actions?: ComponentChildren; testId?: string }) {
  const id = useId();
  return (
    <section class="card" aria-labelledby={id} data-testid={props.testId}>
      <div class="card-head">
        <div>
          <h2 id={id}>{props.title}</h2>
          {props.description && <p class="muted small">{props.description}</p>}
        </div>
        {props.actions && <div class="card-actions">{props.actions}</div>}
      </div>
      {props.children}
    </section>
  );
}

// One labelled setting: label and help on the left, the control on the right.
export function Row(props: { label: string; help?: string; htmlFor?: string; children: ComponentChildren; error?: string | null }) {
  return (
    <div class="row">
      <div class="row-text">
        {props.htmlFor ? <label for={props.htmlFor}>{props.label}</label> : <span class="label">{props.label}</span>}
        {props.help && <p class="muted small">{props.help}</p>}
        {props.error && <p class="field-error" role="alert">{props.error}</p>}
      </div>
      <div class="row-control">{props.children}</div>
    </div>
  );
}

export function Switch(props: { label: string; checked: boolean; onChange: (value: boolean) => void; disabled?: boolean; help?: string; testId?: string }) {
  const id = useId();
  return (
    <Row label={props.label} help={props.help} htmlFor={id}>
      <input
        id={id}
        type="checkbox"
        role="switch"
        class="switch"
        checked={props.checked}
        disabled={props.disabled}
        aria-checked={props.checked}
        data-testid={props.testId}
        onChange={(e) => props.onChange((e.currentTarget as HTMLInputElement).checked)}
      />
    </Row>
  );
}

export interface Option {
  value: string;
  label: string;
}

export function Select(props: { label: string; value: string; options: readonly Option[]; onChange: (value: string) => void; help?: string; disabled?: boolean; testId?: string; error?: string | null }) {
  const id = useId();
  return (
    <Row label={props.label} help={props.help} htmlFor={id} error={props.error}>
      <select
        id={id}
        value={props.value}
        disabled={props.disabled}
        data-testid={props.testId}
        onChange={(e) => props.onChange((e.currentTarget as HTMLSelectElement).value)}
      >
        {props.options.map((o) => (
          <option key={o.value} value={o.value}>{o.label}</option>
        ))}
      </select>
    </Row>
  );
}

// A text setting that is committed when it loses focus or on Enter, after
// `validate` accepts it; an error stays next to the field. The text lives in
// the element while the user types: a keystroke renders nothing, so a busy
// page answers each key at once and no key arrives after a click into the
// next field; the commit reads what the element holds. A stored value that
// changes while the user edits the field does not overwrite the typing.
export function TextField(props: {
  label: string;
  value: string;
  onCommit: (value: string) => Promise<string | null | void> | void;
  validate?: (value: string) => string | null;
  secret?: boolean;
  placeholder?: string;
  help?: string;
  testId?: string;
  multiline?: boolean;
  rows?: number;
  // A setting that is missing, said beside the field until it is filled
  // (a failed commit's own error goes first).
  missing?: string | null;
}) {
  const id = useId();
  const errorId = `${id}-error`;
  const field = useRef<HTMLInputElement & HTMLTextAreaElement>(null);
  // Typed since the last commit: the element's text is the user's.
  const edited = useRef(false);
  const [error, setError] = useState<string | null>(null);
  const [reveal, setReveal] = useState(false);
  useEffect(() => {
    const el = field.current;
    if (el && !edited.current && el.value !== props.value) el.value = props.value;
  }, [props.value]);

  const commit = async () => {
    const el = field.current;
    if (!el) return;
    const text = el.value;
    edited.current = false;
    if (text === props.value) {
      setError(null);
      return;
    }
    const problem = props.validate?.(text) ?? null;
    setError(problem);
    if (problem) {
      edited.current = true;
      return;
    }
    const failed = await props.onCommit(text);
    if (typeof failed === "string") {
      setError(failed);
      // A refused value stays in the field to be corrected, whatever the
      // store went back to meanwhile.
      if (!edited.current) el.value = text;
      edited.current = true;
    }
  };
  const note = error ?? props.missing ?? null;
  const common = {
    id,
    ref: field,
    placeholder: props.placeholder,
    "aria-invalid": note ? true : undefined,
    "aria-describedby": note ? errorId : undefined,
    "data-testid": props.testId,
    onInput: (e: Event) => {
      edited.current = true;
      // A shown error follows the typing and goes once the text is valid; a
      // field without one renders nothing per key.
      if (error !== null) {
        const problem = props.validate?.((e.currentTarget as HTMLInputElement).value) ?? null;
        if (problem !== error) setError(problem);
      }
    },
    onBlur: () => void commit(),
  };
  return (
    <div class="row">
      <div class="row-text">
        <label for={id}>{props.label}</label>
        {props.help && <p class="muted small">{props.help}</p>}
        {error && <p id={errorId} class="field-error" role="alert">{error}</p>}
        {!error && props.missing && <p id={errorId} class="field-error" data-testid={props.testId ? `${props.testId}-missing` : undefined}>{props.missing}</p>}
      </div>
      <div class="row-control grow">
        {props.multiline ? (
          <textarea {...common} defaultValue={props.value} rows={props.rows ?? 4} spellcheck={false} />
        ) : (
          <span class="input-with-button">
            <input
              {...common}
              defaultValue={props.value}
              type={props.secret && !reveal ? "password" : "text"}
              autocomplete="off"
              spellcheck={false}
              onKeyDown={(e) => {
                if (e.key === "Enter") void commit();
              }}
            />
            {props.secret && (
              <button type="button" class="ghost small" aria-pressed={reveal} onClick={() => setReveal(!reveal)}>
                {reveal ? t("action.hide") : t("action.show")}
              </button>
            )}
          </span>
        )}
      </div>
    </div>
  );
}

export function Button(props: JSX.ButtonHTMLAttributes<HTMLButtonElement> & { variant?: "primary" | "ghost" | "danger"; busy?: boolean }) {
  const { variant, busy, class: extra, children, type, ...rest } = props;
  return (
    <button type={(type as "button" | "submit" | undefined) ?? "button"} class={[variant ?? "", extra ?? ""].join(" ").trim()} aria-busy={busy ? true : undefined} {...rest}>
      {children}
    </button>
  );
}

export type Tone = "info" | "ok" | "warn" | "error";

export function Notice(props: { tone: Tone; children: ComponentChildren; onDismiss?: () => void; testId?: string }) {
  return (
    <div class={`notice ${props.tone}`} role={props.tone === "error" ? "alert" : "status"} data-testid={props.testId}>
      <div class="notice-body">{props.children}</div>
      {props.onDismiss && (
        <button type="button" class="ghost small" onClick={props.onDismiss} aria-label={t("action.dismiss")}>
          ×
        </button>
      )}
    </div>
  );
}

export function Progress(props: { value: number; label: string; testId?: string }) {
  const value = Math.round(Math.min(100, Math.max(0, props.value)));
  return (
    <div class="progress" role="progressbar" aria-label={props.label} aria-valuemin={0} aria-valuemax={100} aria-valuenow={value} data-testid={props.testId}>
      <div class="progress-fill" style={{ width: `${value}%` }} />
    </div>
  );
}

// The control the user last pressed (or, from the keyboard, the focused one):
// the one a flash shown now answers.
let pressed: Element | null = null;
if (typeof document !== "undefined") {
  document.addEventListener("pointerdown", (e) => { pressed = e.target instanceof Element ? e.target : null; }, true);
  document.addEventListener("keydown", () => { pressed = null; }, true);
}
function answeredControl(): Element | null {
  const el = pressed?.closest("button, a, input, select, textarea, label") ?? document.activeElement;
  return el && el !== document.body && el.isConnected && !el.closest(".flash-slot") ? el : null;
}
function overlaps(a: DOMRect, b: DOMRect): boolean {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

// A short-lived message after an action ("Saved", an error text).
export function useFlash(): [{ tone: Tone; text: string } | null, (tone: Tone, text: string) => void] {
  const [flash, setFlash] = useState<{ tone: Tone; text: string } | null>(null);
  const timer = useRef<number | undefined>(undefined);
  useEffect(() => () => window.clearTimeout(timer.current), []);
  const show = (tone: Tone, text: string) => {
    setFlash({ tone, text });
    window.clearTimeout(timer.current);
    if (tone === "ok" || tone === "info") timer.current = window.setTimeout(() => setFlash(null), 4000);
  };
  return [flash, show];
}

// The usual message after a save.
export function reportSave(show: (tone: Tone, text: string) => void, outcome: { ok: boolean; error?: string }): void {
  show(outcome.ok ? "ok" : "error", outcome.ok ? t("common.saved") : t("common.saveFailed", outcome.error ?? ""));
}

// Floats over the page (see .flash-slot); one that stays (a warning or an
// error) can be closed, a confirmation goes by itself.
export function Flash(props: { flash: { tone: Tone; text: string } | null; testId?: string }) {
  const [closed, setClosed] = useState<object | null>(null);
  const flash = props.flash && props.flash !== closed ? props.flash : null;
  const stays = flash !== null && flash.tone !== "ok" && flash.tone !== "info";
  const slot = useRef<HTMLDivElement>(null);
  // It answers the control just used: never drawn over it (a button at the
  // window's top right, the page scrolled), but below it, or else above.
  useLayoutEffect(() => {
    const el = slot.current;
    if (!el) return;
    el.style.top = "";
    const box = el.firstElementChild?.getBoundingClientRect();
    const anchor = flash ? answeredControl()?.getBoundingClientRect() : undefined;
    if (!box || !anchor || !overlaps(box, anchor)) return;
    const gap = 8;
    const below = anchor.bottom + gap;
    el.style.top = `${below + box.height <= window.innerHeight ? below : Math.max(0, anchor.top - gap - box.height)}px`;
  }, [flash]);
  return (
    <div class="flash-slot" aria-live="polite" ref={slot}>
      {flash && (
        <Notice tone={flash.tone} testId={props.testId} onDismiss={stays ? () => setClosed(flash) : undefined}>
          {flash.text}
        </Notice>
      )}
    </div>
  );
}

// A question that must be answered before a destructive action.
export function ConfirmDialog(props: { open: boolean; title: string; text: string; confirmLabel: string; onConfirm: () => void; onCancel: () => void }) {
  const ref = useRef<HTMLDialogElement>(null);
  useEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    if (props.open && !dialog.open) {
      if (typeof dialog.showModal === "function") dialog.showModal();
      else dialog.setAttribute("open", "");
    } else if (!props.open && dialog.open) {
      if (typeof dialog.close === "function") dialog.close();
      else dialog.removeAttribute("open");
    }
  }, [props.open]);
  return (
    <dialog ref={ref} class="dialog" aria-label={props.title} onCancel={(e) => { e.preventDefault(); props.onCancel(); }}>
      <h2>{props.title}</h2>
      <p>{props.text}</p>
      <div class="dialog-actions">
        <Button onClick={props.onCancel} autoFocus>{t("action.cancel")}</Button>
        <Button variant="danger" onClick={props.onConfirm}>{props.confirmLabel}</Button>
      </div>
    </dialog>
  );
}

// A text the program did not write (a name, a title, a command) as it is,
// every character that does not draw as itself escaped and marked.
export function Visible(props: { text: string }) {
  return <>{visibleParts(props.text).map((p, i) => (p.escaped ? <span class="escaped" key={i}>{p.text}</span> : p.text))}</>;
}

// A message of the edition's (a template with "{}") whose values are such texts.
export function VisibleMessage(props: { template: string; values: readonly string[] }) {
  const pieces = props.template.split("{}");
  return (
    <>
      {pieces.map((piece, i) => (
        <Fragment key={i}>
          {piece}
          {i < pieces.length - 1 && i < props.values.length ? <Visible text={props.values[i]} /> : i < pieces.length - 1 ? "{}" : null}
        </Fragment>
      ))}
    </>
  );
}
