import { describe, expect, it } from 'vitest'
import { keptToAdopt, terminalTitle, withWorkspace } from './terminalKept'

describe('kept terminals of a page that loads', () => {
  it.each([
    ['nothing kept', [], null, []],
    ['not a list', { id: 'a' }, null, []],
    [
      'the newest is taken, the others ended',
      [
        { id: 'new', workspacePath: '/w/site', command: 'npm run dev' },
        { id: 'old', workspacePath: '', command: null },
        { id: 'older', workspacePath: '/w/x', command: 'vim' },
      ],
      { id: 'new', workspacePath: '/w/site', command: 'npm run dev' },
      ['old', 'older'],
    ],
    ['malformed fields read as home and idle', [{ id: 'a', workspacePath: 3, command: {} }, 'junk'], { id: 'a', workspacePath: '', command: null }, []],
  ])('%s', (_name, kept, adopt, end) => {
    expect(keptToAdopt(kept)).toEqual({ adopt, end })
  })
})

describe('terminal sentences', () => {
  it('names the workspace by its last segment, home as ~', () => {
    expect(terminalTitle('/home/u/site/')).toBe('site')
    expect(terminalTitle('')).toBe('~')
  })
  it('fills the workspace in literally, even with $ patterns', () => {
    expect(withWorkspace('Stay in {workspace}', 'a$&b')).toBe('Stay in a$&b')
  })
})
