import { describe, expect, it } from 'vitest'
import { LANGUAGES } from '../../common/i18n'
import { panelText } from './texts'
import {
  appCheckMessage,
  canTrust,
  chosenPath,
  componentLine,
  installMessage,
  onlineMessage,
  readAppUpdate,
  readTrustedKeys,
  readVerified,
  shownAfter,
  updatesHeading,
  verifiedLine,
  type ShownPackage,
} from './updatesLogic'

const verified = (version: string, components: unknown[] = [], notes = '') => ({
  keyId: '0123456789abcdef',
  keyLabel: 'Owner (team enrollment)',
  manifest: { packageVersion: version, channel: 'stable', createdAt: 't', minAppVersion: '1.0.0', notes, components },
})

describe('updates section texts', () => {
  it('heads the section in every language with its own word, not the sidebar entry', () => {
    expect(LANGUAGES.map((l) => [l, updatesHeading(l)])).toEqual([
      ['en', 'Updates'],
      ['es', 'Actualizaciones'],
      ['da', 'Opdateringer'],
      ['de', 'Aktualisierungen'],
      ['fr', 'Mises à jour'],
      ['pt', 'Atualizações'],
      ['it', 'Aggiornamenti'],
    ])
    expect(updatesHeading('xx')).toBe('Updates')
    // The launch toggle's words come from the shared table.
    expect([panelText('de', 'on'), panelText('de', 'off')]).toEqual(['Ein', 'Aus'])
  })

  it.each([
    ['installed, staged, then skipped with its prefix', { installed: ['a'], staged: ['b', 'c'], skipped: ['d'] }, 'a · b · c · skipped d'],
    [
      'all skipped',
      { installed: [], staged: [], skipped: ['owner-rules 1.0.0 (installed 1.0.0)', 'model-profiles 1.0.0 (installed 1.0.0)'] },
      'skipped owner-rules 1.0.0 (installed 1.0.0) · skipped model-profiles 1.0.0 (installed 1.0.0)',
    ],
    ['nothing at all', { installed: [], staged: [], skipped: [] }, ''],
    ['a malformed report', { installed: 'x', skipped: [1, 'y'] }, 'skipped y'],
  ])('joins an install report: %s', (_, report, line) => {
    expect(installMessage(report)).toBe(line)
  })

  it('draws the verification panel in manifest order', () => {
    const v = readVerified(
      verified('1.2.0', [
        { kind: 'rules', name: 'owner-rules', version: '1.2.0', sha256: 'x', payload: '[]' },
        { kind: 'model_profiles', name: 'model-profiles', version: '1.1.0', sha256: 'y', payload: '[]' },
      ], 'Faster reviews'),
    )!
    expect(verifiedLine(v)).toBe('Verified 1.2.0 · signed by Owner (team enrollment) (0123456789abcdef)')
    expect(v.components.map(componentLine)).toEqual(['rules owner-rules v1.2.0', 'model_profiles model-profiles v1.1.0'])
    expect(v.notes).toBe('Faster reviews')
    expect(onlineMessage(verified('2.0.0'))).toBe('Verified 2.0.0 from Owner (team enrollment)')
    expect(readVerified(null)).toBeNull()
    expect(readVerified({ keyId: 'k' })).toBeNull()
  })

  it('tells an announced release from none', () => {
    expect(appCheckMessage({ version: '1.1.0', currentVersion: '1.0.9', notes: '', date: null })).toBe(
      'Brindlecot Vuzi 1.1.0 is available.',
    )
    expect(appCheckMessage(null)).toBe('You are running the latest application version.')
    expect(readAppUpdate({ version: '1.1.0', currentVersion: '1.0.9', notes: 'n', date: null })).toEqual({ version: '1.1.0', notes: 'n' })
    expect(readAppUpdate(null)).toBeNull()
  })

  it('reads trusted keys sent as triples', () => {
    expect(readTrustedKeys([['abc', 'Owner', '2026-12-14T10:00:00+01:00'], 'junk'])).toEqual([
      { keyId: 'abc', label: 'Owner', createdAt: '2026-12-14T10:00:00+01:00' },
    ])
    expect(readTrustedKeys(undefined)).toEqual([])
  })

  it.each([
    ['key', 'label', true],
    ['  ', 'label', false],
    ['key', ' \t', false],
    [' key ', ' label ', true],
  ])('allows trusting %j labelled %j: %s', (key, label, allowed) => {
    expect(canTrust(key, label)).toBe(allowed)
  })

  it('takes one chosen path from a dialog answer', () => {
    expect(chosenPath('/a.bcq')).toBe('/a.bcq')
    expect(chosenPath(['/b.bcq'])).toBe('/b.bcq')
    expect(chosenPath(null)).toBeNull()
    expect(chosenPath('')).toBeNull()
    expect(chosenPath([])).toBeNull()
  })
})

describe('the package the Install button acts on', () => {
  const first: ShownPackage = shownAfter(null, { kind: 'imported', file: '/p/a.bcq', result: verified('1.0.0') })!

  it('installs only a file whose verification is shown', () => {
    expect(first.file).toBe('/p/a.bcq')
    // A later import that fails hides the earlier package with its Install button.
    expect(shownAfter(first, { kind: 'importFailed' })).toBeNull()
    // A later good import replaces both the package and the file.
    const second = shownAfter(first, { kind: 'imported', file: '/p/b.bcq', result: verified('2.0.0') })!
    expect([second.file, second.view.packageVersion]).toEqual(['/p/b.bcq', '2.0.0'])
    // An answer that cannot be read shows nothing rather than pairing the file with the old package.
    expect(shownAfter(first, { kind: 'imported', file: '/p/c.bcq', result: { odd: true } })).toBeNull()
  })

  it('shows an online package without a file, and an import afterwards brings its file back', () => {
    const online = shownAfter(first, { kind: 'online', result: verified('3.0.0') })!
    expect([online.file, online.view.packageVersion]).toEqual([null, '3.0.0'])
    const imported = shownAfter(online, { kind: 'imported', file: '/p/d.bcq', result: verified('3.0.0') })!
    expect(imported.file).toBe('/p/d.bcq')
  })
})
