// Needs you: the questions agents asked the operator and the escalations waiting for a ruling. Both
// lists are read again whenever the live stream says one of them changed.
import { useCallback, useEffect, useState } from 'react';
import { errorText } from './bridge';
import { rulingTarget } from './ids';
import type { EscalationInboxEntry, EscalationRecord, OpenQuestionGroup, QuestionView } from './types';

type Invoke = <T>(name: string, args?: unknown) => Promise<T>;
type Report = (what: string, error: unknown) => void;

export function NeedsYouView({ invoke, report, revision }: { invoke: Invoke; report: Report; revision: number }) {
  const [groups, setGroups] = useState<OpenQuestionGroup[] | undefined>();
  const [inbox, setInbox] = useState<EscalationInboxEntry[] | undefined>();
  const [readError, setReadError] = useState<{ questions?: string; inbox?: string }>({});

  const read = useCallback(async () => {
    const [questions, escalations] = await Promise.allSettled([
      invoke<OpenQuestionGroup[]>('open_questions_list'),
      invoke<EscalationInboxEntry[]>('escalation_inbox_list'),
    ]);
    setGroups(questions.status === 'fulfilled' ? questions.value : []);
    setInbox(escalations.status === 'fulfilled' ? escalations.value : []);
    setReadError({
      questions: questions.status === 'rejected' ? errorText(questions.reason) : undefined,
      inbox: escalations.status === 'rejected' ? errorText(escalations.reason) : undefined,
    });
  }, [invoke]);

  useEffect(() => {
    void read();
  }, [read, revision]);

  return (
    <section className="needs-you" aria-label="Needs you">
      <header className="view-header">
        <h2>Needs you</h2>
      </header>
      <div className="view-body">
        <h3>Questions</h3>
        {readError.questions ? <p className="outcome error">Could not read the questions: {readError.questions}</p> : null}
        {groups === undefined ? <p className="loading">Reading…</p> : null}
        {groups && groups.length === 0 && !readError.questions ? <p className="empty-list">No agent is waiting for an answer.</p> : null}
        {groups?.map((group) => (
          <QuestionGroup key={group.sessionId} group={group} invoke={invoke} report={report} onAnswered={() => void read()} />
        ))}
        <h3>Escalations</h3>
        {readError.inbox ? <p className="outcome error">Could not read the escalation inbox: {readError.inbox}</p> : null}
        {inbox === undefined ? <p className="loading">Reading…</p> : null}
        {inbox && inbox.length === 0 && !readError.inbox ? <p className="empty-list">Nothing waits for your ruling.</p> : null}
        {inbox?.map(({ entry: record, floor }) => (
          <Escalation key={record.id} record={record} floor={floor} invoke={invoke} onRuled={() => void read()} />
        ))}
      </div>
    </section>
  );
}

interface Answer {
  selected: string[];
  freeText: string;
}

function QuestionGroup(props: { group: OpenQuestionGroup; invoke: Invoke; report: Report; onAnswered: () => void }) {
  const { group, invoke, onAnswered } = props;
  const [answers, setAnswers] = useState<Record<string, Answer>>({});
  const [sending, setSending] = useState(false);
  const [failure, setFailure] = useState<string | undefined>();
  const answerOf = (question: QuestionView): Answer => answers[question.questionId] ?? { selected: [], freeText: '' };
  const change = (question: QuestionView, next: Answer) => setAnswers((all) => ({ ...all, [question.questionId]: next }));

  const send = async () => {
    setSending(true);
    setFailure(undefined);
    try {
      await invoke('answer_user_question', {
        sessionId: group.sessionId,
        answers: group.questions.map((question) => {
          const answer = answerOf(question);
          return { questionId: question.questionId, selected: answer.selected, freeText: answer.freeText.trim() === '' ? null : answer.freeText };
        }),
      });
      onAnswered();
    } catch (error) {
      setFailure(errorText(error));
    } finally {
      setSending(false);
    }
  };

  return (
    <form
      className="question-group setting-group"
      data-session-id={group.sessionId}
      onSubmit={(event) => {
        event.preventDefault();
        void send();
      }}
    >
      <p className="asked-by">Asked by {group.sessionId}</p>
      {group.questions.map((question) => {
        const answer = answerOf(question);
        return (
          <fieldset key={question.questionId} className="question" data-question-id={question.questionId}>
            <legend>{question.header}</legend>
            <p className="prompt">{question.prompt}</p>
            {question.options.map((option) => (
              <label key={option.label} className="option">
                <input
                  type={question.multiSelect ? 'checkbox' : 'radio'}
                  name={`${group.sessionId}-${question.questionId}`}
                  checked={answer.selected.includes(option.label)}
                  onChange={(event) => {
                    const others = answer.selected.filter((label) => label !== option.label);
                    const selected = event.target.checked ? (question.multiSelect ? [...others, option.label] : [option.label]) : others;
                    change(question, { ...answer, selected });
                  }}
                />{' '}
                <span className="option-label">{option.label}</span>
                {option.description ? <span className="option-description"> — {option.description}</span> : null}
              </label>
            ))}
            <textarea
              className="free-text"
              aria-label="Your own answer"
              placeholder="Or answer in your own words"
              rows={2}
              value={answer.freeText}
              onChange={(event) => change(question, { ...answer, freeText: event.target.value })}
            />
          </fieldset>
        );
      })}
      <button type="submit" className="send-answers" disabled={sending}>
        Send answers
      </button>
      {failure ? <p className="outcome error" role="alert">{failure}</p> : null}
    </form>
  );
}

function Escalation({ record, floor, invoke, onRuled }: { record: EscalationRecord; floor: string; invoke: Invoke; onRuled: () => void }) {
  const [rationale, setRationale] = useState('');
  const [sending, setSending] = useState(false);
  const [failure, setFailure] = useState<string | undefined>();
  const rule = async (verdict: 'Proceed' | 'Abort') => {
    const target = rulingTarget(record.id);
    if (!target) {
      setFailure(`The escalation id '${record.id}' names no task and sequence number.`);
      return;
    }
    setSending(true);
    setFailure(undefined);
    try {
      await invoke('submit_ruling', { ...target, resolution: { Adjudication: verdict }, rationale });
      onRuled();
    } catch (error) {
      setFailure(errorText(error));
    } finally {
      setSending(false);
    }
  };
  return (
    <article className={`escalation setting-group kind-${record.kind}`} data-escalation-id={record.id} data-floor={floor}>
      <h4>{record.title}</h4>
      <p className="why">{record.why}</p>
      <p className="from">
        From {record.fromRole}
        {record.fromSessionId ? ` (${record.fromSessionId})` : ''}
      </p>
      {record.heldCommand ? (
        <pre className="code">
          <code>{record.heldCommand}</code>
        </pre>
      ) : null}
      {record.context.length > 0 ? (
        <ul className="context">
          {record.context.map((line, index) => (
            <li key={index}>
              {line.badge ? <span className={`badge badge-${line.badge}`}>{line.badge}</span> : null} {line.label}
              {line.detail ? <span className="detail"> — {line.detail}</span> : null}
            </li>
          ))}
        </ul>
      ) : null}
      <textarea className="rationale" aria-label="Why" placeholder="Why (sent with your ruling)" rows={2} value={rationale} onChange={(event) => setRationale(event.target.value)} />
      <p className="ruling-actions">
        <button type="button" className="proceed" disabled={sending} onClick={() => void rule('Proceed')}>
          Proceed
        </button>
        <button type="button" className="abort danger" disabled={sending} onClick={() => void rule('Abort')}>
          Abort
        </button>
      </p>
      {failure ? <p className="outcome error" role="alert">{failure}</p> : null}
    </article>
  );
}
