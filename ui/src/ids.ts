// Identifiers the interface takes apart before it sends them back in another shape.

// An escalation's id is the task id of the parked session's log and the escalation's sequence number.
export function rulingTarget(id: string): { taskId: string; escalationSeq: number } | undefined {
  const at = id.lastIndexOf(':');
  if (at <= 0) return undefined;
  const digits = id.slice(at + 1);
  if (!/^[0-9]+$/.test(digits)) return undefined;
  const escalationSeq = Number(digits);
  if (!Number.isSafeInteger(escalationSeq)) return undefined;
  return { taskId: id.slice(0, at), escalationSeq };
}
