// What every page reaches: the bridge client, the configuration store and the
// edition's facts.
import { createContext } from "preact";
import { useContext, useEffect, useRef, useState } from "preact/hooks";
import { type Client, errorText } from "../bridge/client";
import type { AppConfig, ConfigStore } from "../config/store";
import type { DeviceWarnings } from "../logic/warnings";

export interface EditionInfo {
  app_name?: string;
  default_locale?: string;
  website_url?: string;
  help_center_url?: string;
  privacy_url?: string;
  terms_url?: string;
  build_flavor?: string;
}

export interface AppServices {
  client: Client;
  store: ConfigStore;
  edition: EditionInfo;
  warnings: DeviceWarnings;
}

export const Services = createContext<AppServices | null>(null);

export function useServices(): AppServices {
  const services = useContext(Services);
  if (!services) throw new Error("no services");
  return services;
}

export function useConfig(): AppConfig | null {
  const { store } = useServices();
  const [config, setConfig] = useState(store.config);
  useEffect(() => {
    setConfig(store.config);
    return store.subscribe(() => setConfig(store.config));
  }, [store]);
  return config;
}

// Subscribes to a core event for the life of the component.
export function useEvent<T>(name: string, handler: (payload: T) => void): void {
  const { client } = useServices();
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => client.listen<T>(name, (payload) => latest.current(payload)), [client, name]);
}

// A list a command answers (null until it has), loaded again each time
// `event` is heard. A failure leaves the list empty and says why.
export function useLoadedList<T>(command: string, event: string): { items: T[] | null; error: string | null; reload: () => Promise<void> } {
  const { client } = useServices();
  const [items, setItems] = useState<T[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const reload = () =>
    client.invoke<T[]>(command).then(
      (list) => {
        setItems(list);
        setError(null);
      },
      (e) => {
        setItems([]);
        setError(errorText(e));
      },
    );
  useEffect(() => void reload(), [client, command]);
  useEvent(event, () => void reload());
  return { items, error, reload };
}

// A list of provider ids the core offers, or `fallback` until it answers or
// when it cannot.
export function useProviderIds(command: string, fallback: () => string[]): string[] {
  const { client } = useServices();
  const [ids, setIds] = useState<string[] | null>(null);
  useEffect(() => {
    client.invoke<string[]>(command).then(
      (list) => setIds(Array.isArray(list) ? list : fallback()),
      () => setIds(fallback()),
    );
  }, [client, command]);
  return ids ?? fallback();
}
