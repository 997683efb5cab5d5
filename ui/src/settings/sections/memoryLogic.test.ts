import { describe, expect, it } from 'vitest'
import { identityLine, identityLists, readIdentity, readNotes, readResume, resumeLines } from './memoryLogic'

const base = {
  name: 'app',
  projectType: 'library or tool',
  frameworks: [],
  packageManager: null,
  databases: [],
  commands: [],
  entryPoints: [],
  testLocations: [],
  authLocations: [],
  migrations: [],
  conventions: [],
  instructionFiles: [],
}

describe('project memory texts', () => {
  it('leaves empty parts out of the identity line', () => {
    expect(identityLine(null)).toBe('Analyze to detect languages, frameworks, commands, entry points, auth and tests.')
    expect(identityLine(readIdentity(base))).toBe('')
    expect(identityLine(readIdentity({ ...base, packageManager: 'npm' }))).toBe('npm')
    expect(identityLine(readIdentity({ ...base, frameworks: ['React', 'Vite'], databases: ['SQLite', 'Redis'] }))).toBe(
      'React, Vite · SQLite, Redis',
    )
    expect(identityLists(readIdentity({ ...base, conventions: ['ESLint'], commands: ['a', 'b'] })!)).toEqual([
      ['Commands', 'a, b'],
      ['Conventions', 'ESLint'],
    ])
  })

  it('treats malformed answers as absent', () => {
    expect(readIdentity(null)).toBeNull()
    expect(readIdentity({ name: 1 })).toBeNull()
    expect(readNotes('x')).toEqual([])
    expect(readNotes([{ id: 'a', title: 't' }, { id: 2 }])).toHaveLength(1)
    expect(readResume('Command project_resume not found')).toBeNull()
    expect(resumeLines(readResume({ objective: 'o', nextAction: 'n' })!)).toEqual(['Next: n'])
  })
})
