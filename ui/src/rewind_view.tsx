// Rewind: a project's timeline of snapshots and restores. The operator picks a snapshot, previews
// what a rewind to it would change (as a text diff summary, nothing on disk moves), and applies it,
// for the whole project or for the paths ticked.
import { useCallback, useEffect, useState } from 'react';
import { errorText } from './bridge';
import type { RewindFileChange, RewindTimelineEntry } from './types';

type Invoke = <T>(name: string, args?: unknown) => Promise<T>;

const changeMark: Record<RewindFileChange['change'], string> = { modified: 'M', created: 'A', deleted: 'D' };

// The preview as text: one line per file, its change mark, its path and the lines it moves.
export function previewText(changes: RewindFileChange[]): string {
  if (changes.length === 0) return 'Nothing would change.';
  return changes.map((change) => `${changeMark[change.change] ?? '?'} ${change.path}  +${change.added} -${change.removed}`).join('\n');
}

// Which way each file moves when rewound: the preview reports the change the rewind makes.
export function changeWord(change: RewindFileChange['change']): string {
  return change === 'created' ? 'comes back' : change === 'deleted' ? 'goes away' : 'changes';
}

const whenText = (micros: number) => new Date(micros / 1000).toLocaleString();

export function RewindPanel({ projectId, revision, invoke }: { projectId: string; revision: number; invoke: Invoke }) {
  const [history, setHistory] = useState<RewindTimelineEntry[] | undefined>();
  const [historyError, setHistoryError] = useState<string | undefined>();
  const [chosen, setChosen] = useState<string | undefined>();
  const [paths, setPaths] = useState<ReadonlySet<string>>(new Set());
  const [preview, setPreview] = useState<RewindFileChange[] | undefined>();
  const [applied, setApplied] = useState<RewindFileChange[] | undefined>();
  const [failure, setFailure] = useState<string | undefined>();
  const [busy, setBusy] = useState(false);

  const read = useCallback(async () => {
    try {
      const entries = await invoke<RewindTimelineEntry[]>('rewind_history', { projectId });
      setHistory(entries);
      setHistoryError(undefined);
    } catch (error) {
      setHistoryError(errorText(error));
    }
  }, [invoke, projectId]);

  // The timeline grows with each turn that changes files: read again when the project's files change.
  useEffect(() => {
    void read();
  }, [read, revision]);

  const choose = (tree: string) => {
    setChosen(tree);
    setPaths(new Set());
    setPreview(undefined);
    setApplied(undefined);
    setFailure(undefined);
  };

  const selection = () => (paths.size > 0 ? [...paths] : undefined);

  const run = async (command: 'rewind_preview' | 'rewind_apply') => {
    if (!chosen) return;
    setBusy(true);
    setFailure(undefined);
    try {
      const changes = await invoke<RewindFileChange[]>(command, { projectId, to: chosen, paths: selection() });
      if (command === 'rewind_preview') {
        setPreview(changes);
        setApplied(undefined);
      } else {
        setApplied(changes);
        setPreview(undefined);
        void read();
      }
    } catch (error) {
      setFailure(`${command === 'rewind_preview' ? 'Could not preview the rewind' : 'Could not rewind'}: ${errorText(error)}`);
    } finally {
      setBusy(false);
    }
  };

  const entry = history?.find((row) => row.kind === 'snapshot' && row.tree === chosen);
  return (
    <section className="rewind" aria-label="Rewind">
      <h4>Rewind</h4>
      {historyError ? <p className="outcome error">Could not read the timeline: {historyError}</p> : null}
      {history === undefined && !historyError ? <p className="loading">Reading…</p> : null}
      {history && history.length === 0 ? <p className="empty-list">No snapshot yet: one is taken at each turn that changes files.</p> : null}
      {history && history.length > 0 ? (
        <ol className="timeline">
          {history.map((row, index) => (
            <li key={`${row.kind}-${row.tree}-${row.atMicros}-${index}`} className={`timeline-entry kind-${row.kind}${row.tree === chosen && row.kind === 'snapshot' ? ' current' : ''}`} data-tree={row.tree} data-at={row.atMicros}>
              {row.kind === 'snapshot' ? (
                <button type="button" className="link snapshot" onClick={() => choose(row.tree)}>
                  Snapshot {row.tree.slice(0, 10)}
                </button>
              ) : (
                <span className="restore">Restored to {row.tree.slice(0, 10)}</span>
              )}{' '}
              <span className="timeline-meta">
                {whenText(row.atMicros)} by {row.actor}
              </span>
              {row.paths.length > 0 ? <span className="timeline-paths">{row.paths.join(', ')}</span> : null}
            </li>
          ))}
        </ol>
      ) : null}
      {entry ? (
        <div className="rewind-choice" data-tree={entry.tree}>
          {entry.paths.length > 0 ? (
            <fieldset className="rewind-paths">
              <legend>Only these paths (none ticked: the whole project)</legend>
              {entry.paths.map((path) => (
                <label key={path} className="option">
                  <input
                    type="checkbox"
                    checked={paths.has(path)}
                    onChange={(event) => {
                      const next = new Set(paths);
                      if (event.target.checked) next.add(path);
                      else next.delete(path);
                      setPaths(next);
                      setPreview(undefined);
                    }}
                  />{' '}
                  {path}
                </label>
              ))}
            </fieldset>
          ) : null}
          <div className="rewind-actions">
            <button type="button" className="rewind-preview" disabled={busy} onClick={() => void run('rewind_preview')}>
              Preview
            </button>
            <button type="button" className="danger rewind-apply" disabled={busy || preview === undefined} onClick={() => void run('rewind_apply')}>
              Rewind to this snapshot
            </button>
          </div>
          {preview ? (
            <pre className="code rewind-diff" aria-label="What the rewind changes">
              <code>{previewText(preview)}</code>
            </pre>
          ) : null}
          {applied ? (
            <div className="outcome ok rewind-applied">
              <p>{applied.length === 0 ? 'Nothing needed to change.' : `Rewound ${applied.length} file${applied.length === 1 ? '' : 's'}:`}</p>
              {applied.length > 0 ? (
                <ul>
                  {applied.map((change) => (
                    <li key={change.path}>
                      {change.path} {changeWord(change.change)}
                    </li>
                  ))}
                </ul>
              ) : null}
            </div>
          ) : null}
          {failure ? <p className="outcome error">{failure}</p> : null}
        </div>
      ) : null}
    </section>
  );
}
