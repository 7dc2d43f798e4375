// The pause state: what the operator paused, and what budgets, credits and maintenance hold. Read
// once after each load and replaced by every `pauseStateChanged`.
import type { PauseStateView, PauseTarget } from './types';

type Invoke = <T>(name: string, args?: unknown) => Promise<T>;
type Report = (what: string, error: unknown) => void;

function targetText(target: PauseTarget): string {
  switch (target.kind) {
    case 'global':
      return 'everything';
    case 'project':
      return `project ${target.projectId}`;
    case 'workflow':
      return `workflow ${target.workflowId}`;
    case 'session':
      return `session ${target.sessionId}`;
  }
}

const dollars = (micros: number) => `$${(micros / 1_000_000).toFixed(2)}`;

export function globallyPaused(state: PauseStateView | undefined): boolean {
  return state?.operatorDecisions.some((entry) => entry.target.kind === 'global' && entry.decision === 'paused') ?? false;
}

export function PauseBar({ state, invoke, report }: { state: PauseStateView | undefined; invoke: Invoke; report: Report }) {
  const paused = globallyPaused(state);
  const lines: string[] = [];
  for (const hold of state?.budgetHolds ?? []) lines.push(`Budget hold on ${targetText(hold.target)}: ${dollars(hold.spentUsdMicros)} of ${dollars(hold.capUsdMicros)} spent.`);
  for (const target of state?.outOfCredits ?? []) lines.push(`Out of credits: ${targetText(target)} waits.`);
  for (const hold of state?.maintenanceHolds ?? []) lines.push(`Held for ${hold.op === 'export' ? 'an export' : 'an update'}: ${targetText(hold.target)}.`);
  for (const entry of state?.operatorDecisions ?? []) if (entry.decision === 'paused' && entry.target.kind !== 'global') lines.push(`You paused ${targetText(entry.target)}.`);
  if (state?.admissionDenied) lines.push('New work is not admitted right now.');
  return (
    <section className={`pause-bar${paused ? ' paused' : ''}`} aria-label="Pause">
      {paused ? <p className="pause-state">Everything is paused.</p> : null}
      {lines.map((line, index) => (
        <p key={index} className="pause-line">
          {line}
        </p>
      ))}
      <button
        type="button"
        className="global-pause"
        onClick={() => invoke(paused ? 'global_resume' : 'global_pause').catch((error) => report(paused ? 'Could not resume' : 'Could not pause', error))}
      >
        {paused ? 'Resume all' : 'Pause all'}
      </button>
    </section>
  );
}
