import { describe, expect, it } from 'vitest'
import {
  braveTestText,
  folderName,
  planReadyText,
  previewRowText,
  providerText,
  tokenText,
  webSearchHeading,
} from './credentials'

describe('credential rows', () => {
  it('names each source of the Brave key and the Vercel token', () => {
    const cases: [Parameters<typeof providerText>[0], string, string][] = [
      [null, 'Checking…', 'Checking…'],
      [
        { configured: true, source: 'keychain', last4: 'WXYZ' },
        'Brave Search (credential store) ••••WXYZ',
        'Vercel token (credential store) ••••WXYZ',
      ],
      [
        { configured: true, source: 'env', last4: 'abcd' },
        'Brave Search (BRAVE_SEARCH_API_KEY environment variable)',
        'Vercel token (VERCEL_TOKEN environment variable)',
      ],
      [{ configured: false, source: 'none', last4: '' }, 'DuckDuckGo (no key)', 'No token'],
    ]
    for (const [status, brave, vercel] of cases) {
      expect(providerText(status)).toBe(brave)
      expect(tokenText(status)).toBe(vercel)
    }
  })

  it('heads the web search section in every interface language', () => {
    expect(webSearchHeading('da')).toBe('Websøgning')
    expect(webSearchHeading('pt')).toBe('Pesquisa na web')
    expect(braveTestText({ ok: true, latencyMs: 41, resultCount: 1, sampleTitle: null })).toBe(
      'Brave Search OK · 41 ms · 1 result',
    )
  })

  it('names the workspace by its last non-empty component', () => {
    expect(folderName('/home/u/My App (2)/')).toBe('My App (2)')
    expect(folderName('/')).toBe('')
    expect(previewRowText('  ')).toBe('Select a workspace folder to deploy a preview of your project.')
    expect(previewRowText('/srv/site//')).toContain('Upload “site” as a Vercel preview.')
  })

  it('reports blocked files before the plan size', () => {
    expect(planReadyText({ files: [1, 2, 3], blocked: [] })).toBe('Plan ready: 3 files')
    expect(planReadyText({ files: [1, 2], blocked: [1] })).toBe('Blocked: 1 file contains secrets')
  })
})
