// A choice from a list, drawn by the page itself. A native <select> hands its
// list to the toolkit, which lays it out against the whole screen and lets a
// long one run off a 768-pixel-high display; this list is placed inside the
// window, above the control when there is no room below, and scrolls when
// neither side holds it. Dropdown takes the same props as Select, so a page
// swaps one for the other; DropdownControl is the control alone, for a row
// that lays out its own label and buttons.
import { useEffect, useId, useLayoutEffect, useRef, useState } from "preact/hooks";
import { nextByLetter, placeList } from "../logic/popup";
import { type Option, Row } from "./components";

type ControlProps = { value: string; options: readonly Option[]; onChange: (value: string) => void; disabled?: boolean; testId?: string };

export function Dropdown(props: ControlProps & { label: string; help?: string; error?: string | null }) {
  const id = useId();
  return (
    <Row label={props.label} help={props.help} htmlFor={id} error={props.error}>
      <DropdownControl {...props} id={id} />
    </Row>
  );
}

// `id` is for a <label for> outside; without one, `ariaLabel` names the control.
export function DropdownControl(props: ControlProps & { id?: string; ariaLabel?: string }) {
  const ownId = useId();
  const id = props.id ?? ownId;
  const listId = `${id}-list`;
  const root = useRef<HTMLSpanElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLUListElement>(null);
  // The highlighted item while the list is open; null while it is closed.
  const [active, setActive] = useState<number | null>(null);
  const open = active !== null;
  const chosen = props.options.findIndex((o) => o.value === props.value);
  const shown = chosen >= 0 ? props.options[chosen].label : props.value;

  const openList = () => {
    if (props.disabled || props.options.length === 0) return;
    setActive(Math.max(0, chosen));
  };
  const close = (refocus: boolean) => {
    setActive(null);
    if (refocus) button.current?.focus();
  };
  const choose = (index: number) => {
    const option = props.options[index];
    close(true);
    // Checked again as the item is taken: the control may have been switched
    // off while the list was open.
    if (props.disabled) return;
    if (option && option.value !== props.value) props.onChange(option.value);
  };

  // Placed against the control where it is now: on opening, and again when
  // the page scrolls or the window changes size under the open list.
  const place = () => {
    const el = list.current;
    const anchor = button.current?.getBoundingClientRect();
    if (!el || !anchor) return;
    el.style.maxHeight = "";
    const borders = el.offsetHeight - el.clientHeight;
    const at = placeList(anchor, el.scrollHeight + borders, window.innerHeight);
    el.style.left = `${Math.max(0, anchor.left)}px`;
    el.style.minWidth = `${anchor.width}px`;
    el.style.maxWidth = `${Math.max(anchor.width, window.innerWidth - Math.max(0, anchor.left) - 8)}px`;
    el.style.maxHeight = `${at.maxHeight}px`;
    el.style.top = at.above ? "" : `${at.top}px`;
    el.style.bottom = at.above ? `${at.bottom}px` : "";
    el.dataset.side = at.above ? "above" : "below";
  };

  useLayoutEffect(() => {
    if (!open) return;
    button.current?.scrollIntoView({ block: "nearest" });
    place();
    list.current?.focus({ preventScroll: true });
    const onOutside = (e: Event) => {
      if (!root.current?.contains(e.target as Node)) close(false);
    };
    const onMove = (e: Event) => {
      if (e.target !== list.current) place();
    };
    document.addEventListener("pointerdown", onOutside, true);
    window.addEventListener("resize", place);
    document.addEventListener("scroll", onMove, true);
    return () => {
      document.removeEventListener("pointerdown", onOutside, true);
      window.removeEventListener("resize", place);
      document.removeEventListener("scroll", onMove, true);
    };
  }, [open]);

  useEffect(() => {
    if (active === null) return;
    list.current?.children[active]?.scrollIntoView({ block: "nearest" });
  }, [active]);

  // A list whose control is switched off meanwhile (a turn started) closes.
  useEffect(() => {
    if (props.disabled && open) close(false);
  }, [props.disabled]);

  const onButtonKey = (e: KeyboardEvent) => {
    if (["ArrowDown", "ArrowUp", "Enter", " "].includes(e.key)) {
      e.preventDefault();
      openList();
    }
  };

  const onListKey = (e: KeyboardEvent) => {
    if (active === null) return;
    const last = props.options.length - 1;
    const moves: Record<string, number> = { ArrowDown: Math.min(last, active + 1), ArrowUp: Math.max(0, active - 1), Home: 0, End: last, PageDown: Math.min(last, active + 8), PageUp: Math.max(0, active - 8) };
    if (e.key in moves) {
      e.preventDefault();
      setActive(moves[e.key]);
    } else if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      choose(active);
    } else if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      close(true);
    } else if (e.key === "Tab") {
      // The focus moves on as from the control; nothing is chosen.
      close(false);
    } else if (e.key.length === 1 && !e.ctrlKey && !e.metaKey && !e.altKey) {
      e.preventDefault();
      setActive(nextByLetter(props.options.map((o) => o.label), active, e.key));
    }
  };

  return (
    <span class="dropdown" ref={root}>
      <button
        id={id}
        ref={button}
        type="button"
        class="dropdown-button"
        aria-label={props.ariaLabel}
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={open ? listId : undefined}
        disabled={props.disabled}
        data-testid={props.testId}
        data-value={props.value}
        onClick={() => (open ? close(true) : openList())}
        onKeyDown={onButtonKey}
      >
        <span class="dropdown-value">{shown}</span>
      </button>
      {open && (
        <ul
          id={listId}
          ref={list}
          class="dropdown-list"
          role="listbox"
          tabIndex={-1}
          aria-labelledby={id}
          aria-activedescendant={`${id}-${active}`}
          data-testid={props.testId ? `${props.testId}-list` : undefined}
          onKeyDown={onListKey}
          // The focus stays on the list while an item is clicked.
          onMouseDown={(e) => e.preventDefault()}
          onFocusOut={(e) => {
            if (!root.current?.contains(e.relatedTarget as Node | null)) close(false);
          }}
        >
          {props.options.map((o, i) => (
            <li
              key={o.value}
              id={`${id}-${i}`}
              role="option"
              class={i === active ? "active" : undefined}
              aria-selected={i === chosen}
              data-value={o.value}
              onMouseMove={() => i !== active && setActive(i)}
              onClick={() => choose(i)}
            >
              {o.label}
            </li>
          ))}
        </ul>
      )}
    </span>
  );
}
