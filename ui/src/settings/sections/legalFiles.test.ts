import { describe, expect, it } from 'vitest'
import { LIST_MISSING, filterComponents, loadLegalFile, loadLicenseList, type LicenseComponent } from './legalFiles'

const component = (name: string, license: string): LicenseComponent => ({
  ecosystem: 'npm',
  name,
  version: '1.0.0',
  license,
  homepage: '',
})

// 478 components: every third is MIT, one name contains "mit" under another licence.
const components = Array.from({ length: 478 }, (_, i) =>
  i === 7 ? component('summit-lib', 'ISC') : component(`pkg-${i}`, i % 3 === 0 ? 'MIT' : 'Apache-2.0'),
)

describe('component search', () => {
  it('shows the first 200 without a search and says the list is cut', () => {
    const { shown, limited } = filterComponents(components, '   ')
    expect(shown).toHaveLength(200)
    expect(shown[0].name).toBe('pkg-0')
    expect(limited).toBe(true)
  })

  it('matches name and licence without regard to case', () => {
    const { shown, limited } = filterComponents(components, ' MiT ')
    expect(shown.every((c) => c.license === 'MIT' || c.name === 'summit-lib')).toBe(true)
    expect(shown.some((c) => c.name === 'summit-lib')).toBe(true)
    expect(shown).toHaveLength(components.filter((c) => c.license === 'MIT').length + 1)
    expect(limited).toBe(false)
  })

  it('does not match across the gap between name and licence unless the space is searched', () => {
    expect(filterComponents([component('foo', 'MIT')], 'foo mit').shown).toHaveLength(1)
    expect(filterComponents([component('foo', 'MIT')], 'foomit').shown).toHaveLength(0)
  })
})

describe('legal files', () => {
  const respond = (ok: boolean, body: unknown) => async () => ({
    ok,
    json: async () => body,
    text: async () => String(body),
  })

  it('reads the list and fails with the fixed sentence when it is missing or broken', async () => {
    const list = await loadLicenseList(respond(true, { version: '1.0.9', target: 't', components: [component('a', 'MIT'), 3], models: [] }))
    expect(list.components.map((c) => c.name)).toEqual(['a'])
    await expect(loadLicenseList(respond(false, null))).rejects.toThrow(LIST_MISSING)
    const broken = async () => ({ ok: true, json: async () => JSON.parse('{'), text: async () => '' })
    await expect(loadLicenseList(broken)).rejects.toThrow(LIST_MISSING)
    await expect(loadLicenseList(() => Promise.reject(new TypeError('Failed to fetch')))).rejects.toThrow(LIST_MISSING)
  })

  it('names a missing notices file by its path', async () => {
    await expect(loadLegalFile('/legal/sbom.cdx.json', respond(false, ''))).rejects.toThrow(
      '/legal/sbom.cdx.json is not included in this build',
    )
    expect(await loadLegalFile('/legal/THIRD_PARTY_NOTICES.txt', respond(true, 'texts'))).toBe('texts')
  })
})
