import { test } from 'node:test';
import assert from 'node:assert/strict';
import { applyAttentionEvent, applyProjectEvent, applySessionEvent, groupSessions, sessionsListed } from '../src/roster_state';
import { folderName } from '../src/projects_view';
import { previewText } from '../src/rewind_view';
import type { LiveEvent, ProjectView, SessionSummary } from '../src/types';

const P = '0190a0b0-0000-7000-8000-0000000000aa';
const session = (sessionId: string, extra: Partial<SessionSummary> = {}): SessionSummary => ({
  sessionId,
  role: 'peer',
  name: sessionId,
  liveness: 'live',
  dormant: false,
  parkedFailed: false,
  turnActive: false,
  archived: false,
  ...extra,
});
const project = (id: string, extra: Partial<ProjectView> = {}): ProjectView => ({
  id,
  name: 'demo',
  path: '/work/demo',
  lifecycle: 'active',
  health: 'healthy',
  fault: null,
  lastActive: 1,
  paused: null,
  ...extra,
});

test('session events keep the listed roster current', () => {
  const listed = sessionsListed([session('a'), session('b')]);
  const cases: { name: string; events: LiveEvent[]; expected: SessionSummary[] }[] = [
    { name: 'a new session is appended', events: [{ type: 'sessionSpawned', session: session('c') }], expected: [session('a'), session('b'), session('c')] },
    {
      name: 'a second spawn of a known session replaces it in place',
      events: [{ type: 'sessionSpawned', session: session('a', { title: 'Fix it' }) }],
      expected: [session('a', { title: 'Fix it' }), session('b')],
    },
    { name: 'an ended session leaves', events: [{ type: 'sessionEnded', sessionId: 'a' }], expected: [session('b')] },
    {
      name: 'parking to the log ends its turn',
      events: [
        { type: 'turnActive', sessionId: 'b', active: true },
        { type: 'livenessChanged', sessionId: 'b', liveness: 'dormant', dormant: true },
      ],
      expected: [session('a'), session('b', { liveness: 'dormant', dormant: true })],
    },
    {
      name: 'flags of one session, others untouched',
      events: [
        { type: 'parkedChanged', sessionId: 'a', parked: true },
        { type: 'sessionArchivedChanged', sessionId: 'a', archived: true },
        { type: 'sessionTitleChanged', sessionId: 'a', title: 'Parser' },
      ],
      expected: [session('a', { parkedFailed: true, archived: true, title: 'Parser' }), session('b')],
    },
    {
      name: 'a title taken away is dropped',
      events: [
        { type: 'sessionTitleChanged', sessionId: 'a', title: 'Parser' },
        { type: 'sessionTitleChanged', sessionId: 'a' },
      ],
      expected: [session('a'), session('b')],
    },
    {
      name: 'events of sessions not listed, and other kinds, change nothing',
      events: [
        { type: 'turnActive', sessionId: 'zz', active: true },
        { type: 'livenessChanged', sessionId: 'zz', liveness: 'faulted', dormant: false },
        { type: 'presenceChanged', presence: 'absent' },
      ],
      expected: [session('a'), session('b')],
    },
  ];
  for (const c of cases) assert.deepEqual(c.events.reduce(applySessionEvent, listed), c.expected, c.name);
  const untouched = [session('a')];
  assert.equal(applySessionEvent(untouched, { type: 'sessionEnded', sessionId: 'zz' }).length, 1);
  assert.equal(applySessionEvent(untouched, { type: 'presenceChanged', presence: 'present' }), untouched, 'same list when nothing changed');
});

test('attention is kept per session until it clears or the session ends', () => {
  const cases: { name: string; events: LiveEvent[]; expected: string[] }[] = [
    { name: 'raised', events: [{ type: 'statusChanged', sessionId: 'a', state: 'attention' }], expected: ['a'] },
    {
      name: 'cleared',
      events: [
        { type: 'statusChanged', sessionId: 'a', state: 'attention' },
        { type: 'statusChanged', sessionId: 'a', state: 'nominal' },
      ],
      expected: [],
    },
    {
      name: 'ended',
      events: [
        { type: 'statusChanged', sessionId: 'a', state: 'attention' },
        { type: 'statusChanged', sessionId: 'b', state: 'attention' },
        { type: 'sessionEnded', sessionId: 'a' },
      ],
      expected: ['b'],
    },
  ];
  for (const c of cases) assert.deepEqual([...c.events.reduce(applyAttentionEvent, new Set<string>())].sort(), c.expected, c.name);
});

test('project events upsert, remove and set the phase', () => {
  const Q = '0190a0b0-0000-7000-8000-0000000000bb';
  const cases: { name: string; events: LiveEvent[]; expected: ProjectView[] }[] = [
    { name: 'upsert adds', events: [{ type: 'projectUpserted', project: project(Q) }], expected: [project(P), project(Q)] },
    {
      name: 'upsert replaces in place',
      events: [{ type: 'projectUpserted', project: project(P, { paused: { kind: 'operator' } }) }],
      expected: [project(P, { paused: { kind: 'operator' } })],
    },
    { name: 'removed', events: [{ type: 'projectRemoved', projectId: P }], expected: [] },
    {
      name: 'phase set, then cleared',
      events: [
        { type: 'projectPhaseChanged', projectId: P, phase: 'design' },
        { type: 'projectPhaseChanged', projectId: P },
      ],
      expected: [project(P, { phase: null })],
    },
    { name: 'phase of an unknown project', events: [{ type: 'projectPhaseChanged', projectId: Q, phase: 'x' }], expected: [project(P)] },
  ];
  for (const c of cases) assert.deepEqual(c.events.reduce(applyProjectEvent, [project(P)]), c.expected, c.name);
});

test('sessions group by project with children under their parents, none lost to a parent cycle', () => {
  const list = [
    session('child', { projectId: P, parentId: 'orch' }),
    session('tav', { role: 'tav' }),
    session('orch', { projectId: P, role: 'orchestrator' }),
    session('grandchild', { projectId: P, parentId: 'child' }),
    session('x', { projectId: P, parentId: 'y' }),
    session('y', { projectId: P, parentId: 'x' }),
  ];
  const groups = groupSessions(list).map((group) => ({ projectId: group.projectId, rows: group.sessions.map((row) => `${row.depth}:${row.entry.sessionId}`) }));
  assert.deepEqual(groups, [
    { projectId: undefined, rows: ['0:tav'] },
    { projectId: P, rows: ['0:orch', '1:child', '2:grandchild', '0:x', '1:y'] },
  ]);
});

test('folder names and rewind previews as text', () => {
  const names: [string, string][] = [
    ['/home/me/demo', 'demo'],
    ['/home/me/demo/', 'demo'],
    ['/', ''],
  ];
  for (const [path, expected] of names) assert.equal(folderName(path), expected, path);
  assert.equal(previewText([]), 'Nothing would change.');
  assert.equal(
    previewText([
      { path: 'src/a.txt', added: 2, removed: 1, change: 'modified' },
      { path: 'notes/new file.md', added: 0, removed: 4, change: 'deleted' },
      { path: 'b', added: 3, removed: 0, change: 'created' },
    ]),
    'M src/a.txt  +2 -1\nD notes/new file.md  +0 -4\nA b  +3 -0',
  );
});
