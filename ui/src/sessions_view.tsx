// Sessions: every live and dormant session of the roster, grouped by project, each with its card,
// its subagents and the operator's controls (open its chat, pause and unpause, archive, despawn).
// The list itself is the App's, kept current by the live stream; the card and the subagents are read
// when a session is selected and again when the stream says the session changed.
import { useEffect, useState, type RefObject } from 'react';
import { Splitter, usePanel, type PanelName } from './panels';
import { errorText } from './bridge';
import { groupSessions, sessionLabel } from './roster_state';
import type { PauseStateView, ProjectView, SessionCard, SessionSummary, SubagentEntry } from './types';

type Invoke = <T>(name: string, args?: unknown) => Promise<T>;
type Report = (what: string, error: unknown) => void;

export function sessionPaused(pause: PauseStateView | undefined, sessionId: string): boolean {
  return (
    pause?.operatorDecisions.some((entry) => entry.target.kind === 'session' && entry.target.sessionId === sessionId && entry.decision === 'paused') ?? false
  );
}

function stateText(entry: SessionSummary, attention: boolean): string {
  const parts: string[] = [entry.liveness];
  if (entry.turnActive) parts.push('working');
  if (entry.parkedFailed) parts.push('parked');
  if (entry.archived) parts.push('archived');
  if (attention) parts.push('needs attention');
  return parts.join(', ');
}

const timeText = (micros: number | null) => (micros === null ? 'never' : new Date(micros / 1000).toLocaleString());

export function SessionsView(props: {
  sessions: SessionSummary[];
  listError: string | undefined;
  projects: ProjectView[];
  attention: ReadonlySet<string>;
  pause: PauseStateView | undefined;
  selected: string | undefined;
  detailSize: number | undefined;
  onPanelResized: (panel: PanelName, size: number) => void;
  onSelect: (sessionId: string | undefined) => void;
  onOpenChat: (sessionId: string) => void;
  invoke: Invoke;
  report: Report;
}) {
  const { sessions, listError, projects, attention, pause, selected, detailSize, onPanelResized, onSelect, onOpenChat, invoke, report } = props;
  const detailPanel = usePanel<HTMLElement>('detail', detailSize);
  const [showArchived, setShowArchived] = useState(false);
  const shown = sessions.filter((entry) => showArchived || !entry.archived || entry.sessionId === selected);
  const groups = groupSessions(shown);
  const projectName = (id: string | undefined) => (id === undefined ? 'Outside projects' : projects.find((entry) => entry.id === id)?.name ?? `Project ${id}`);
  const current = sessions.find((entry) => entry.sessionId === selected);
  return (
    <section className="sessions-view" aria-label="Sessions">
      <header className="view-header">
        <h2>Sessions</h2>
      </header>
      <div className="view-split">
        <div className="view-body session-list">
          {listError ? <p className="outcome error">Could not list the sessions: {listError}</p> : null}
          {groups.length === 0 && !listError ? <p className="empty-list">No session runs or waits.</p> : null}
          {groups.map((group) => (
            <section key={group.projectId ?? '-'} className="session-group" data-project-id={group.projectId ?? ''}>
              <h3>{projectName(group.projectId)}</h3>
              <ul className="sessions">
                {group.sessions.map(({ entry, depth }) => (
                  <li
                    key={entry.sessionId}
                    className={`session-row depth-${Math.min(depth, 4)}${entry.sessionId === selected ? ' current' : ''}${entry.archived ? ' archived' : ''}`}
                    data-session-id={entry.sessionId}
                  >
                    <button type="button" className="session-name" aria-current={entry.sessionId === selected ? 'true' : undefined} onClick={() => onSelect(entry.sessionId)}>
                      <span className="session-label">{sessionLabel(entry)}</span>
                      <span className="session-role">{entry.agentType ?? entry.role}</span>
                      <span className={`session-state liveness-${entry.liveness}`}>{stateText(entry, attention.has(entry.sessionId))}</span>
                    </button>
                  </li>
                ))}
              </ul>
            </section>
          ))}
          <label className="toggle">
            <input type="checkbox" checked={showArchived} onChange={(event) => setShowArchived(event.target.checked)} /> Show archived
          </label>
        </div>
        {current ? <Splitter name="detail" panel={detailPanel} side="right" onResized={onPanelResized} /> : null}
        {current ? (
          <SessionDetail
            panel={detailPanel}
            key={current.sessionId}
            entry={current}
            paused={sessionPaused(pause, current.sessionId)}
            onOpenChat={onOpenChat}
            onSelect={onSelect}
            invoke={invoke}
            report={report}
          />
        ) : null}
      </div>
    </section>
  );
}

function SessionDetail(props: {
  panel: RefObject<HTMLElement>;
  entry: SessionSummary;
  paused: boolean;
  onOpenChat: (sessionId: string) => void;
  onSelect: (sessionId: string | undefined) => void;
  invoke: Invoke;
  report: Report;
}) {
  const { panel, entry, paused, onOpenChat, onSelect, invoke, report } = props;
  const [card, setCard] = useState<SessionCard | undefined>();
  const [cardError, setCardError] = useState<string | undefined>();
  const [subagents, setSubagents] = useState<SubagentEntry[] | undefined>();
  const [confirmingDespawn, setConfirmingDespawn] = useState(false);
  const [busy, setBusy] = useState(false);
  const { sessionId } = entry;

  // Read again when the session's state moves: its card carries the last directive and activity.
  useEffect(() => {
    let cancelled = false;
    invoke<SessionCard>('session_card', { sessionId }).then(
      (value) => {
        if (cancelled) return;
        setCard(value);
        setCardError(undefined);
      },
      (error) => {
        if (!cancelled) setCardError(errorText(error));
      },
    );
    invoke<SubagentEntry[]>('session_subagents', { sessionId }).then(
      (value) => {
        if (!cancelled) setSubagents(value);
      },
      (error) => {
        if (!cancelled) report('Could not list the subagents', error);
      },
    );
    return () => {
      cancelled = true;
    };
  }, [sessionId, entry.turnActive, entry.dormant, entry.archived, invoke, report]);

  const act = async (what: string, command: string) => {
    setBusy(true);
    try {
      await invoke(command, { sessionId });
    } catch (error) {
      report(what, error);
    } finally {
      setBusy(false);
    }
  };

  return (
    <aside className="session-detail" ref={panel} aria-label="Session" data-session-id={sessionId}>
      <h3 className="session-detail-title">{card?.title ?? sessionLabel(entry)}</h3>
      <p className="session-handle">{sessionId}</p>
      {cardError ? <p className="outcome error">Could not read the session's card: {cardError}</p> : null}
      {card ? (
        <dl className="session-card">
          <dt>Model</dt>
          <dd className="card-model">
            {card.binding.effectiveBinding.model}
            {card.binding.overrideBinding ? ' (this session only)' : ` (the ${card.binding.role} role's)`}
          </dd>
          {card.binding.contextWindow > 0 ? (
            <>
              <dt>Context</dt>
              <dd>
                {card.binding.contextTokens.toLocaleString()} of {card.binding.contextWindow.toLocaleString()} tokens
              </dd>
            </>
          ) : null}
          <dt>Last active</dt>
          <dd>{timeText(card.lastActiveMicros)}</dd>
          {card.lastDirective ? (
            <>
              <dt>Last directive</dt>
              <dd className="last-directive">
                <span className="from">
                  from {card.lastDirective.senderTier}
                  {card.lastDirective.senderHandle ? ` (${card.lastDirective.senderHandle})` : ''}
                </span>
                <span className="directive-text">{card.lastDirective.text}</span>
              </dd>
            </>
          ) : null}
        </dl>
      ) : null}
      <div className="session-actions">
        <button type="button" className="open-chat" onClick={() => onOpenChat(sessionId)}>
          Open chat
        </button>
        {paused ? (
          <button type="button" className="session-unpause" disabled={busy} onClick={() => void act('Could not unpause the session', 'session_unpause')}>
            Unpause
          </button>
        ) : (
          <button type="button" className="session-pause" disabled={busy} onClick={() => void act('Could not pause the session', 'session_pause')}>
            Pause
          </button>
        )}
        {entry.archived ? (
          <button type="button" className="session-unarchive" disabled={busy} onClick={() => void act('Could not unarchive the session', 'session_unarchive')}>
            Unarchive
          </button>
        ) : (
          <button type="button" className="session-archive" disabled={busy} onClick={() => void act('Could not archive the session', 'session_archive')}>
            Archive
          </button>
        )}
        {entry.role !== 'tav' ? (
          confirmingDespawn ? (
            <>
              <button
                type="button"
                className="danger session-despawn-confirm"
                disabled={busy}
                onClick={() => {
                  setConfirmingDespawn(false);
                  void act('Could not despawn the session', 'session_despawn');
                }}
              >
                Despawn for good
              </button>
              <button type="button" onClick={() => setConfirmingDespawn(false)}>
                Keep
              </button>
            </>
          ) : (
            <button type="button" className="danger session-despawn" disabled={busy} onClick={() => setConfirmingDespawn(true)}>
              Despawn
            </button>
          )
        ) : null}
      </div>
      <h4>Subagents</h4>
      {subagents === undefined ? <p className="loading">Reading…</p> : null}
      {subagents && subagents.length === 0 ? <p className="empty-list">None started.</p> : null}
      {subagents && subagents.length > 0 ? (
        <ul className="subagents">
          {subagents.map((child) => (
            <li key={child.handle} className="subagent" data-session-id={child.handle}>
              <button type="button" className="link" onClick={() => onSelect(child.handle)}>
                {child.agentType}
              </button>{' '}
              <button type="button" className="link" onClick={() => onOpenChat(child.handle)}>
                Open chat
              </button>
            </li>
          ))}
        </ul>
      ) : null}
    </aside>
  );
}
