// Projects: the folders agents work in. The operator creates one in a folder chosen with the dialog
// plug-in's folder picker (or typed), opens an existing folder, and pauses, resumes, archives,
// restores or deletes a project; each project shows its sessions and its rewind timeline. The list is
// the App's, kept current by `projectUpserted` and `projectRemoved`.
import { useEffect, useState, type RefObject } from 'react';
import { Splitter, usePanel, type PanelName } from './panels';
import { errorText } from './bridge';
import { RewindPanel } from './rewind_view';
import { sessionLabel } from './roster_state';
import type { PauseStateView, ProjectPauseReason, ProjectView, SessionSummary } from './types';

type Invoke = <T>(name: string, args?: unknown) => Promise<T>;
type Report = (what: string, error: unknown) => void;

const dollars = (micros: number) => `$${(micros / 1_000_000).toFixed(2)}`;

export function pausedText(reason: ProjectPauseReason): string {
  switch (reason.kind) {
    case 'operator':
      return 'paused by you';
    case 'budget':
      return `held by its budget (${dollars(reason.spentUsdMicros)} of ${dollars(reason.capUsdMicros)})`;
    case 'out_of_credits':
      return 'waiting for credits';
    case 'maintenance':
      return 'held for maintenance';
  }
}

// The last part of a folder path, offered as the project's name.
export function folderName(path: string): string {
  const parts = path.split('/').filter((part) => part !== '');
  return parts.length > 0 ? parts[parts.length - 1] : '';
}

export function ProjectsView(props: {
  projects: ProjectView[];
  listed: boolean;
  listError: string | undefined;
  sessions: SessionSummary[];
  pause: PauseStateView | undefined;
  filesRevision: number;
  detailSize: number | undefined;
  onPanelResized: (panel: PanelName, size: number) => void;
  onRead: () => Promise<void>;
  onOpenSession: (sessionId: string) => void;
  onOpenChat: (sessionId: string) => void;
  invoke: Invoke;
  report: Report;
}) {
  const { projects, listed, listError, sessions, filesRevision, detailSize, onPanelResized, onRead, onOpenSession, onOpenChat, invoke, report } = props;
  const detailPanel = usePanel<HTMLElement>('detail', detailSize);
  const [selected, setSelected] = useState<string | undefined>();
  const [showArchived, setShowArchived] = useState(false);
  const shown = projects.filter((entry) => showArchived || entry.lifecycle !== 'archived' || entry.id === selected);
  const current = projects.find((entry) => entry.id === selected);
  return (
    <section className="projects-view" aria-label="Projects">
      <header className="view-header">
        <h2>Projects</h2>
      </header>
      <div className="view-split">
        <div className="view-body project-list">
          <ProjectForm
            invoke={invoke}
            onAdded={(id) => {
              setSelected(id);
              // The live stream announces the project too; reading the list shows it at once.
              void onRead();
            }}
          />
          {listError ? <p className="outcome error">Could not list the projects: {listError}</p> : null}
          {!listed ? <p className="loading">Reading…</p> : null}
          {listed && shown.length === 0 && !listError ? <p className="empty-list">No project yet.</p> : null}
          <ul className="projects">
            {shown.map((entry) => (
              <li key={entry.id} className={`project-row lifecycle-${entry.lifecycle}${entry.id === selected ? ' current' : ''}`} data-project-id={entry.id}>
                <button type="button" className="project-name" aria-current={entry.id === selected ? 'true' : undefined} onClick={() => setSelected(entry.id)}>
                  <span className="project-label">{entry.name}</span>
                  <span className="project-path">{entry.path}</span>
                  <span className="project-state">
                    {[entry.lifecycle, entry.health !== 'healthy' ? entry.health : undefined, entry.paused ? pausedText(entry.paused) : undefined, entry.phase ?? undefined]
                      .filter((part) => part !== undefined)
                      .join(', ')}
                  </span>
                </button>
              </li>
            ))}
          </ul>
          <label className="toggle">
            <input type="checkbox" checked={showArchived} onChange={(event) => setShowArchived(event.target.checked)} /> Show archived
          </label>
        </div>
        {current ? <Splitter name="detail" panel={detailPanel} side="right" onResized={onPanelResized} /> : null}
        {current ? (
          <ProjectDetail
            panel={detailPanel}
            key={current.id}
            project={current}
            sessions={sessions.filter((entry) => entry.projectId === current.id)}
            filesRevision={filesRevision}
            onDeleted={() => setSelected(undefined)}
            onOpenSession={onOpenSession}
            onOpenChat={onOpenChat}
            invoke={invoke}
            report={report}
          />
        ) : null}
      </div>
    </section>
  );
}

// A new project in a folder, or an existing folder opened as a project. The folder comes from the
// picker or is typed; before a new project is made in it, the folder is probed so the operator knows
// when it already holds files.
function ProjectForm({ invoke, onAdded }: { invoke: Invoke; onAdded: (id: string) => void }) {
  const [path, setPath] = useState('');
  const [name, setName] = useState('');
  const [nameTouched, setNameTouched] = useState(false);
  const [holdsFiles, setHoldsFiles] = useState<boolean | undefined>();
  const [failure, setFailure] = useState<string | undefined>();
  const [busy, setBusy] = useState(false);

  // Probe the folder whenever the path settles on an absolute one.
  useEffect(() => {
    setHoldsFiles(undefined);
    if (!path.startsWith('/')) return;
    let cancelled = false;
    const timer = setTimeout(() => {
      invoke<boolean>('project_dir_probe', { path }).then(
        (found) => {
          if (!cancelled) setHoldsFiles(found);
        },
        (error) => {
          if (!cancelled) setFailure(errorText(error));
        },
      );
    }, 250);
    return () => {
      cancelled = true;
      clearTimeout(timer);
    };
  }, [path, invoke]);

  const choose = async () => {
    setFailure(undefined);
    try {
      const chosen = await invoke<string | string[] | null>('plugin:dialog|open', { options: { directory: true, multiple: false, title: 'Choose the project folder' } });
      const folder = Array.isArray(chosen) ? chosen[0] : chosen;
      if (typeof folder !== 'string' || folder === '') return;
      setPath(folder);
      if (!nameTouched) setName(folderName(folder));
    } catch (error) {
      setFailure(`The folder picker failed: ${errorText(error)}`);
    }
  };

  const add = async (command: 'project_create' | 'project_open') => {
    setBusy(true);
    setFailure(undefined);
    try {
      const id =
        command === 'project_create'
          ? await invoke<string>('project_create', { path, name: name.trim() === '' ? folderName(path) : name.trim() })
          : await invoke<string>('project_open', { path });
      setPath('');
      setName('');
      setNameTouched(false);
      onAdded(id);
    } catch (error) {
      setFailure(`${command === 'project_create' ? 'Could not create the project' : 'Could not open the folder'}: ${errorText(error)}`);
    } finally {
      setBusy(false);
    }
  };

  const usable = path.trim() !== '';
  return (
    <form
      className="setting-group project-form"
      aria-label="Add a project"
      onSubmit={(event) => {
        event.preventDefault();
        if (usable) void add('project_create');
      }}
    >
      <h3>Add a project</h3>
      <div className="project-folder">
        <input aria-label="Folder" className="project-path-input" value={path} placeholder="/path/to/folder" onChange={(event) => setPath(event.target.value)} />
        <button type="button" className="choose-folder" onClick={() => void choose()}>
          Choose…
        </button>
      </div>
      <input
        aria-label="Name"
        className="project-name-input"
        value={name}
        placeholder="Name"
        onChange={(event) => {
          setName(event.target.value);
          setNameTouched(true);
        }}
      />
      {holdsFiles ? <p className="probe-note">This folder already holds files: open it as a project to keep working on them.</p> : null}
      <div className="project-form-actions">
        <button type="submit" className="create-project" disabled={!usable || busy}>
          Create project
        </button>
        <button type="button" className="open-project" disabled={!usable || busy} onClick={() => void add('project_open')}>
          Open folder as project
        </button>
      </div>
      {failure ? <p className="outcome error">{failure}</p> : null}
    </form>
  );
}

function ProjectDetail(props: {
  panel: RefObject<HTMLElement>;
  project: ProjectView;
  sessions: SessionSummary[];
  filesRevision: number;
  onDeleted: () => void;
  onOpenSession: (sessionId: string) => void;
  onOpenChat: (sessionId: string) => void;
  invoke: Invoke;
  report: Report;
}) {
  const { panel, project, sessions, filesRevision, onDeleted, onOpenSession, onOpenChat, invoke, report } = props;
  const [busy, setBusy] = useState(false);
  const [confirmingDelete, setConfirmingDelete] = useState(false);
  const [leftover, setLeftover] = useState<number | undefined>();
  const projectId = project.id;
  const archived = project.lifecycle === 'archived';

  const act = async (what: string, command: string) => {
    setBusy(true);
    try {
      await invoke(command, { projectId });
    } catch (error) {
      report(what, error);
    } finally {
      setBusy(false);
    }
  };

  const remove = async () => {
    setConfirmingDelete(false);
    setBusy(true);
    try {
      const reply = await invoke<{ leftoverLogDirs: number }>('project_delete', { projectId });
      if (reply && reply.leftoverLogDirs > 0) setLeftover(reply.leftoverLogDirs);
      else onDeleted();
    } catch (error) {
      report('Could not delete the project', error);
    } finally {
      setBusy(false);
    }
  };

  const orchestrator = sessions.find((entry) => entry.role === 'orchestrator');
  return (
    <aside className="project-detail" ref={panel} aria-label="Project" data-project-id={projectId}>
      <h3 className="project-detail-title">{project.name}</h3>
      <p className="project-path">{project.path}</p>
      {project.fault ? <p className="outcome error">Fault: {project.fault}</p> : null}
      {leftover !== undefined ? (
        <p className="outcome error">The project was deleted; {leftover} of its log folders could not be removed.</p>
      ) : null}
      <div className="project-actions">
        {orchestrator ? (
          <button type="button" className="open-orchestrator" onClick={() => onOpenChat(orchestrator.sessionId)}>
            Open the Orchestrator's chat
          </button>
        ) : null}
        {project.paused ? (
          <button type="button" className="project-resume" disabled={busy || archived} onClick={() => void act('Could not resume the project', 'project_resume')}>
            Resume
          </button>
        ) : (
          <button type="button" className="project-pause" disabled={busy || archived} onClick={() => void act('Could not pause the project', 'project_pause')}>
            Pause
          </button>
        )}
        {archived ? (
          <button type="button" className="project-restore" disabled={busy} onClick={() => void act('Could not restore the project', 'project_restore')}>
            Restore
          </button>
        ) : (
          <button type="button" className="project-archive" disabled={busy} onClick={() => void act('Could not archive the project', 'project_archive')}>
            Archive
          </button>
        )}
        {confirmingDelete ? (
          <>
            <button type="button" className="danger project-delete-confirm" disabled={busy} onClick={() => void remove()}>
              Delete for good
            </button>
            <button type="button" onClick={() => setConfirmingDelete(false)}>
              Keep
            </button>
          </>
        ) : (
          <button type="button" className="danger project-delete" disabled={busy} onClick={() => setConfirmingDelete(true)}>
            Delete
          </button>
        )}
      </div>
      {confirmingDelete ? (
        <p className="probe-note">Deleting removes the project and everything Kestrovin keeps for it.</p>
      ) : null}
      <h4>Sessions</h4>
      {sessions.length === 0 ? <p className="empty-list">No session runs or waits in this project.</p> : null}
      <ul className="project-sessions">
        {sessions.map((entry) => (
          <li key={entry.sessionId} data-session-id={entry.sessionId}>
            <button type="button" className="link" onClick={() => onOpenSession(entry.sessionId)}>
              {sessionLabel(entry)}
            </button>
            <span className="session-role"> {entry.agentType ?? entry.role}</span>
          </li>
        ))}
      </ul>
      <RewindPanel projectId={projectId} revision={filesRevision} invoke={invoke} />
    </aside>
  );
}
