// The state of one session's chat as the window shows it: the transcript items read from the log,
// the text still streaming in, and the messages the operator sent that the log has not shown yet.
// Everything here is a pure function of the previous state and one input, so that the order in which
// the transcript read and the live events arrive (a reload mid-stream included) can be tested as
// tables of event sequences.
import type { LiveEvent, TextDelta, TodoItem, TranscriptItem, TranscriptPage } from './types';

export interface PendingMessage {
  clientRef: string;
  text: string;
  // sending: the command has not answered; sent: delivered, the log's item has not arrived yet;
  // failed: the command refused, and `error` says why.
  status: 'sending' | 'sent' | 'failed';
  error?: string;
}

export interface ChatState {
  sessionId: string;
  // Transcript items ordered by their log sequence number, each once.
  items: TranscriptItem[];
  // Whether the first page has been read; live items that arrive before it are kept and merged.
  loaded: boolean;
  hasEarlier: boolean;
  windowStartSeq: number;
  // Text of the segment being streamed: the answer, the reasoning, and each tool's output by use id.
  answer: string;
  reasoning: string;
  toolOutput: Record<string, string>;
  turnActive: boolean;
  parked: boolean;
  title?: string;
  task?: string;
  todos: TodoItem[];
  pending: PendingMessage[];
}

export function emptyChat(sessionId: string): ChatState {
  return {
    sessionId,
    items: [],
    loaded: false,
    hasEarlier: false,
    windowStartSeq: 0,
    answer: '',
    reasoning: '',
    toolOutput: {},
    turnActive: false,
    parked: false,
    todos: [],
    pending: [],
  };
}

function sequence(item: TranscriptItem): number {
  const parsed = Number(item.id);
  return Number.isFinite(parsed) ? parsed : 0;
}

// Merges items into an ordered list, keeping the first copy of an id: a page read after a reload
// and the live tail overlap, and each item must show once.
function mergeItems(current: TranscriptItem[], incoming: TranscriptItem[]): TranscriptItem[] {
  if (incoming.length === 0) return current;
  const seen = new Set(current.map((item) => item.id));
  const added = incoming.filter((item) => {
    if (seen.has(item.id)) return false;
    seen.add(item.id);
    return true;
  });
  if (added.length === 0) return current;
  const last = current.length > 0 ? sequence(current[current.length - 1]) : -Infinity;
  if (added.every((item) => sequence(item) > last) && isOrdered(added)) return current.concat(added);
  return current.concat(added).sort((left, right) => sequence(left) - sequence(right));
}

function isOrdered(items: TranscriptItem[]): boolean {
  for (let index = 1; index < items.length; ++index) {
    if (sequence(items[index - 1]) > sequence(items[index])) return false;
  }
  return true;
}

// Drops the pending messages whose client reference the log's items carry: the session recorded them.
function settlePending(pending: PendingMessage[], items: TranscriptItem[]): PendingMessage[] {
  if (pending.length === 0) return pending;
  const recorded = new Set<string>();
  for (const item of items) {
    if (item.kind === 'message') for (const ref of item.clientRefs) recorded.add(ref);
  }
  if (recorded.size === 0) return pending;
  const left = pending.filter((message) => !recorded.has(message.clientRef));
  return left.length === pending.length ? pending : left;
}

// The newest page of the transcript: the first read after opening the session or reloading.
export function transcriptLoaded(state: ChatState, page: TranscriptPage): ChatState {
  const items = mergeItems(state.items, page.turns);
  return {
    ...state,
    items,
    loaded: true,
    hasEarlier: page.hasEarlier,
    windowStartSeq: page.windowStartSeq,
    pending: settlePending(state.pending, page.turns),
  };
}

// The first read failed (the failure is shown on its own): the chat goes on with the live tail.
export function transcriptUnreadable(state: ChatState): ChatState {
  return { ...state, loaded: true };
}

// An older page, read while `hasEarlier`.
export function earlierLoaded(state: ChatState, page: TranscriptPage): ChatState {
  return {
    ...state,
    items: mergeItems(state.items, page.turns),
    hasEarlier: page.hasEarlier,
    windowStartSeq: page.windowStartSeq,
  };
}

export function messageSending(state: ChatState, clientRef: string, text: string): ChatState {
  return { ...state, pending: [...state.pending, { clientRef, text, status: 'sending' }] };
}

export function messageSent(state: ChatState, clientRef: string): ChatState {
  return {
    ...state,
    pending: state.pending.map((message) => (message.clientRef === clientRef ? { ...message, status: 'sent' } : message)),
  };
}

export function messageFailed(state: ChatState, clientRef: string, error: string): ChatState {
  return {
    ...state,
    pending: state.pending.map((message) => (message.clientRef === clientRef ? { ...message, status: 'failed', error } : message)),
  };
}

export function dismissFailed(state: ChatState, clientRef: string): ChatState {
  return { ...state, pending: state.pending.filter((message) => message.clientRef !== clientRef) };
}

function applyDelta(state: ChatState, delta: TextDelta): ChatState {
  if (delta.sessionId !== state.sessionId) return state;
  switch (delta.type) {
    case 'answerDelta':
      return { ...state, answer: state.answer + delta.delta };
    case 'reasoningDelta':
      return { ...state, reasoning: state.reasoning + delta.delta };
    case 'toolOutputDelta':
      return { ...state, toolOutput: { ...state.toolOutput, [delta.toolUseId]: (state.toolOutput[delta.toolUseId] ?? '') + delta.delta } };
  }
}

function appendTurn(state: ChatState, turn: TranscriptItem): ChatState {
  const items = mergeItems(state.items, [turn]);
  if (items === state.items) return state;
  let { answer, reasoning } = state;
  // The committed item replaces the streamed text it was made of, whichever of the item and the
  // segment's commit arrives first; a buffer holding other text (a later segment) is kept.
  if (turn.kind === 'message' && turn.author !== 'operator' && turn.text === answer) answer = '';
  if (turn.kind === 'thinking' && turn.text === reasoning) reasoning = '';
  return { ...state, items, answer, reasoning, pending: settlePending(state.pending, [turn]) };
}

// One live event. Events of other sessions, and kinds the chat does not show, leave the state as it is.
export function applyLiveEvent(state: ChatState, event: LiveEvent): ChatState {
  switch (event.type) {
    case 'answerDelta':
    case 'reasoningDelta':
    case 'toolOutputDelta':
      return applyDelta(state, event);
    case 'deltaBatch':
      return event.deltas.reduce(applyDelta, state);
    default:
      break;
  }
  if (!('sessionId' in event) || event.sessionId !== state.sessionId) return state;
  switch (event.type) {
    case 'reasoningCleared':
      return { ...state, reasoning: '' };
    case 'segmentCommitted':
      return event.kind === 'answer' ? { ...state, answer: '' } : { ...state, reasoning: '' };
    case 'turnAppended':
      return appendTurn(state, event.turn);
    case 'turnActive':
      // A new turn starts with empty buffers; the end of a turn keeps what streamed until the
      // committed items replace it, so the answer never blinks out before its item arrives.
      return event.active
        ? { ...state, turnActive: true, answer: '', reasoning: '', toolOutput: {} }
        : { ...state, turnActive: false, toolOutput: {} };
    case 'parkedChanged':
      return { ...state, parked: event.parked };
    case 'sessionTitleChanged':
      return { ...state, title: event.title };
    case 'todosChanged':
      return { ...state, todos: event.todos };
    case 'taskChanged':
      return { ...state, task: event.task };
    default:
      return state;
  }
}
