import { mkdtempSync, mkdirSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import { buildSbom, debianComponents, debianLicense, npmComponents } from './legal.mjs'

describe('legal files', () => {
  it('lists production packages only, with their license text', () => {
    const dir = mkdtempSync(join(tmpdir(), 'bv-legal-'))
    writeFileSync(
      join(dir, 'package-lock.json'),
      JSON.stringify({
        lockfileVersion: 3,
        packages: {
          '': { name: 'app' },
          'node_modules/@scope/lib': { version: '1.2.3', license: 'MIT' },
          'node_modules/dual': { version: '2.0.0', license: '(MIT OR Apache-2.0)' },
          'node_modules/vite': { version: '8.0.0', dev: true, license: 'MIT' },
          'node_modules/opt': { version: '1.0.0', devOptional: true },
          'node_modules/dual/node_modules/@scope/lib': { version: '1.2.3', license: 'MIT' },
        },
      }),
    )
    mkdirSync(join(dir, 'node_modules/@scope/lib'), { recursive: true })
    writeFileSync(join(dir, 'node_modules/@scope/lib/LICENSE'), 'MIT License text\n')
    const list = npmComponents(join(dir, 'package-lock.json'), dir)
    expect(list.map((c: { name: string }) => c.name)).toEqual(['@scope/lib', 'dual'])
    expect(list[0].text).toBe('MIT License text')

    const sbom = buildSbom(list, '2026-01-01T00:00:00.000Z')
    expect(sbom).toMatchObject({ bomFormat: 'CycloneDX', specVersion: '1.5', version: 1 })
    expect(sbom.serialNumber).toMatch(/^urn:uuid:[0-9a-f]{8}-[0-9a-f]{4}-5[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/)
    expect(sbom.components[0]).toMatchObject({ purl: 'pkg:npm/%40scope/lib@1.2.3', licenses: [{ license: { id: 'MIT' } }] })
    expect(sbom.components[1].licenses).toEqual([{ expression: 'MIT OR Apache-2.0' }])
    expect(buildSbom(list, 'later').serialNumber).toBe(sbom.serialNumber)
  })

  it('takes the licence of the main paragraph of a Debian copyright file', () => {
    const dep5 = 'Format: x\n\nFiles: debian/*\nLicense: GPL-2+\n\nFiles: *\nCopyright: 2020 A\nLicense: BSD-3-clause\n\nLicense: BSD-3-clause\n text'
    expect(debianLicense(dep5)).toBe('BSD-3-clause')
    expect(debianLicense('Files: a/*\nLicense: MIT\n\nFiles: b/*\nLicense: Zlib')).toBe('MIT AND Zlib')
    expect(debianLicense('This package was debianized by someone.')).toBe('See copyright file')
  })

  it('refuses to write notices without a linked package', () => {
    expect(() => debianComponents(['zlib1g', 'no-such-package-bv'])).toThrow(/no-such-package-bv/)
  })
})
