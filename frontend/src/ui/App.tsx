// The main window: navigation on the left, one page at a time on the right.
import { useEffect, useRef, useState } from "preact/hooks";
import { t } from "../i18n/i18n";
import type { MessageKey } from "../i18n/messages";
import { str } from "../config/store";
import { Account } from "../pages/Account";
import { Assistant } from "../pages/Assistant";
import { Chat } from "../pages/Chat";
import { Correction } from "../pages/Correction";
import { Dictionary } from "../pages/Dictionary";
import { General } from "../pages/General";
import { History } from "../pages/History";
import { Hotkeys } from "../pages/Hotkeys";
import { Memory } from "../pages/Memory";
import { Microphone } from "../pages/Microphone";
import { Recall } from "../pages/Recall";
import { Speech } from "../pages/Speech";
import { AgentNotes } from "./AgentNotes";
import { Notice } from "./components";
import { Ev } from "../bridge/names";
import { useConfig, useEvent, useServices } from "./context";

export const PAGES = [
  { id: "general", label: "nav.general", icon: "M12 8a4 4 0 1 0 0 8 4 4 0 0 0 0-8zM4 12h2M18 12h2M12 4v2M12 18v2", view: General },
  { id: "hotkeys", label: "nav.hotkeys", icon: "M3 7h18v10H3zM7 11h.01M11 11h.01M15 11h.01M8 14h8", view: Hotkeys },
  { id: "microphone", label: "nav.microphone", icon: "M9 3h6v11H9zM5 11a7 7 0 0 0 14 0M12 18v3", view: Microphone },
  { id: "speech", label: "nav.speech", icon: "M4 12h2M8 8v8M12 5v14M16 9v6M20 12h0", view: Speech },
  { id: "correction", label: "nav.correction", icon: "M4 20h4L19 9l-4-4L4 16zM13 7l4 4", view: Correction },
  { id: "assistant", label: "nav.assistant", icon: "M12 3l2 5 5 2-5 2-2 5-2-5-5-2 5-2zM19 16l1 2 2 1-2 1-1 2-1-2-2-1 2-1z", view: Assistant },
  { id: "chat", label: "nav.chat", icon: "M4 5h16v11H9l-5 4zM8 9h8M8 12h5", view: Chat },
  { id: "dictionary", label: "nav.dictionary", icon: "M5 4h11a3 3 0 0 1 3 3v13H8a3 3 0 0 1-3-3zM5 17a3 3 0 0 1 3-3h11", view: Dictionary },
  { id: "memory", label: "nav.memory", icon: "M12 3a6 6 0 0 0-6 6c0 2.2 1.2 3.7 2.5 4.8V17h7v-3.2C16.8 12.7 18 11.2 18 9a6 6 0 0 0-6-6zM9.5 21h5", view: Memory },
  { id: "recall", label: "nav.recall", icon: "M3 5h18v12H3zM8 21h8M12 17v4M7 9h4M7 12h7", view: Recall },
  { id: "history", label: "nav.history", icon: "M12 7v5l3 2M3 12a9 9 0 1 0 3-6.7L3 8M3 3v5h5", view: History },
  { id: "account", label: "nav.account", icon: "M12 12a4 4 0 1 0 0-8 4 4 0 0 0 0 8zM4 21a8 8 0 0 1 16 0", view: Account },
] as const satisfies readonly { id: string; label: MessageKey; icon: string; view: unknown }[];

export type PageId = (typeof PAGES)[number]["id"];

function pageFromHash(): PageId {
  const id = typeof location !== "undefined" ? location.hash.replace(/^#\/?/, "") : "";
  return (PAGES.find((p) => p.id === id)?.id ?? "general") as PageId;
}

// "system" follows the desktop, also when it changes; "light" and "dark" fix
// the look. Returns what stops following.
function applyTheme(theme: string): () => void {
  const root = document.documentElement;
  if (theme === "light" || theme === "dark") {
    root.dataset.theme = theme;
    return () => undefined;
  }
  const query = window.matchMedia("(prefers-color-scheme: dark)");
  const follow = () => (root.dataset.theme = query.matches ? "dark" : "light");
  follow();
  query.addEventListener("change", follow);
  return () => query.removeEventListener("change", follow);
}

export function App() {
  const { store, edition } = useServices();
  const config = useConfig();
  const [page, setPage] = useState<PageId>(pageFromHash);
  const firstRender = useRef(true);

  useEffect(() => {
    const onHash = () => setPage(pageFromHash());
    window.addEventListener("hashchange", onHash);
    return () => window.removeEventListener("hashchange", onHash);
  }, []);

  // A notification card's "Open settings" opens the page it is about.
  useEvent<unknown>(Ev.showSettingsPage, (id) => {
    const target = PAGES.find((p) => p.id === id);
    if (target) go(target.id);
  });

  const theme = str(config, ["theme"], "system");
  useEffect(() => applyTheme(theme), [theme]);

  // Focus moves to the new page's heading, so keyboard and screen-reader
  // users land where the content changed.
  useEffect(() => {
    if (firstRender.current) {
      firstRender.current = false;
      return;
    }
    document.getElementById("page-title")?.focus();
  }, [page]);

  const go = (id: PageId) => {
    if (location.hash !== `#/${id}`) location.hash = `#/${id}`;
    setPage(id);
  };
  const current = PAGES.find((p) => p.id === page) ?? PAGES[0];
  const View = current.view;

  return (
    <div class="app">
      <a class="skip-link" href="#main">{t("nav.skip")}</a>
      <nav class="sidebar" aria-label={t("nav.label")}>
        <div class="brand">
          <div class="logo" aria-hidden="true">
            <svg width="18" height="18" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round">
              <rect x="9" y="3" width="6" height="11" rx="3" />
              <path d="M5 11a7 7 0 0 0 14 0M12 18v3" />
            </svg>
          </div>
          <span>{edition.app_name ?? "Plinva"}</span>
        </div>
        <ul>
          {PAGES.map((p) => (
            <li key={p.id}>
              <a
                href={`#/${p.id}`}
                aria-current={p.id === page ? "page" : undefined}
                data-testid={`nav-${p.id}`}
                onClick={(e) => {
                  e.preventDefault();
                  go(p.id);
                }}
              >
                <svg aria-hidden="true" width="18" height="18" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round">
                  <path d={p.icon} />
                </svg>
                <span title={t(p.label)}>{t(p.label)}</span>
              </a>
            </li>
          ))}
        </ul>
      </nav>
      <AgentNotes />
      <main id="main" class="content">
        {store.loadError && (
          <Notice tone="error" testId="config-error">
            {t("config.loadFailed", store.loadError)}
            {store.defaultsInUse && <span data-testid="config-defaults-in-use"> {t("config.defaultsInUse")}</span>}
          </Notice>
        )}
        {config === null && !store.loadError ? <p class="muted">{t("common.loading")}</p> : <View key={page} />}
      </main>
    </div>
  );
}
