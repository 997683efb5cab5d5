import { describe, expect, it } from 'vitest'
import { composerNote } from './logic'

describe('composer note', () => {
  it('claims the web abilities only while Internet tools is on', () => {
    expect(composerNote(null, false, 'Brave Search')).toContain('The agent can search the web, read and audit sites')
    const off = composerNote(null, false, 'Brave Search', false)
    expect(off).not.toContain('can search the web')
    expect(off).toContain('Internet tools are off')
    // The other modes say nothing of the agent's internet tools either way.
    expect(composerNote('plan', false, 'Brave Search', false)).toBe(composerNote('plan', false, 'Brave Search', true))
  })
})
