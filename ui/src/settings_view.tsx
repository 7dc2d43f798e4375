// Settings: the OpenRouter key, kept only in the keychain; the models of the roles; the permission rules. A key typed here lives in the page only
// until its command answers; nothing shows it back or keeps it in the page's state afterwards.
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText } from './bridge';
import { RoleBindingsEditor } from './role_bindings_view';

type Invoke = <T>(name: string, args?: unknown) => Promise<T>;
type Report = (what: string, error: unknown) => void;

const kProvider = { provider: 'openrouter' };

export function SettingsView({ invoke, report, rulesRevision }: { invoke: Invoke; report: Report; rulesRevision: number }) {
  return (
    <section className="settings" aria-label="Settings">
      <header className="view-header">
        <h2>Settings</h2>
      </header>
      <div className="view-body">
        <OpenRouterKey invoke={invoke} report={report} />
        <RoleBindingsEditor invoke={invoke} />
        <PermissionRules invoke={invoke} revision={rulesRevision} />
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

interface PermissionRule {
  id: string;
  tool: string;
  specifier?: string | null;
  enabled: boolean;
  mode: 'deny' | 'ask';
  approver?: string;
  reason: string;
}

// The operator's permission rules, read from the settings and edited one rule at a time.
function PermissionRules({ invoke, revision }: { invoke: Invoke; revision: number }) {
  const [rules, setRules] = useState<PermissionRule[] | undefined>();
  const [readError, setReadError] = useState<string | undefined>();
  const [outcome, setOutcome] = useState<string | undefined>();
  const [draft, setDraft] = useState({ tool: '', specifier: '', mode: 'deny' as 'deny' | 'ask', approver: 'operator', reason: '' });

  const read = useCallback(async () => {
    try {
      const settings = await invoke<Record<string, unknown>>('settings_get');
      const listed = settings.permission_rules ?? settings.permissionRules;
      setRules(Array.isArray(listed) ? (listed as PermissionRule[]) : []);
      setReadError(undefined);
    } catch (error) {
      setReadError(errorText(error));
    }
  }, [invoke]);

  useEffect(() => {
    void read();
  }, [read, revision]);

  const change = async (name: string, args: unknown) => {
    setOutcome(undefined);
    try {
      await invoke(name, args);
      await read();
      return true;
    } catch (error) {
      setOutcome(errorText(error));
      return false;
    }
  };

  const add = async () => {
    const rule = {
      id: '',
      tool: draft.tool.trim(),
      specifier: draft.specifier.trim() === '' ? null : draft.specifier.trim(),
      enabled: true,
      mode: draft.mode,
      ...(draft.mode === 'ask' ? { approver: draft.approver } : {}),
      reason: draft.reason,
    };
    if (await change('permission_rule_upsert', { rule })) setDraft({ ...draft, tool: '', specifier: '', reason: '' });
  };

  return (
    <section className="setting-group permission-rules" aria-label="Permission rules">
      <h3>Permission rules</h3>
      {readError ? <p className="outcome error">Could not read the rules: {readError}</p> : null}
      {rules && rules.length === 0 ? <p className="empty-list">No rules: tools run as the permission mode allows.</p> : null}
      <ul className="rules">
        {rules?.map((rule) => (
          <li key={rule.id} className={`rule${rule.enabled ? '' : ' disabled'}`} data-rule-id={rule.id}>
            <span className="rule-mode">{rule.mode === 'ask' ? `ask ${rule.approver ?? ''}`.trim() : 'deny'}</span>{' '}
            <code>
              {rule.tool}
              {rule.specifier ? `(${rule.specifier})` : ''}
            </code>
            {rule.reason ? <span className="rule-reason"> — {rule.reason}</span> : null}{' '}
            <button type="button" className="link" onClick={() => void change('permission_rule_upsert', { rule: { ...rule, enabled: !rule.enabled } })}>
              {rule.enabled ? 'Turn off' : 'Turn on'}
            </button>
            <button type="button" className="link danger rule-remove" onClick={() => void change('permission_rule_delete', { id: rule.id })}>
              Remove
            </button>
          </li>
        ))}
      </ul>
      <form
        className="rule-form"
        onSubmit={(event) => {
          event.preventDefault();
          void add();
        }}
      >
        <input className="rule-tool" aria-label="Tool" placeholder="Tool (Bash, Write, mcp__…)" value={draft.tool} onChange={(event) => setDraft({ ...draft, tool: event.target.value })} />
        <input className="rule-specifier" aria-label="Specifier" placeholder="Specifier (optional)" value={draft.specifier} onChange={(event) => setDraft({ ...draft, specifier: event.target.value })} />
        <select className="rule-mode-choice" aria-label="Mode" value={draft.mode} onChange={(event) => setDraft({ ...draft, mode: event.target.value === 'ask' ? 'ask' : 'deny' })}>
          <option value="deny">Deny</option>
          <option value="ask">Ask</option>
        </select>
        {draft.mode === 'ask' ? (
          <select aria-label="Approver" value={draft.approver} onChange={(event) => setDraft({ ...draft, approver: event.target.value })}>
            <option value="operator">You approve</option>
            <option value="leader">Leader approves</option>
            <option value="orchestrator">Orchestrator approves</option>
          </select>
        ) : null}
        <input className="rule-reason-input" aria-label="Reason" placeholder="Reason" value={draft.reason} onChange={(event) => setDraft({ ...draft, reason: event.target.value })} />
        <button type="submit" className="rule-add">
          Add rule
        </button>
      </form>
      {outcome ? <p className="outcome error" role="alert">{outcome}</p> : null}
    </section>
  );
}
