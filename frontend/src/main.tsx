import { render } from "preact";
import { client } from "./bridge/client";
import { Cmd, Ev } from "./bridge/names";
import { ConfigStore } from "./config/store";
import { localeFromEdition, setLocale } from "./i18n/i18n";
import { DeviceWarnings } from "./logic/warnings";
import { App } from "./ui/App";
import { type EditionInfo, Services } from "./ui/context";
import "./ui/app.css";

// The window stays hidden until the core is ready, then shows itself. The
// core stays silent on a quiet start at login; after 3 s without it the
// window shows anyway, unless this is a start at login.
const SHOW_FALLBACK_MS = 3000;

function showWhenReady(): void {
  const bridge = client();
  let shown = false;
  const show = () => {
    if (shown) return;
    shown = true;
    bridge.invoke(Cmd.windowShow).catch((error) => console.warn("[main] could not show the window:", error));
  };
  bridge.listen(Ev.backendReady, show);
  window.setTimeout(() => {
    if (shown) return;
    bridge.invoke<boolean>(Cmd.isAutostart).then(
      (atLogin) => {
        if (atLogin !== true) show();
      },
      () => show(),
    );
  }, SHOW_FALLBACK_MS);
}

async function boot(): Promise<void> {
  const bridge = client();
  showWhenReady();
  let edition: EditionInfo = {};
  try {
    edition = (await bridge.invoke<EditionInfo>(Cmd.getEditionInfo)) ?? {};
  } catch (error) {
    console.warn("[main] no edition information:", error);
  }
  setLocale(localeFromEdition(edition.default_locale));
  if (edition.app_name) document.title = edition.app_name;

  const store = new ConfigStore(bridge);
  const warnings = new DeviceWarnings(bridge);
  const root = document.getElementById("app")!;
  render(
    <Services.Provider value={{ client: bridge, store, edition, warnings }}>
      <App />
    </Services.Provider>,
    root,
  );
  await store.load();
  // The keyboard monitor starts once the window has its settings.
  bridge.invoke(Cmd.initKeyboardMonitor).catch((error) => console.info("[main] keyboard monitor:", error));
}

void boot();
