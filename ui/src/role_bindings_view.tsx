// The model each role runs on. The operator edits a role's model and endpoint (or applies a preset)
// and saves; when a changed role still has chats, the host answers the decisions to take (move every
// chat to the new model, or keep the running ones on the old) and the save is sent again with them.
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText } from './bridge';

type Invoke = <T>(name: string, args?: unknown) => Promise<T>;

export interface ModelBinding {
  model: string;
  upstream: string;
  effort?: string;
  kind?: string;
}
export type RoleBindings = Record<string, ModelBinding>;
export type SettingsDocument = Record<string, unknown> & { bindings?: RoleBindings };

export interface RoleChangeDecision {
  role: string;
  currentModel: string;
  newModel: string;
  liveAgents: number;
  parkedAgents: number;
}
export type SettingsSaveOutcome =
  | { status: 'saved'; affectedChats: number; deferredChats: number }
  | { status: 'decisionNeeded'; decisions: RoleChangeDecision[] };
export type RoleChoice = 'moveAll' | 'keepExisting';

interface Preset {
  id: string;
  name: string;
  blurb: string;
  bindings: RoleBindings;
}

// The document to save: the settings as read with the edited bindings, and the preset named when
// the operator applied one and did not change it afterwards.
export function documentToSave(read: SettingsDocument, bindings: RoleBindings, preset: Preset | undefined): SettingsDocument {
  const document: SettingsDocument = { ...read, bindings };
  if (preset && sameBindings(preset.bindings, bindings)) document.applied_preset = { id: preset.id, bindings: preset.bindings };
  return document;
}

export function sameBindings(left: RoleBindings, right: RoleBindings): boolean {
  const keys = new Set([...Object.keys(left), ...Object.keys(right)]);
  for (const key of keys) {
    const a = left[key];
    const b = right[key];
    if (!a || !b || a.model !== b.model || a.upstream !== b.upstream || (a.effort ?? null) !== (b.effort ?? null) || (a.kind ?? null) !== (b.kind ?? null)) return false;
  }
  return true;
}

export function savedText(outcome: { affectedChats: number; deferredChats: number }): string {
  if (outcome.affectedChats === 0) return 'Saved.';
  const now = outcome.affectedChats - outcome.deferredChats;
  return `Saved: ${outcome.affectedChats} chat${outcome.affectedChats === 1 ? '' : 's'} take the new model${outcome.deferredChats > 0 ? ` (${now} now, ${outcome.deferredChats} when they next wake)` : ''}.`;
}

export function RoleBindingsEditor({ invoke }: { invoke: Invoke }) {
  const [read, setRead] = useState<SettingsDocument | undefined>();
  const [bindings, setBindings] = useState<RoleBindings>({});
  const [presets, setPresets] = useState<Preset[]>([]);
  const [applied, setApplied] = useState<Preset | undefined>();
  const [decisions, setDecisions] = useState<RoleChangeDecision[] | undefined>();
  const [choices, setChoices] = useState<Record<string, RoleChoice>>({});
  const [outcome, setOutcome] = useState<{ ok: boolean; text: string } | undefined>();
  const [busy, setBusy] = useState(false);
  // The question about running chats appears below a long table: bring it into view when asked.
  const decisionsBlock = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (decisions) decisionsBlock.current?.scrollIntoView({ block: 'nearest' });
  }, [decisions]);

  const load = useCallback(async () => {
    try {
      const document = await invoke<SettingsDocument>('settings_get');
      setRead(document);
      setBindings(document.bindings ?? {});
      setApplied(undefined);
    } catch (error) {
      setOutcome({ ok: false, text: `Could not read the settings: ${errorText(error)}` });
    }
  }, [invoke]);

  useEffect(() => {
    void load();
    invoke<Preset[]>('settings_presets').then(setPresets, (error) => setOutcome({ ok: false, text: `Could not read the presets: ${errorText(error)}` }));
  }, [load, invoke]);

  const edit = (role: string, change: Partial<ModelBinding>) => {
    setBindings((all) => ({ ...all, [role]: { ...(all[role] ?? { model: '', upstream: '' }), ...change } }));
    setDecisions(undefined);
    setOutcome(undefined);
  };

  const save = async (withChoices: Record<string, RoleChoice> | null) => {
    if (!read) return;
    setBusy(true);
    setOutcome(undefined);
    try {
      const reply = await invoke<SettingsSaveOutcome>('settings_save', { settings: documentToSave(read, bindings, applied), choices: withChoices });
      if (reply.status === 'decisionNeeded') {
        setDecisions(reply.decisions);
        setChoices(Object.fromEntries(reply.decisions.map((decision) => [decision.role, 'moveAll' as RoleChoice])));
      } else {
        setDecisions(undefined);
        setOutcome({ ok: true, text: savedText(reply) });
        await load();
      }
    } catch (error) {
      setOutcome({ ok: false, text: errorText(error) });
    } finally {
      setBusy(false);
    }
  };

  const roles = Object.keys(bindings);
  return (
    <section className="setting-group role-bindings" aria-label="Models">
      <h3>Models</h3>
      {presets.length > 0 ? (
        <p className="presets">
          {presets.map((preset) => (
            <button
              key={preset.id}
              type="button"
              className={`preset${applied?.id === preset.id ? ' current' : ''}`}
              data-preset={preset.id}
              title={preset.blurb}
              onClick={() => {
                setBindings(preset.bindings);
                setApplied(preset);
                setDecisions(undefined);
                setOutcome(undefined);
              }}
            >
              {preset.name}
            </button>
          ))}
        </p>
      ) : null}
      {read === undefined && !outcome ? <p className="loading">Reading…</p> : null}
      <form
        className="bindings-form"
        onSubmit={(event) => {
          event.preventDefault();
          void save(null);
        }}
      >
        <table className="bindings">
          <thead>
            <tr>
              <th>Role</th>
              <th>Model</th>
              <th>Endpoint</th>
            </tr>
          </thead>
          <tbody>
            {roles.map((role) => (
              <tr key={role} data-role={role}>
                <td>{role}</td>
                <td>
                  <input aria-label={`Model of ${role}`} className="binding-model" value={bindings[role].model} onChange={(event) => edit(role, { model: event.target.value })} />
                </td>
                <td>
                  <input aria-label={`Endpoint of ${role}`} className="binding-upstream" value={bindings[role].upstream} onChange={(event) => edit(role, { upstream: event.target.value })} />
                </td>
              </tr>
            ))}
          </tbody>
        </table>
        <button type="submit" className="bindings-save" disabled={busy || read === undefined || decisions !== undefined}>
          Save models
        </button>
      </form>
      {decisions ? (
        <div className="role-decisions" ref={decisionsBlock} role="group" aria-label="What becomes of the running chats">
          {decisions.map((decision) => (
            <fieldset key={decision.role} className="role-decision" data-role={decision.role}>
              <legend>
                {decision.role}: {decision.currentModel || 'no model'} → {decision.newModel}, with {decision.liveAgents} running and {decision.parkedAgents} parked chat
                {decision.liveAgents + decision.parkedAgents === 1 ? '' : 's'}
              </legend>
              {(['moveAll', 'keepExisting'] as RoleChoice[]).map((choice) => (
                <label key={choice} className="option">
                  <input
                    type="radio"
                    name={`choice-${decision.role}`}
                    value={choice}
                    checked={choices[decision.role] === choice}
                    onChange={() => setChoices((all) => ({ ...all, [decision.role]: choice }))}
                  />{' '}
                  {choice === 'moveAll' ? 'Move every chat to the new model' : 'Keep the existing chats on their model'}
                </label>
              ))}
            </fieldset>
          ))}
          <div className="ruling-actions">
            <button type="button" className="decisions-save" disabled={busy} onClick={() => void save(choices)}>
              Save with these choices
            </button>
            <button type="button" disabled={busy} onClick={() => setDecisions(undefined)}>
              Cancel
            </button>
          </div>
        </div>
      ) : null}
      {outcome ? (
        <p className={`outcome ${outcome.ok ? 'ok' : 'error'}`} role={outcome.ok ? 'status' : 'alert'}>
          {outcome.text}
        </p>
      ) : null}
    </section>
  );
}
