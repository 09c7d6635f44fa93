// The user's dictionary (terms the recogniser and the corrector should get
// right) and the personal preference handed to the corrector: the style
// memory, with the switch that keeps it out of the correction.
import { useEffect, useState } from "preact/hooks";
import { errorText } from "../bridge/client";
import { Cmd, SaveSource } from "../bridge/names";
import { bool, setIn } from "../config/store";
import { t } from "../i18n/i18n";
import { type DictionaryEntry, addEntry, entryProblem, normaliseEntries } from "../logic/dictionary";
import { Button, Card, Flash, Notice, Page, Switch, useFlash, reportSave } from "../ui/components";
import { useConfig, useServices } from "../ui/context";
import { StyleMemoryField } from "../ui/StyleMemory";

export function Dictionary() {
  const { client, store } = useServices();
  const config = useConfig();
  const [flash, showFlash] = useFlash();
  const [entries, setEntries] = useState<DictionaryEntry[] | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [term, setTerm] = useState("");
  const [replacement, setReplacement] = useState("");
  const [problem, setProblem] = useState<string | null>(null);

  useEffect(() => {
    client.invoke<DictionaryEntry[]>(Cmd.getUserDictionary).then(
      (list) => setEntries(normaliseEntries(list)),
      (error) => {
        setEntries([]);
        setLoadError(errorText(error));
      },
    );
  }, [client]);

  const store_ = async (next: DictionaryEntry[]) => {
    const previous = entries;
    setEntries(next);
    try {
      await client.invoke(Cmd.saveUserDictionary, { entries: next });
      showFlash("ok", t("common.saved"));
      return true;
    } catch (error) {
      setEntries(previous);
      showFlash("error", t("common.saveFailed", errorText(error)));
      return false;
    }
  };

  const add = async (e: Event) => {
    e.preventDefault();
    const list = entries ?? [];
    const issue = entryProblem(list, term);
    setProblem(issue ? t(issue) : null);
    if (issue) return;
    if (await store_(addEntry(list, term, replacement))) {
      setTerm("");
      setReplacement("");
    }
  };

  return (
    <Page title={t("nav.dictionary")} intro={t("dictionary.intro")}>
      <Flash flash={flash} testId="dictionary-flash" />
      <Card title={t("dictionary.title")} description={t("dictionary.help")} testId="dictionary">
        {loadError && <Notice tone="error">{t("dictionary.loadFailed", loadError)}</Notice>}
        <form class="dict-form" onSubmit={add}>
          <div class="field">
            <label for="dict-term">{t("dictionary.term")}</label>
            <input id="dict-term" value={term} onInput={(e) => setTerm(e.currentTarget.value)} aria-invalid={problem ? true : undefined} aria-describedby={problem ? "dict-problem" : undefined} data-testid="dict-term" />
          </div>
          <div class="field">
            <label for="dict-replacement">{t("dictionary.replacement")}</label>
            <input id="dict-replacement" value={replacement} onInput={(e) => setReplacement(e.currentTarget.value)} placeholder={t("dictionary.replacementPlaceholder")} data-testid="dict-replacement" />
          </div>
          <Button type="submit" variant="primary" data-testid="dict-add">{t("dictionary.add")}</Button>
        </form>
        {problem && <p id="dict-problem" class="field-error" role="alert">{problem}</p>}
        {entries === null ? (
          <p class="muted">{t("common.loading")}</p>
        ) : entries.length === 0 ? (
          <p class="muted">{t("dictionary.empty")}</p>
        ) : (
          <table class="table" data-testid="dict-table">
            <thead>
              <tr>
                <th scope="col">{t("dictionary.term")}</th>
                <th scope="col">{t("dictionary.replacement")}</th>
                <th scope="col"><span class="visually-hidden">{t("common.actions")}</span></th>
              </tr>
            </thead>
            <tbody>
              {entries.map((entry) => (
                <tr key={entry.id}>
                  <td>{entry.term}</td>
                  <td>{entry.replacement ?? <span class="muted">—</span>}</td>
                  <td class="actions">
                    <Button variant="ghost" aria-label={t("dictionary.remove", entry.term)} onClick={() => store_(entries.filter((x) => x.id !== entry.id))}>
                      {t("action.delete")}
                    </Button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </Card>

      <Card title={t("dictionary.preference")} description={t("dictionary.preferenceHelp")}>
        <Switch
          label={t("dictionary.preferenceEnable")}
          checked={bool(config, ["ai", "personal_preference_enabled"], true)}
          testId="preference-enabled"
          onChange={async (on) => {
            const saved = await store.update((c) => setIn(c, ["ai", "personal_preference_enabled"], on), SaveSource.dictionary);
            reportSave(showFlash, saved);
          }}
        />
        <StyleMemoryField label={t("dictionary.preferenceText")} testId="preference-text" onSaved={() => showFlash("ok", t("common.saved"))} />
      </Card>
    </Page>
  );
}
