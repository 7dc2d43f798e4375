// The sessions and projects the window lists: read once after each load (`session_list`,
// `project_list`) and kept current by the live stream. Pure functions of the previous list and one
// input, so that a list read racing the stream can be tested as a table of event sequences.
import type { LiveEvent, ProjectView, SessionSummary } from './types';

// A list read replaces what the stream built before it; the stream's later events refine it.
export function sessionsListed(listed: SessionSummary[]): SessionSummary[] {
  return [...listed];
}

function updateSession(list: SessionSummary[], sessionId: string, change: (entry: SessionSummary) => SessionSummary): SessionSummary[] {
  const index = list.findIndex((entry) => entry.sessionId === sessionId);
  if (index < 0) return list;
  const next = [...list];
  next[index] = change(list[index]);
  return next;
}

// One live event applied to the session list; kinds that say nothing about the roster leave it as it is.
export function applySessionEvent(list: SessionSummary[], event: LiveEvent): SessionSummary[] {
  switch (event.type) {
    case 'sessionSpawned': {
      const index = list.findIndex((entry) => entry.sessionId === event.session.sessionId);
      if (index < 0) return [...list, event.session];
      const next = [...list];
      next[index] = event.session;
      return next;
    }
    case 'sessionEnded':
      return list.filter((entry) => entry.sessionId !== event.sessionId);
    case 'livenessChanged':
      return updateSession(list, event.sessionId, (entry) => ({
        ...entry,
        liveness: event.liveness,
        dormant: event.dormant,
        // A parked session runs no turn.
        turnActive: event.dormant ? false : entry.turnActive,
      }));
    case 'turnActive':
      return updateSession(list, event.sessionId, (entry) => ({ ...entry, turnActive: event.active }));
    case 'parkedChanged':
      return updateSession(list, event.sessionId, (entry) => ({ ...entry, parkedFailed: event.parked }));
    case 'sessionArchivedChanged':
      return updateSession(list, event.sessionId, (entry) => ({ ...entry, archived: event.archived }));
    case 'sessionTitleChanged':
      return updateSession(list, event.sessionId, (entry) => {
        const { title: _old, ...rest } = entry;
        return event.title === undefined ? rest : { ...rest, title: event.title };
      });
    default:
      return list;
  }
}

// The sessions that flag attention (`statusChanged`): kept apart from the list, since a session may
// flag before its `sessionSpawned` arrives.
export function applyAttentionEvent(attention: ReadonlySet<string>, event: LiveEvent): ReadonlySet<string> {
  if (event.type === 'statusChanged') {
    if ((event.state === 'attention') === attention.has(event.sessionId)) return attention;
    const next = new Set(attention);
    if (event.state === 'attention') next.add(event.sessionId);
    else next.delete(event.sessionId);
    return next;
  }
  if (event.type === 'sessionEnded' && attention.has(event.sessionId)) {
    const next = new Set(attention);
    next.delete(event.sessionId);
    return next;
  }
  return attention;
}

// One live event applied to the project list.
export function applyProjectEvent(list: ProjectView[], event: LiveEvent): ProjectView[] {
  switch (event.type) {
    case 'projectUpserted': {
      const index = list.findIndex((entry) => entry.id === event.project.id);
      if (index < 0) return [...list, event.project];
      const next = [...list];
      next[index] = event.project;
      return next;
    }
    case 'projectRemoved':
      return list.filter((entry) => entry.id !== event.projectId);
    case 'projectPhaseChanged': {
      const index = list.findIndex((entry) => entry.id === event.projectId);
      if (index < 0) return list;
      const next = [...list];
      next[index] = { ...list[index], phase: event.phase ?? null };
      return next;
    }
    default:
      return list;
  }
}

// What a session is called in lists: its title when it has one, else its name.
export function sessionLabel(entry: SessionSummary): string {
  return entry.title && entry.title.trim() !== '' ? entry.title : entry.name;
}

// Sessions grouped by project in list order (no project first), each group's children right after
// their parent so a tree reads top-down.
export function groupSessions(list: SessionSummary[]): { projectId: string | undefined; sessions: { entry: SessionSummary; depth: number }[] }[] {
  const groups = new Map<string | undefined, SessionSummary[]>();
  for (const entry of list) {
    const key = entry.projectId;
    const group = groups.get(key);
    if (group) group.push(entry);
    else groups.set(key, [entry]);
  }
  const ordered = [...groups.entries()].sort(([left], [right]) => (left === undefined ? -1 : right === undefined ? 1 : 0));
  return ordered.map(([projectId, sessions]) => {
    const ids = new Set(sessions.map((entry) => entry.sessionId));
    const children = new Map<string, SessionSummary[]>();
    const roots: SessionSummary[] = [];
    for (const entry of sessions) {
      if (entry.parentId && ids.has(entry.parentId) && entry.parentId !== entry.sessionId) {
        const siblings = children.get(entry.parentId);
        if (siblings) siblings.push(entry);
        else children.set(entry.parentId, [entry]);
      } else roots.push(entry);
    }
    const out: { entry: SessionSummary; depth: number }[] = [];
    const seen = new Set<string>();
    const visit = (entry: SessionSummary, depth: number) => {
      if (seen.has(entry.sessionId)) return;
      seen.add(entry.sessionId);
      out.push({ entry, depth });
      for (const child of children.get(entry.sessionId) ?? []) visit(child, depth + 1);
    };
    for (const root of roots) visit(root, 0);
    // A parent cycle leaves entries no root reaches: they are listed at the top level, never lost.
    for (const entry of sessions) visit(entry, 0);
    return { projectId, sessions: out };
  });
}
