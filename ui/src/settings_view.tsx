// Settings: the OpenRouter key, kept only in the keychain. A key typed here lives in the page only
// until its command answers; nothing shows it back or keeps it in the page's state afterwards.
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText } from './bridge';

type Invoke = <T>(name: string, args?: unknown) => Promise<T>;
type Report = (what: string, error: unknown) => void;

const kProvider = { provider: 'openrouter' };

export function SettingsView({ invoke, report }: { invoke: Invoke; report: Report }) {
  return (
    <section className="settings" aria-label="Settings">
      <header className="view-header">
        <h2>Settings</h2>
      </header>
      <div className="view-body">
        <OpenRouterKey invoke={invoke} report={report} />
      </div>
    </section>
  );
}

function OpenRouterKey({ invoke, report }: { invoke: Invoke; report: Report }) {
  const [stored, setStored] = useState<boolean | undefined>();
  const [replacing, setReplacing] = useState(false);
  const [busy, setBusy] = useState<string | undefined>();
  const [outcome, setOutcome] = useState<{ ok: boolean; text: string } | undefined>();
  // The typed key sits in the input element only; the page reads it at the moment it sends it.
  const keyInput = useRef<HTMLInputElement>(null);

  const refresh = useCallback(async () => {
    try {
      setStored(await invoke<boolean>('settings_secret_status', kProvider));
    } catch (error) {
      report('Could not tell whether an OpenRouter key is stored', error);
    }
  }, [invoke, report]);

  useEffect(() => {
    void refresh();
  }, [refresh]);

  const run = async (label: string, name: string, args: unknown, success: string) => {
    setBusy(label);
    setOutcome(undefined);
    try {
      await invoke(name, args);
      setOutcome({ ok: true, text: success });
      return true;
    } catch (error) {
      setOutcome({ ok: false, text: errorText(error) });
      return false;
    } finally {
      setBusy(undefined);
    }
  };

  const save = async () => {
    const input = keyInput.current;
    if (!input) return;
    const key = input.value;
    input.value = '';
    const saved = await run('save', 'settings_secret_set', { ...kProvider, key, confirmOverwrite: stored === true && replacing }, 'The key is saved in your keychain.');
    if (saved) setReplacing(false);
    await refresh();
  };

  return (
    <section className="setting-group openrouter-key" aria-label="OpenRouter key">
      <h3>OpenRouter key</h3>
      <p className="key-status" data-stored={stored === undefined ? 'unknown' : String(stored)}>
        {stored === undefined ? 'Checking the keychain…' : stored ? 'A key is stored in your keychain.' : 'No key is stored yet.'}
      </p>
      <form
        className="key-form"
        onSubmit={(event) => {
          event.preventDefault();
          void save();
        }}
      >
        <input ref={keyInput} className="key-input" type="password" autoComplete="off" spellCheck={false} aria-label="OpenRouter API key" placeholder="sk-or-…" />
        <button type="submit" className="key-save" disabled={busy !== undefined || (stored === true && !replacing)}>
          {stored ? 'Replace key' : 'Save key'}
        </button>
      </form>
      {stored ? (
        <label className="toggle">
          <input type="checkbox" checked={replacing} onChange={(event) => setReplacing(event.target.checked)} /> Replace the stored key
        </label>
      ) : null}
      <p className="key-actions">
        <button type="button" disabled={busy !== undefined || !stored} onClick={() => void run('probe', 'settings_secret_probe', kProvider, 'OpenRouter accepts the key.')}>
          Check key
        </button>
        {busy === 'connect' ? (
          <button type="button" onClick={() => invoke('settings_secret_connect_cancel', kProvider).catch((error) => report('Could not cancel the sign-in', error))}>
            Cancel sign-in
          </button>
        ) : (
          <button
            type="button"
            disabled={busy !== undefined || (stored === true && !replacing)}
            onClick={() =>
              void run('connect', 'settings_secret_connect', { ...kProvider, confirmOverwrite: stored === true && replacing }, 'Connected: the key is saved in your keychain.').then(refresh)
            }
          >
            Connect OpenRouter in the browser
          </button>
        )}
        <button
          type="button"
          className="danger"
          disabled={busy !== undefined || !stored}
          onClick={() => void run('delete', 'settings_secret_delete', kProvider, 'The key was removed from your keychain.').then(refresh)}
        >
          Remove key
        </button>
      </p>
      {outcome ? <p className={`outcome ${outcome.ok ? 'ok' : 'error'}`} role={outcome.ok ? 'status' : 'alert'}>{outcome.text}</p> : null}
    </section>
  );
}
