// The window's interface: the start-up state, the conversations with Tav, the chat of the open
// conversation, and the notices and notifications the host raises. Every call goes through the
// command bridge; every change the host reports arrives on the live channel subscribed after each load.
import { useCallback, useEffect, useLayoutEffect, useReducer, useRef, useState, type RefObject } from 'react';
import { errorText, freshClientRef, type Bridge } from './bridge';
import {
  applyLiveEvent,
  dismissFailed,
  earlierLoaded,
  emptyChat,
  messageFailed,
  messageSending,
  messageSent,
  transcriptLoaded,
  transcriptUnreadable,
  type ChatState,
} from './chat_state';
import { TextView } from './text_view';
import { NeedsYouView } from './needs_you_view';
import { PauseBar } from './pause_view';
import { SettingsView } from './settings_view';
import { SessionsView } from './sessions_view';
import { ProjectsView } from './projects_view';
import { Splitter, usePanel, type PanelName } from './panels';
import { ViewBoundary } from './error_boundary';
import { applyAttentionEvent, applyProjectEvent, applySessionEvent, sessionLabel, sessionsListed } from './roster_state';
import { TranscriptItemView } from './transcript_view';
import type { BootFailure, BootNotice, ConversationView, LiveEvent, NotificationRecord, PauseStateView, ProjectView, SessionSummary, TranscriptPage } from './types';

type View = 'chat' | 'settings' | 'needs' | 'sessions' | 'projects';

const kViewNames: Record<View, string> = { chat: 'The chat', settings: 'Settings', needs: 'Needs you', sessions: 'The sessions', projects: 'The projects' };

// What the roster lists were read from, so a view can tell a list not read yet from an empty one.
interface Listing<T> {
  list: T[];
  read: boolean;
  error?: string;
}

type Boot = { state: 'starting' } | { state: 'ready' } | { state: 'failed'; failure: BootFailure } | { state: 'unreachable'; message: string };

interface Failure {
  id: number;
  text: string;
}

export const tavSessionId = (conversationId: string) => `tav-${conversationId}`;

function sortConversations(list: ConversationView[]): ConversationView[] {
  return [...list].sort((left, right) => Number(right.pinned) - Number(left.pinned) || right.lastActive - left.lastActive);
}

function bootNoticeText(notice: BootNotice): string {
  switch (notice.kind) {
    case 'settingsReset':
      return `Your settings file could not be read (${notice.detail}); it was kept at ${notice.backupPath} and defaults are in force.`;
    case 'permissionRulesDropped':
      return `Permission rules were dropped: ${notice.rules.map((entry) => `${entry.rule} (${entry.why})`).join('; ')}`;
    case 'savedSetupsDropped':
      return `Saved setups were dropped: ${notice.setups.map((entry) => `${entry.setup} (${entry.why})`).join('; ')}`;
    case 'mcpServersDropped':
      return `MCP servers were dropped: ${notice.servers.map((entry) => `${entry.server} (${entry.why})`).join('; ')}`;
    case 'roleBindingsDropped':
      return `Role bindings were dropped: ${notice.bindings.map((entry) => `${entry.role} (${entry.why})`).join('; ')}`;
  }
}

type ChatAction =
  | { kind: 'reset'; sessionId: string }
  | { kind: 'live'; event: LiveEvent }
  | { kind: 'update'; sessionId: string; update: (state: ChatState) => ChatState };

function chatReducer(state: ChatState, action: ChatAction): ChatState {
  if (action.kind === 'reset') return emptyChat(action.sessionId);
  if (action.kind === 'live') return applyLiveEvent(state, action.event);
  // A result that arrives after the operator switched conversations belongs to the old chat.
  if (action.sessionId !== state.sessionId) return state;
  return action.update(state);
}

export function App({ bridge }: { bridge: Bridge | undefined }) {
  const [boot, setBoot] = useState<Boot>({ state: 'starting' });
  const [failures, setFailures] = useState<Failure[]>([]);
  const [conversations, setConversations] = useState<ConversationView[]>([]);
  const [notifications, setNotifications] = useState<NotificationRecord[]>([]);
  const [notices, setNotices] = useState<BootNotice[]>([]);
  const [pause, setPause] = useState<PauseStateView | undefined>();
  const [currentId, setCurrentId] = useState<string | undefined>();
  const [view, setView] = useState<View>('chat');
  // Bumped by every live event that changes what waits for the operator, so the lists read again.
  const [needsRevision, setNeedsRevision] = useState(0);
  const [rulesRevision, setRulesRevision] = useState(0);
  const [sessions, setSessions] = useState<Listing<SessionSummary>>({ list: [], read: false });
  const [projects, setProjects] = useState<Listing<ProjectView>>({ list: [], read: false });
  const [attention, setAttention] = useState<ReadonlySet<string>>(new Set());
  const [selectedSession, setSelectedSession] = useState<string | undefined>();
  // A session's chat opened from the sessions or projects screen; none shows the conversation with Tav.
  const [sessionChat, setSessionChat] = useState<string | undefined>();
  const [filesRevision, setFilesRevision] = useState(0);
  // The panel sizes the operator left, read after each load.
  const [panelSizes, setPanelSizes] = useState<Record<string, number>>({});
  const sidebarPanel = usePanel<HTMLElement>('sidebar', panelSizes.sidebar);
  const [chat, dispatchChat] = useReducer(chatReducer, emptyChat(''));
  const nextFailure = useRef(1);
  // The conversation the host holds as current (the root assistant's session): showing it needs no
  // `conversation_open`, which would discard a blank conversation the host just made current.
  const hostCurrent = useRef<string | undefined>();

  const report = useCallback((what: string, error: unknown) => {
    const id = nextFailure.current++;
    setFailures((list) => [...list, { id, text: `${what}: ${errorText(error)}` }]);
  }, []);

  const invoke = useCallback(
    async <T,>(name: string, args?: unknown): Promise<T> => {
      if (!bridge) throw new Error('This page cannot reach the application.');
      return (await bridge.invoke(name, args)) as T;
    },
    [bridge],
  );

  useEffect(() => {
    document.body.dataset.bootState = boot.state;
  }, [boot.state]);

  // Start: the boot state first; only a started host is subscribed to and read.
  useEffect(() => {
    if (!bridge) {
      setBoot({ state: 'unreachable', message: 'This page cannot reach the application.' });
      return;
    }
    let cancelled = false;
    invoke<BootFailure | null>('boot_failure').then(
      (failure) => {
        if (cancelled) return;
        setBoot(failure === null ? { state: 'ready' } : { state: 'failed', failure });
      },
      (error) => {
        if (!cancelled) setBoot({ state: 'unreachable', message: `The application did not answer: ${errorText(error)}` });
      },
    );
    return () => {
      cancelled = true;
    };
  }, [bridge, invoke]);

  const onLiveEvent = useCallback((message: unknown) => {
    const event = message as LiveEvent;
    if (event === null || typeof event !== 'object' || typeof event.type !== 'string') return;
    switch (event.type) {
      case 'conversationUpserted':
        setConversations((list) => sortConversations([...list.filter((entry) => entry.id !== event.conversation.id), event.conversation]));
        break;
      case 'conversationRemoved':
        setConversations((list) => list.filter((entry) => entry.id !== event.conversationId));
        break;
      case 'notificationRaised': {
        const { type: _type, ...record } = event;
        setNotifications((list) => [...list.filter((entry) => entry.id !== record.id), record]);
        break;
      }
      case 'notificationCleared':
        setNotifications((list) => list.filter((entry) => entry.id !== event.id));
        break;
      case 'permissionRulesChanged':
        setRulesRevision((revision) => revision + 1);
        break;
      case 'projectFilesChanged':
        setFilesRevision((revision) => revision + 1);
        break;
      case 'pauseStateChanged': {
        const { type: _type, ...state } = event;
        setPause(state);
        break;
      }
      case 'userQuestionPosed':
      case 'userQuestionAnswered':
      case 'escalationPosted':
      case 'escalationResolved':
      case 'escalationParkChanged':
        setNeedsRevision((revision) => revision + 1);
        break;
      default:
        break;
    }
    setSessions((listing) => {
      const list = applySessionEvent(listing.list, event);
      return list === listing.list ? listing : { ...listing, list };
    });
    setProjects((listing) => {
      const list = applyProjectEvent(listing.list, event);
      return list === listing.list ? listing : { ...listing, list };
    });
    setAttention((set) => applyAttentionEvent(set, event));
    dispatchChat({ kind: 'live', event });
  }, []);

  // The roster lists, read after each load's subscription and whenever the operator opens a screen
  // that shows them; a failure is shown on the screen that needed the list.
  const readSessions = useCallback(async () => {
    try {
      const listed = await invoke<SessionSummary[]>('session_list');
      setSessions({ list: sessionsListed(listed), read: true });
    } catch (error) {
      setSessions((listing) => ({ ...listing, read: true, error: errorText(error) }));
    }
  }, [invoke]);
  const readProjects = useCallback(async () => {
    try {
      const listed = await invoke<ProjectView[]>('project_list');
      setProjects({ list: [...listed], read: true });
    } catch (error) {
      setProjects((listing) => ({ ...listing, read: true, error: errorText(error) }));
    }
  }, [invoke]);
  const subscribed = useRef(false);
  useEffect(() => {
    if (!subscribed.current || (view !== 'sessions' && view !== 'projects')) return;
    void readSessions();
    void readProjects();
  }, [view, readSessions, readProjects]);

  // After every load: subscribe first, then read, so no change falls between the read and the stream.
  useEffect(() => {
    if (boot.state !== 'ready' || !bridge) return;
    const channel = bridge.channel(onLiveEvent);
    let cancelled = false;
    (async () => {
      try {
        await invoke('live_subscribe', { channel });
      } catch (error) {
        report('Live updates are off', error);
      }
      subscribed.current = true;
      void readSessions();
      void readProjects();
      const [listed, noticeList, notificationList, pauseState, viewState] = await Promise.allSettled([
        invoke<ConversationView[]>('conversation_list'),
        invoke<BootNotice[]>('boot_notices'),
        invoke<NotificationRecord[]>('notification_list'),
        invoke<PauseStateView>('pause_state'),
        invoke<{ panelSizes: Record<string, number> }>('view_state_get'),
      ]);
      if (cancelled) return;
      if (viewState.status === 'fulfilled') setPanelSizes(viewState.value.panelSizes ?? {});
      else report('Could not read the window layout', viewState.reason);
      if (pauseState.status === 'fulfilled') setPause(pauseState.value);
      else report('Could not read the pause state', pauseState.reason);
      if (noticeList.status === 'fulfilled') setNotices(noticeList.value);
      else report('Could not read the start-up notices', noticeList.reason);
      if (notificationList.status === 'fulfilled') setNotifications(notificationList.value);
      else report('Could not read the notifications', notificationList.reason);
      if (listed.status === 'rejected') {
        report('Could not list the conversations', listed.reason);
        return;
      }
      const list = sortConversations(listed.value);
      setConversations(list);
      let rootSession: string | null = null;
      try {
        rootSession = await invoke<string | null>('root_session_id');
      } catch (error) {
        report('Could not tell which conversation is current', error);
      }
      if (cancelled) return;
      const root = rootSession?.startsWith('tav-') ? list.find((entry) => entry.id === rootSession?.slice(4)) : undefined;
      if (root) hostCurrent.current = root.id;
      const target = root ?? list.find((entry) => entry.pinned) ?? list[0];
      if (target) setCurrentId(target.id);
    })();
    return () => {
      cancelled = true;
      subscribed.current = false;
      channel.close();
    };
  }, [boot.state, bridge, invoke, onLiveEvent, report, readSessions, readProjects]);

  // The chat in view: a session opened from the roster, else the current conversation, which is
  // opened in the host first; then its transcript is read.
  const chatSessionId = sessionChat ?? (currentId ? tavSessionId(currentId) : undefined);
  useEffect(() => {
    if (!chatSessionId) return;
    const sessionId = chatSessionId;
    dispatchChat({ kind: 'reset', sessionId });
    let cancelled = false;
    (async () => {
      if (currentId && sessionId === tavSessionId(currentId) && hostCurrent.current !== currentId) {
        try {
          await invoke('conversation_open', { id: currentId });
          hostCurrent.current = currentId;
        } catch (error) {
          if (!cancelled) report('Could not open the conversation', error);
        }
      }
      try {
        const page = await invoke<TranscriptPage>('session_transcript', { sessionId });
        if (!cancelled) dispatchChat({ kind: 'update', sessionId, update: (state) => transcriptLoaded(state, page) });
      } catch (error) {
        if (cancelled) return;
        report('Could not read the conversation', error);
        dispatchChat({ kind: 'update', sessionId, update: transcriptUnreadable });
      }
    })();
    return () => {
      cancelled = true;
    };
  }, [chatSessionId, currentId, invoke, report]);

  // Presence at the desktop and the session in view, kept current as the window gains and loses focus.
  useEffect(() => {
    if (boot.state !== 'ready') return;
    const update = () => {
      const present = document.visibilityState === 'visible' && document.hasFocus();
      invoke('presence_set', { presence: present ? 'present' : 'absent' }).catch((error) => report('Could not tell the host you are here', error));
      if (present && chatSessionId && view === 'chat') invoke('focus_set', { sessionId: chatSessionId }).catch((error) => report('Could not focus the session', error));
    };
    update();
    window.addEventListener('focus', update);
    window.addEventListener('blur', update);
    document.addEventListener('visibilitychange', update);
    return () => {
      window.removeEventListener('focus', update);
      window.removeEventListener('blur', update);
      document.removeEventListener('visibilitychange', update);
    };
  }, [boot.state, chatSessionId, view, invoke, report]);

  if (boot.state === 'starting') return <p className="boot-state" role="status">Starting…</p>;
  if (boot.state === 'unreachable')
    return (
      <p className="boot-state failed" role="alert">
        {boot.message}
      </p>
    );
  if (boot.state === 'failed')
    return (
      <section className="boot-state failed" role="alert">
        <h1>Kestrovin could not start</h1>
        <p className="boot-kind">{boot.failure.kind}</p>
        <p className="boot-message">{boot.failure.message}</p>
      </section>
    );

  const current = conversations.find((entry) => entry.id === currentId);
  const panelResized = (panel: PanelName, size: number) => {
    setPanelSizes((sizes) => ({ ...sizes, [panel]: size }));
    invoke('view_state_panel_size', { panel, size }).catch((error) => report('Could not keep the panel size', error));
  };
  const chatSession = sessionChat ? sessions.list.find((entry) => entry.sessionId === sessionChat) : undefined;
  const openSessionChat = (sessionId: string) => {
    // The root assistant's session is the conversation's chat: show it as the conversation.
    const conversation = sessionId.startsWith('tav-') ? conversations.find((entry) => entry.id === sessionId.slice(4)) : undefined;
    if (conversation) {
      setSessionChat(undefined);
      setCurrentId(conversation.id);
    } else setSessionChat(sessionId);
    setView('chat');
  };
  return (
    <div className="layout">
      <Sidebar
        panel={sidebarPanel}
        conversations={conversations}
        currentId={view === 'chat' && !sessionChat ? currentId : undefined}
        onOpen={(id) => {
          setSessionChat(undefined);
          setCurrentId(id);
          setView('chat');
        }}
        onCreated={(id) => {
          setSessionChat(undefined);
          // The host makes a new conversation current as it creates it.
          hostCurrent.current = id;
          setCurrentId(id);
          setView('chat');
          // A blank conversation may not be announced on the live stream until it gets a message.
          invoke<ConversationView[]>('conversation_list').then(
            (list) => setConversations(sortConversations(list)),
            (error) => report('Could not list the conversations', error),
          );
        }}
        view={view}
        onView={setView}
        invoke={invoke}
        report={report}
        notifications={notifications}
        pause={pause}
      />
      <Splitter name="sidebar" panel={sidebarPanel} side="left" onResized={panelResized} />
      <main className="main">
        {notices.length > 0 ? (
          <section className="notices" aria-label="Start-up notices">
            {notices.map((notice, index) => (
              <p key={index} className="notice">
                {bootNoticeText(notice)}
              </p>
            ))}
          </section>
        ) : null}
        <Failures failures={failures} onDismiss={(id) => setFailures((list) => list.filter((entry) => entry.id !== id))} />
        <ViewBoundary key={view === 'chat' ? `chat-${chatSessionId ?? ''}` : view} what={kViewNames[view]}>
        {view === 'settings' ? (
          <SettingsView invoke={invoke} report={report} rulesRevision={rulesRevision} />
        ) : view === 'needs' ? (
          <NeedsYouView invoke={invoke} report={report} revision={needsRevision} />
        ) : view === 'sessions' ? (
          <SessionsView
            sessions={sessions.list}
            listError={sessions.error}
            projects={projects.list}
            attention={attention}
            pause={pause}
            selected={selectedSession}
            detailSize={panelSizes.detail}
            onPanelResized={panelResized}
            onSelect={setSelectedSession}
            onOpenChat={openSessionChat}
            invoke={invoke}
            report={report}
          />
        ) : view === 'projects' ? (
          <ProjectsView
            projects={projects.list}
            listed={projects.read}
            listError={projects.error}
            sessions={sessions.list}
            pause={pause}
            filesRevision={filesRevision}
            detailSize={panelSizes.detail}
            onPanelResized={panelResized}
            onRead={readProjects}
            onOpenSession={(sessionId) => {
              setSelectedSession(sessionId);
              setView('sessions');
            }}
            onOpenChat={openSessionChat}
            invoke={invoke}
            report={report}
          />
        ) : sessionChat ? (
          <Chat
            key={sessionChat}
            title={chat.title ?? (chatSession ? sessionLabel(chatSession) : sessionChat)}
            agentName={chatSession ? chatSession.agentType ?? chatSession.name : 'Agent'}
            chat={chat}
            dispatch={dispatchChat}
            invoke={invoke}
            report={report}
          />
        ) : currentId ? (
          <Chat key={currentId} title={chat.title ?? current?.title ?? 'Tav'} agentName="Tav" chat={chat} dispatch={dispatchChat} invoke={invoke} report={report} />
        ) : (
          <p className="empty">No conversation yet.</p>
        )}
        </ViewBoundary>
      </main>
    </div>
  );
}

type Invoke = <T>(name: string, args?: unknown) => Promise<T>;
type Report = (what: string, error: unknown) => void;

function Failures({ failures, onDismiss }: { failures: Failure[]; onDismiss: (id: number) => void }) {
  if (failures.length === 0) return null;
  return (
    <section className="failures" role="alert">
      {failures.map((failure) => (
        <p key={failure.id} className="failure">
          <span>{failure.text}</span>
          <button type="button" className="link" onClick={() => onDismiss(failure.id)}>
            Dismiss
          </button>
        </p>
      ))}
    </section>
  );
}

function Sidebar(props: {
  panel: RefObject<HTMLElement>;
  conversations: ConversationView[];
  currentId: string | undefined;
  onOpen: (id: string) => void;
  invoke: Invoke;
  report: Report;
  notifications: NotificationRecord[];
  pause: PauseStateView | undefined;
  onCreated: (id: string) => void;
  view: View;
  onView: (view: View) => void;
}) {
  const { panel, conversations, currentId, onOpen, onCreated, invoke, report, notifications, pause, view, onView } = props;
  const [showArchived, setShowArchived] = useState(false);
  const shown = conversations.filter((entry) => showArchived || entry.status !== 'archived');
  const create = async () => {
    try {
      onCreated(await invoke<string>('conversation_new'));
    } catch (error) {
      report('Could not start a conversation', error);
    }
  };
  return (
    <nav className="sidebar" ref={panel}>
      <h1 className="product">Kestrovin</h1>
      <ul className="views">
        <li>
          <button type="button" className={`view-link${view === 'needs' ? ' current' : ''}`} data-view="needs" onClick={() => onView('needs')}>
            Needs you
          </button>
        </li>
        <li>
          <button type="button" className={`view-link${view === 'projects' ? ' current' : ''}`} data-view="projects" onClick={() => onView('projects')}>
            Projects
          </button>
        </li>
        <li>
          <button type="button" className={`view-link${view === 'sessions' ? ' current' : ''}`} data-view="sessions" onClick={() => onView('sessions')}>
            Sessions
          </button>
        </li>
        <li>
          <button type="button" className={`view-link${view === 'settings' ? ' current' : ''}`} data-view="settings" onClick={() => onView('settings')}>
            Settings
          </button>
        </li>
      </ul>
      <section aria-label="Conversations">
        <header className="section-header">
          <h2>Conversations with Tav</h2>
          <button type="button" className="new-conversation" onClick={() => void create()}>
            New
          </button>
        </header>
        <ul className="conversations">
          {shown.map((entry) => (
            <ConversationRow key={entry.id} entry={entry} current={entry.id === currentId} onOpen={onOpen} invoke={invoke} report={report} />
          ))}
        </ul>
        <label className="toggle">
          <input type="checkbox" checked={showArchived} onChange={(event) => setShowArchived(event.target.checked)} /> Show archived
        </label>
      </section>
      <Notifications notifications={notifications} invoke={invoke} report={report} />
      <PauseBar state={pause} invoke={invoke} report={report} />
    </nav>
  );
}

function ConversationRow(props: { entry: ConversationView; current: boolean; onOpen: (id: string) => void; invoke: Invoke; report: Report }) {
  const { entry, current, onOpen, invoke, report } = props;
  const [renaming, setRenaming] = useState<string | undefined>();
  const [confirmingDelete, setConfirmingDelete] = useState(false);
  const act = (what: string, name: string, args: unknown) => invoke(name, args).catch((error) => report(what, error));
  const rename = async (title: string) => {
    try {
      await invoke('conversation_rename', { id: entry.id, title });
      setRenaming(undefined);
    } catch (error) {
      report('Could not rename the conversation', error);
    }
  };
  return (
    <li className={`conversation${current ? ' current' : ''} status-${entry.status}`} data-conversation-id={entry.id}>
      {renaming !== undefined ? (
        <form
          className="rename"
          onSubmit={(event) => {
            event.preventDefault();
            void rename(renaming);
          }}
        >
          <input aria-label="Title" value={renaming} maxLength={200} autoFocus onChange={(event) => setRenaming(event.target.value)} />
          <button type="submit">Save</button>
          <button type="button" onClick={() => setRenaming(undefined)}>
            Cancel
          </button>
        </form>
      ) : (
        <button type="button" className="conversation-title" aria-current={current ? 'page' : undefined} onClick={() => onOpen(entry.id)}>
          {entry.title}
          {entry.pinned ? <span className="pin"> (pinned)</span> : null}
          {entry.status === 'archived' ? <span className="archived"> (archived)</span> : null}
        </button>
      )}
      {current && renaming === undefined ? (
        <span className="row-actions">
          {!entry.pinned ? (
            <button type="button" className="link" onClick={() => setRenaming(entry.title)}>
              Rename
            </button>
          ) : null}
          {!entry.pinned && entry.status !== 'archived' ? (
            <button type="button" className="link" onClick={() => void act('Could not archive the conversation', 'conversation_archive', { id: entry.id })}>
              Archive
            </button>
          ) : null}
          {entry.status === 'archived' ? (
            <button type="button" className="link" onClick={() => void act('Could not unarchive the conversation', 'conversation_unarchive', { id: entry.id })}>
              Unarchive
            </button>
          ) : null}
        </span>
      ) : null}
      {!current && !entry.pinned ? (
        confirmingDelete ? (
          <span className="row-actions">
            <button
              type="button"
              className="link danger"
              onClick={() => {
                setConfirmingDelete(false);
                void act('Could not delete the conversation', 'conversation_delete', { id: entry.id });
              }}
            >
              Delete for good
            </button>
            <button type="button" className="link" onClick={() => setConfirmingDelete(false)}>
              Keep
            </button>
          </span>
        ) : (
          <button type="button" className="link row-delete" onClick={() => setConfirmingDelete(true)}>
            Delete
          </button>
        )
      ) : null}
    </li>
  );
}

function Notifications({ notifications, invoke, report }: { notifications: NotificationRecord[]; invoke: Invoke; report: Report }) {
  if (notifications.length === 0) return null;
  return (
    <section className="notifications" aria-label="Notifications">
      <h2>Notifications</h2>
      <ul>
        {notifications.map((notification) => (
          <li key={notification.id} className={`notification kind-${notification.kind}`} data-notification-id={notification.id}>
            <strong>{notification.title}</strong>
            {notification.body ? <span className="body">{notification.body}</span> : null}
            <button
              type="button"
              className="link"
              onClick={() => invoke('notification_dismiss', { id: notification.id }).catch((error) => report('Could not dismiss the notification', error))}
            >
              Dismiss
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}

function Chat(props: { title: string; agentName: string; chat: ChatState; dispatch: (action: ChatAction) => void; invoke: Invoke; report: Report }) {
  const { title, agentName, chat, dispatch, invoke, report } = props;
  const { sessionId } = chat;
  const [draft, setDraft] = useState('');
  const [loadingEarlier, setLoadingEarlier] = useState(false);
  const scroller = useRef<HTMLDivElement>(null);
  const pinnedToEnd = useRef(true);

  // Keep the newest text in view while the operator has not scrolled away from the end.
  useLayoutEffect(() => {
    const element = scroller.current;
    if (element && pinnedToEnd.current) element.scrollTop = element.scrollHeight;
  }, [chat.items, chat.answer, chat.reasoning, chat.pending, chat.toolOutput]);

  const update = (change: (state: ChatState) => ChatState) => dispatch({ kind: 'update', sessionId, update: change });

  const send = async () => {
    const text = draft;
    if (text.trim() === '' || !sessionId) return;
    const clientRef = freshClientRef();
    setDraft('');
    pinnedToEnd.current = true;
    update((state) => messageSending(state, clientRef, text));
    try {
      await invoke('session_submit', { sessionId, text, clientRef });
      update((state) => messageSent(state, clientRef));
    } catch (error) {
      update((state) => messageFailed(state, clientRef, errorText(error)));
    }
  };

  const loadEarlier = async () => {
    setLoadingEarlier(true);
    try {
      const page = await invoke<TranscriptPage>('session_transcript_earlier', { sessionId, beforeSeq: chat.windowStartSeq });
      update((state) => earlierLoaded(state, page));
    } catch (error) {
      report('Could not read the earlier conversation', error);
    } finally {
      setLoadingEarlier(false);
    }
  };

  const streamedTools = new Set<string>();
  return (
    <section className="chat" aria-label="Chat" data-session-id={sessionId} data-turn-active={chat.turnActive ? 'true' : 'false'}>
      <header className="chat-header">
        <h2 className="chat-title">{title}</h2>
        {chat.task ? <p className="task">{chat.task}</p> : null}
        <span className="chat-actions">
          {chat.turnActive ? (
            <button type="button" className="stop" onClick={() => invoke('session_stop', { sessionId }).catch((error) => report('Could not stop', error))}>
              Stop
            </button>
          ) : null}
          {chat.parked ? (
            <button type="button" className="resume" onClick={() => invoke('session_resume', { sessionId }).catch((error) => report('Could not resume', error))}>
              Resume
            </button>
          ) : null}
        </span>
      </header>
      {chat.todos.length > 0 ? (
        <ul className="todos">
          {chat.todos.map((todo, index) => (
            <li key={index} className={`todo ${todo.status}`}>
              {todo.status === 'in_progress' ? todo.activeForm : todo.content}
            </li>
          ))}
        </ul>
      ) : null}
      <div
        className="transcript"
        ref={scroller}
        onScroll={(event) => {
          const element = event.currentTarget;
          pinnedToEnd.current = element.scrollHeight - element.scrollTop - element.clientHeight < 40;
        }}
      >
        {chat.hasEarlier ? (
          <button type="button" className="earlier" disabled={loadingEarlier} onClick={() => void loadEarlier()}>
            {loadingEarlier ? 'Reading…' : 'Show earlier'}
          </button>
        ) : null}
        {!chat.loaded ? <p className="loading">Reading the conversation…</p> : null}
        {chat.items.map((item) => {
          let streamed: string | undefined;
          if (item.kind === 'tool' && chat.toolOutput[item.id] !== undefined) {
            streamed = chat.toolOutput[item.id];
            streamedTools.add(item.id);
          }
          return <TranscriptItemView key={item.id} item={item} streamedOutput={streamed} />;
        })}
        {chat.pending.map((message) => (
          <article key={message.clientRef} className={`item message author-operator pending ${message.status}`} data-client-ref={message.clientRef}>
            <header>You{message.status === 'sending' ? ' (sending…)' : ''}</header>
            <TextView text={message.text} />
            {message.status === 'failed' ? (
              <p className="send-error">
                Not sent: {message.error}{' '}
                <button type="button" className="link" onClick={() => update((state) => dismissFailed(state, message.clientRef))}>
                  Dismiss
                </button>
              </p>
            ) : null}
          </article>
        ))}
        {Object.entries(chat.toolOutput)
          .filter(([id]) => !streamedTools.has(id))
          .map(([id, output]) => (
            <pre key={`tool-${id}`} className="item code streaming tool-output">
              <code>{output}</code>
            </pre>
          ))}
        {chat.reasoning ? (
          <details className="item thinking streaming" open>
            <summary>Thinking…</summary>
            <TextView text={chat.reasoning} />
          </details>
        ) : null}
        {chat.answer ? (
          <article className="item message author-agent streaming answer-stream">
            <header>{agentName}</header>
            <TextView text={chat.answer} />
          </article>
        ) : null}
        {chat.turnActive && !chat.answer && !chat.reasoning ? <p className="working">{agentName} is working…</p> : null}
      </div>
      <form
        className="composer"
        onSubmit={(event) => {
          event.preventDefault();
          void send();
        }}
      >
        <textarea
          aria-label="Message"
          className="message-input"
          value={draft}
          rows={3}
          placeholder={`Write to ${agentName}`}
          onChange={(event) => setDraft(event.target.value)}
          onKeyDown={(event) => {
            if (event.key === 'Enter' && !event.shiftKey && !event.nativeEvent.isComposing) {
              event.preventDefault();
              void send();
            }
          }}
        />
        <button type="submit" className="send" disabled={draft.trim() === ''}>
          Send
        </button>
      </form>
    </section>
  );
}
