import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  applyLiveEvent,
  emptyChat,
  messageFailed,
  messageSending,
  messageSent,
  transcriptLoaded,
  earlierLoaded,
  type ChatState,
} from '../src/chat_state';
import type { LiveEvent, TranscriptItem, TranscriptPage } from '../src/types';

const S = 'tav-0190a0b0-0000-7000-8000-000000000001';
const OTHER = 'tav-0190a0b0-0000-7000-8000-000000000002';

const answer = (delta: string, sessionId = S): LiveEvent => ({ type: 'answerDelta', sessionId, delta });
const reasoning = (delta: string): LiveEvent => ({ type: 'reasoningDelta', sessionId: S, delta });
const batch = (...deltas: LiveEvent[]): LiveEvent => ({ type: 'deltaBatch', deltas: deltas as never });
const committed = (kind: 'answer' | 'thinking'): LiveEvent => ({ type: 'segmentCommitted', sessionId: S, turnId: '3', kind });
const active = (on: boolean, sessionId = S): LiveEvent => ({ type: 'turnActive', sessionId, active: on });
const said = (id: number, author: string, text: string, clientRefs: string[] = []): TranscriptItem => ({
  kind: 'message',
  id: String(id),
  author,
  text,
  ts: '1700000000000',
  clientRefs,
});
const appended = (turn: TranscriptItem, sessionId = S): LiveEvent => ({ type: 'turnAppended', sessionId, turn });
const page = (turns: TranscriptItem[], hasEarlier = false, windowStartSeq = 0): TranscriptPage => ({ turns, hasEarlier, windowStartSeq });

type Step = LiveEvent | ((state: ChatState) => ChatState);
const run = (steps: Step[], start = emptyChat(S)) =>
  steps.reduce((state, step) => (typeof step === 'function' ? step(state) : applyLiveEvent(state, step)), start);
const ids = (state: ChatState) => state.items.map((item) => item.id);

test('streamed text grows and is reset by the events that end a segment', () => {
  const cases: { name: string; steps: Step[]; answer: string; reasoning: string; active?: boolean }[] = [
    { name: 'batches join in order', steps: [active(true), batch(answer('Hel'), answer('lo')), answer(', Tav')], answer: 'Hello, Tav', reasoning: '' },
    { name: 'deltas of another session are not ours', steps: [batch(answer('a'), answer('b', OTHER), answer('c'))], answer: 'ac', reasoning: '' },
    { name: 'answer commit resets only the answer', steps: [batch(reasoning('think'), answer('say')), committed('answer')], answer: '', reasoning: 'think' },
    { name: 'thinking commit resets only the reasoning', steps: [batch(reasoning('think'), answer('say')), committed('thinking')], answer: 'say', reasoning: '' },
    { name: 'reasoning cleared', steps: [reasoning('abc'), { type: 'reasoningCleared', sessionId: S }], answer: '', reasoning: '' },
    { name: 'another session clearing leaves ours', steps: [reasoning('abc'), { type: 'reasoningCleared', sessionId: OTHER }], answer: '', reasoning: 'abc' },
    { name: 'the end of a turn keeps the text until its item', steps: [active(true), answer('done'), active(false)], answer: 'done', reasoning: '', active: false },
    { name: 'a new turn starts empty', steps: [answer('old'), active(false), active(true), answer('new')], answer: 'new', reasoning: '', active: true },
    { name: 'another session ending is not ours', steps: [active(true), active(false, OTHER)], answer: '', reasoning: '', active: true },
  ];
  for (const c of cases) {
    const state = run(c.steps);
    assert.equal(state.answer, c.answer, c.name);
    assert.equal(state.reasoning, c.reasoning, c.name);
    if (c.active !== undefined) assert.equal(state.turnActive, c.active, c.name);
  }
});

test('tool output collects per tool use', () => {
  const tool = (toolUseId: string, delta: string): LiveEvent => ({ type: 'toolOutputDelta', sessionId: S, toolUseId, delta });
  const state = run([active(true), batch(tool('7', 'a'), tool('8', 'x'), tool('7', 'b'))]);
  assert.deepEqual(state.toolOutput, { '7': 'ab', '8': 'x' });
  assert.deepEqual(run([active(true), tool('7', 'a'), active(false)]).toolOutput, {});
});

test('committed items replace their streamed text and show once', () => {
  const cases: { name: string; steps: Step[]; items: string[]; answer: string }[] = [
    { name: 'item after its deltas and commit', steps: [batch(answer('Hi')), committed('answer'), appended(said(5, 'tav', 'Hi'))], items: ['5'], answer: '' },
    { name: 'item before the commit clears the equal buffer', steps: [batch(answer('Hi')), appended(said(5, 'tav', 'Hi'))], items: ['5'], answer: '' },
    { name: 'an earlier segment does not clear a later one', steps: [batch(answer('second')), appended(said(5, 'tav', 'first'))], items: ['5'], answer: 'second' },
    { name: 'an operator message never clears the answer', steps: [answer('Hi'), appended(said(4, 'operator', 'Hi'))], items: ['4'], answer: 'Hi' },
    { name: 'the same item twice shows once', steps: [appended(said(5, 'tav', 'a')), appended(said(5, 'tav', 'a'))], items: ['5'], answer: '' },
    { name: 'out of order items are ordered by sequence', steps: [appended(said(9, 'tav', 'b')), appended(said(6, 'tav', 'a'))], items: ['6', '9'], answer: '' },
    { name: 'sequence numbers compare as numbers', steps: [appended(said(10, 'tav', 'b')), appended(said(9, 'tav', 'a'))], items: ['9', '10'], answer: '' },
    { name: 'another session’s items are not ours', steps: [appended(said(5, 'tav', 'a'), OTHER)], items: [], answer: '' },
  ];
  for (const c of cases) {
    const state = run(c.steps);
    assert.deepEqual(ids(state), c.items, c.name);
    assert.equal(state.answer, c.answer, c.name);
  }
});

test('a sent message is matched back through its client reference', () => {
  const sending = (state: ChatState) => messageSending(state, 'ref-1', 'Hello, Tav.');
  const cases: { name: string; steps: Step[]; pending: string[]; statuses?: string[] }[] = [
    { name: 'waiting for the command', steps: [sending], pending: ['ref-1'], statuses: ['sending'] },
    { name: 'delivered, not yet logged', steps: [sending, (s) => messageSent(s, 'ref-1')], pending: ['ref-1'], statuses: ['sent'] },
    { name: 'logged item settles it', steps: [sending, (s) => messageSent(s, 'ref-1'), appended(said(4, 'operator', 'Hello, Tav.', ['ref-1']))], pending: [] },
    { name: 'logged before the command answered', steps: [sending, appended(said(4, 'operator', 'Hello, Tav.', ['ref-1'])), (s) => messageSent(s, 'ref-1')], pending: [] },
    { name: 'an item with another reference leaves it', steps: [sending, appended(said(4, 'operator', 'Hello, Tav.', ['ref-2']))], pending: ['ref-1'] },
    { name: 'a refusal keeps the text with its error', steps: [sending, (s) => messageFailed(s, 'ref-1', 'no standing session')], pending: ['ref-1'], statuses: ['failed'] },
    { name: 'a transcript page settles it too', steps: [sending, (s) => transcriptLoaded(s, page([said(4, 'operator', 'Hello, Tav.', ['ref-1'])]))], pending: [] },
  ];
  for (const c of cases) {
    const state = run(c.steps);
    assert.deepEqual(state.pending.map((message) => message.clientRef), c.pending, c.name);
    if (c.statuses) assert.deepEqual(state.pending.map((message) => message.status), c.statuses, c.name);
  }
  const failed = run([sending, (s) => messageFailed(s, 'ref-1', 'refused: frozen')]);
  assert.equal(failed.pending[0].error, 'refused: frozen');
  assert.equal(failed.pending[0].text, 'Hello, Tav.');
});

test('a reload mid-stream merges the live tail with the page read after it', () => {
  // After a reload the page subscribes first and then reads: live events may arrive before, during
  // and after the read, and the page may hold items the tail also sends.
  const state = run([
    active(true),
    batch(answer('Part')),
    appended(said(7, 'tav', 'Partial answer')),
    (s) => transcriptLoaded(s, page([said(4, 'operator', 'Q'), said(5, 'tav', 'earlier'), said(7, 'tav', 'Partial answer')], true, 4)),
    batch(answer(' two')),
    appended(said(8, 'tav', 'Part two')),
  ]);
  assert.deepEqual(ids(state), ['4', '5', '7', '8']);
  assert.equal(state.answer, '');
  assert.equal(state.loaded, true);
  assert.equal(state.hasEarlier, true);
  assert.equal(state.windowStartSeq, 4);
  assert.equal(state.turnActive, true);

  const older = earlierLoaded(state, page([said(2, 'operator', 'first'), said(3, 'tav', 'reply'), said(4, 'operator', 'Q')], false, 0));
  assert.deepEqual(ids(older), ['2', '3', '4', '5', '7', '8']);
  assert.equal(older.hasEarlier, false);
});

test('session flags follow their events', () => {
  const state = run([
    { type: 'parkedChanged', sessionId: S, parked: true },
    { type: 'sessionTitleChanged', sessionId: S, title: 'Plans' },
    { type: 'taskChanged', sessionId: S, task: 'Write the plan' },
    { type: 'todosChanged', sessionId: S, todos: [{ content: 'a', status: 'pending', activeForm: 'doing a' }] },
    { type: 'parkedChanged', sessionId: OTHER, parked: false },
  ]);
  assert.equal(state.parked, true);
  assert.equal(state.title, 'Plans');
  assert.equal(state.task, 'Write the plan');
  assert.equal(state.todos.length, 1);
  assert.equal(run([{ type: 'sessionTitleChanged', sessionId: S, title: 'x' }, { type: 'sessionTitleChanged', sessionId: S }]).title, undefined);
});
