// The records the interface receives from the host, as the commands and the live stream encode them.
// Only the members the interface reads are typed; the host may send more.

export interface BootFailure {
  kind: string;
  message: string;
}

export interface ConversationView {
  id: string;
  title: string;
  created: number;
  lastActive: number;
  status: 'pending' | 'active' | 'archived';
  pinned: boolean;
}

export interface RecalledMemoryItem {
  id: string;
  from: string;
  scope: string;
  tier: string;
  category?: string;
  source?: string;
  kind: string;
  recall: string;
  tsMicros: number;
}

// One transcript item: every item is made from one event of the session's own log, and `id` is that
// event's sequence number as decimal text.
export type TranscriptItem =
  | { kind: 'message'; id: string; author: string; text: string; ts: string; sentTs?: string; clientRefs: string[]; authorHandle?: string }
  | { kind: 'tool'; id: string; action: string; args: unknown; ts: string }
  | {
      kind: 'toolResult';
      id: string;
      causedBy: string;
      ok: boolean;
      error?: string;
      output?: string;
      truncated: boolean;
      sizeBytes: number;
      offloadRef?: string;
      ts: string;
    }
  | { kind: 'thinking'; id: string; author: string; text: string; ts: string }
  | { kind: 'interrupted'; id: string; reason: string; ts: string }
  | { kind: 'failed'; id: string; reason: string; cause: string; planProvider?: string; ts: string }
  | { kind: 'compaction'; id: string; ts: string }
  | { kind: 'memoryRecalled'; id: string; memories: RecalledMemoryItem[]; ts: string };

export interface TranscriptPage {
  turns: TranscriptItem[];
  windowStartSeq: number;
  hasEarlier: boolean;
}

export interface TodoItem {
  content: string;
  status: 'pending' | 'in_progress' | 'completed';
  activeForm: string;
}

export interface NotificationRecord {
  id: number;
  kind: string;
  title: string;
  body: string;
  project?: string;
  since: number;
  route: { kind: string; [member: string]: unknown };
}

export type BootNotice =
  | { kind: 'settingsReset'; backupPath: string; detail: string }
  | { kind: 'permissionRulesDropped'; rules: { rule: string; why: string }[] }
  | { kind: 'savedSetupsDropped'; setups: { setup: string; why: string }[] }
  | { kind: 'mcpServersDropped'; servers: { server: string; why: string }[] }
  | { kind: 'roleBindingsDropped'; bindings: { role: string; why: string }[] };

export type TextDelta =
  | { type: 'answerDelta'; sessionId: string; delta: string }
  | { type: 'reasoningDelta'; sessionId: string; delta: string }
  | { type: 'toolOutputDelta'; sessionId: string; toolUseId: string; delta: string };

// The live events the interface acts on. Others arrive too; the code that reads this union switches
// on `type` and passes over the kinds it does not show.
export type LiveEvent =
  | TextDelta
  | { type: 'deltaBatch'; deltas: TextDelta[] }
  | { type: 'reasoningCleared'; sessionId: string }
  | { type: 'segmentCommitted'; sessionId: string; turnId: string; kind: 'thinking' | 'answer' }
  | { type: 'turnAppended'; sessionId: string; turn: TranscriptItem }
  | { type: 'turnActive'; sessionId: string; active: boolean }
  | { type: 'parkedChanged'; sessionId: string; parked: boolean }
  | { type: 'sessionTitleChanged'; sessionId: string; title?: string }
  | { type: 'todosChanged'; sessionId: string; todos: TodoItem[] }
  | { type: 'taskChanged'; sessionId: string; task: string }
  | { type: 'conversationUpserted'; conversation: ConversationView }
  | { type: 'conversationRemoved'; conversationId: string }
  | ({ type: 'notificationRaised' } & NotificationRecord)
  | { type: 'notificationCleared'; id: number }
  | { type: 'presenceChanged'; presence: 'present' | 'absent' }
  | { type: 'userQuestionPosed'; sessionId: string }
  | { type: 'userQuestionAnswered'; sessionId: string }
  | { type: 'escalationPosted' }
  | { type: 'escalationResolved'; escalationId: string }
  | { type: 'escalationParkChanged'; sessionId: string }
  | ({ type: 'pauseStateChanged' } & PauseStateView)
  | { type: 'permissionRulesChanged' }
  | { type: 'sessionSpawned'; session: SessionSummary }
  | { type: 'sessionEnded'; sessionId: string }
  | { type: 'statusChanged'; sessionId: string; state: 'nominal' | 'attention' }
  | { type: 'sessionArchivedChanged'; sessionId: string; archived: boolean }
  | { type: 'livenessChanged'; sessionId: string; liveness: SessionLiveness; dormant: boolean }
  | { type: 'projectUpserted'; project: ProjectView }
  | { type: 'projectRemoved'; projectId: string }
  | { type: 'projectFilesChanged'; projectId: string }
  | { type: 'projectPhaseChanged'; projectId: string; phase?: string };

export type SessionLiveness = 'live' | 'stale' | 'unknown' | 'faulted' | 'dormant';

// One roster entry as `session_list` answers it and `sessionSpawned` carries it.
export interface SessionSummary {
  sessionId: string;
  role: 'tav' | 'orchestrator' | 'leader' | 'peer' | 'observer' | 'subagent';
  agentType?: string;
  projectId?: string;
  parentId?: string;
  name: string;
  liveness: SessionLiveness;
  dormant: boolean;
  parkedFailed: boolean;
  turnActive: boolean;
  title?: string;
  archived: boolean;
}

export interface SessionCard {
  title: string | null;
  lastDirective: { text: string; senderTier: string; senderHandle: string | null } | null;
  binding: {
    role: string;
    effectiveBinding: { model: string; upstream: string; effort?: string | null };
    overrideBinding?: { model: string; upstream: string } | null;
    contextTokens: number;
    contextWindow: number;
  };
  lastActiveMicros: number | null;
}

export interface SubagentEntry {
  handle: string;
  agentType: string;
  toolCallSeq: number;
}

export type ProjectPauseReason =
  | { kind: 'operator' }
  | { kind: 'budget'; scope?: string; spentUsdMicros: number; capUsdMicros: number }
  | { kind: 'out_of_credits' }
  | { kind: 'maintenance'; op?: string };

export interface ProjectView {
  id: string;
  name: string;
  path: string;
  lifecycle: string;
  health: string;
  fault: string | null;
  phase?: string | null;
  lastActive: number;
  paused: ProjectPauseReason | null;
}

export interface RewindTimelineEntry {
  kind: 'snapshot' | 'restore';
  tree: string;
  actor: string;
  atMicros: number;
  paths: string[];
}

export interface RewindFileChange {
  path: string;
  added: number;
  removed: number;
  change: 'modified' | 'created' | 'deleted';
}

export interface QuestionView {
  questionId: string;
  header: string;
  prompt: string;
  options: { label: string; description: string }[];
  multiSelect: boolean;
}

export interface OpenQuestionGroup {
  sessionId: string;
  project?: string;
  questions: QuestionView[];
}

export interface EscalationRecord {
  id: string;
  kind: 'held-action' | 'unresolved' | 'stalled';
  title: string;
  why: string;
  fromRole: string;
  fromSessionId?: string;
  projectId?: string;
  createdAt: number;
  context: { label: string; detail?: string | null; badge?: string }[];
  heldCommand?: string;
}

// One row of the escalation inbox: the escalation and who must rule on it.
export interface EscalationInboxEntry {
  floor: 'operator' | 'orchestrator' | 'leader' | 'supervisor';
  entry: EscalationRecord;
}

export type PauseTarget =
  | { kind: 'global' }
  | { kind: 'project'; projectId: string }
  | { kind: 'workflow'; projectId: string; workflowId: string }
  | { kind: 'session'; sessionId: string };

export interface PauseStateView {
  operatorDecisions: { target: PauseTarget; decision: 'paused' | 'resumed' }[];
  budgetHolds: { target: PauseTarget; scope: string; spentUsdMicros: number; capUsdMicros: number }[];
  outOfCredits: PauseTarget[];
  maintenanceHolds: { target: PauseTarget; op: 'export' | 'update' }[];
  admissionDenied: boolean;
  parkedByMaintenance: number;
}
