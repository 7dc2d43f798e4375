import { test } from 'node:test';
import assert from 'node:assert/strict';
import { rulingTarget } from '../src/ids';

test('an escalation id splits into the task and the escalation sequence number', () => {
  const task = '0190a0b0-0000-7000-8000-000000000001';
  const cases: [string, ReturnType<typeof rulingTarget>][] = [
    [`${task}:42`, { taskId: task, escalationSeq: 42 }],
    [`${task}:0`, { taskId: task, escalationSeq: 0 }],
    ['a:b:7', { taskId: 'a:b', escalationSeq: 7 }],
    [task, undefined],
    [':5', undefined],
    [`${task}:`, undefined],
    [`${task}:-1`, undefined],
    [`${task}:1.5`, undefined],
    [`${task}:9007199254740993`, undefined],
  ];
  for (const [id, expected] of cases) assert.deepEqual(rulingTarget(id), expected, id);
});
