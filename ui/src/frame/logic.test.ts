import { describe, expect, it } from 'vitest'
import type { SessionEntry } from '../bridge/frame'
import {
  firstCharacters,
  groupSessions,
  newestEntries,
  pickModel,
  releaseProject,
  workspaceLine,
} from './logic'

const models = (...names: string[]) => names.map((name) => ({ name }))

describe('model selection after start-up', () => {
  it.each([
    ['keeps a chosen model', 'llama3:8b', models('gpt-oss:20b'), 'llama3:8b'],
    ['prefers gpt-oss:20b', '', models('qwen2.5-coder:7b', 'gpt-oss:20b'), 'gpt-oss:20b'],
    ['else the first listed', '', models('qwen2.5-coder:7b', 'llama3:8b'), 'qwen2.5-coder:7b'],
    ['else none', '', [], ''],
  ])('%s', (_, selected, installed, expected) => expect(pickModel(selected, installed)).toBe(expected))

  const tools = ['completion', 'tools']
  it.each([
    [
      'passes over a model that cannot use tools',
      [{ name: 'gemma3:4b', capabilities: ['completion', 'vision'] }, { name: 'qwen2.5-coder:7b', capabilities: tools }],
      'qwen2.5-coder:7b',
    ],
    [
      'passes over the default when it cannot use tools',
      [{ name: 'gpt-oss:20b', capabilities: ['completion'] }, { name: 'llama3.1:8b', capabilities: tools }],
      'llama3.1:8b',
    ],
    ['takes a model the server says nothing about', [{ name: 'gemma3:4b', capabilities: ['completion'] }, { name: 'x:1b', capabilities: null }], 'x:1b'],
    ['takes one without tools when no model has them', [{ name: 'gemma3:4b', capabilities: ['completion'] }], 'gemma3:4b'],
    [
      'prefers a local model to one run elsewhere',
      [{ name: 'gpt-oss:20b-cloud', remote: true, capabilities: tools }, { name: 'qwen2.5-coder:7b', capabilities: tools }],
      'qwen2.5-coder:7b',
    ],
    ['takes a remote model when it is all there is', [{ name: 'gpt-oss:20b-cloud', remote: true, capabilities: tools }], 'gpt-oss:20b-cloud'],
  ])('%s', (_, installed, expected) => expect(pickModel('', installed)).toBe(expected))
})

it('keeps the newest 30 activity entries, oldest first', () => {
  const entries = Array.from({ length: 35 }, (_, i) => i)
  expect(newestEntries(entries)).toEqual(entries.slice(5))
  expect(newestEntries(entries.slice(0, 3))).toEqual([0, 1, 2])
})

describe('workspace line', () => {
  const words = { noWorkspace: 'no workspace', changed: 'changed' }
  it.each([
    ['', null, 'no workspace'],
    ['  ', { branch: 'main', changedFiles: 1 }, 'no workspace'],
    ['/home/me/site/', null, 'site'],
    ['/home/me/site', { branch: 'main', changedFiles: 0 }, 'site / main'],
    ['/home/me/site', { branch: null, changedFiles: 4 }, 'site · 4 changed'],
    ['/home/me/site', { branch: 'dev', changedFiles: 2 }, 'site / dev · 2 changed'],
  ])('%j with %j', (path, git, line) => expect(workspaceLine(path, git, words)).toBe(line))
})

describe('conversations by project', () => {
  const s = (id: string, projectId: string | null) => ({ id, task: id, projectId }) as SessionEntry
  const projects = [{ id: 'p1', name: 'One', workspacePath: '' }]

  it('puts conversations of no known project under other', () => {
    const { byProject, other } = groupSessions([s('a', 'p1'), s('b', null), s('c', 'gone')], projects)
    expect(byProject.get('p1')?.map((x) => x.id)).toEqual(['a'])
    expect(other.map((x) => x.id)).toEqual(['b', 'c'])
  })

  it('releases the conversations of a deleted project', () => {
    const after = releaseProject([s('a', 'p1'), s('b', 'p2')], 'p1')
    expect(after.map((x) => x.projectId)).toEqual([null, 'p2'])
  })
})

describe('character limits', () => {
  it.each([
    ['short text stays', 'abc', 5, 'abc'],
    ['cut at the limit', 'abcdef', 3, 'abc'],
    ['an emoji counts once', '😀'.repeat(5), 5, '😀'.repeat(5)],
    ['never half an emoji', 'ab😀😀', 3, 'ab😀'],
    ['accents are one character each', 'é'.repeat(4), 3, 'ééé'],
  ])('%s', (_, text, max, expected) => {
    expect(firstCharacters(text, max)).toBe(expected)
  })
})
