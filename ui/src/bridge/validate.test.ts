import { describe, expect, it } from 'vitest'
import * as v from './validate'

const MAX = Number.MAX_SAFE_INTEGER

describe('whole numbers', () => {
  it.each([
    [0, true],
    [MAX, true],
    [MAX + 1, false],
    [1.5, false],
    [-1, false],
    [NaN, false],
    [Infinity, false],
    ['3', false],
    [null, false],
  ])('%s → %s', (value, ok) => expect(v.isWholeNumber(value)).toBe(ok))
})

describe('object lists', () => {
  it('turns anything but a list into an empty list and drops non-objects', () => {
    expect(v.checkPermissions({ id: 'a', state: 'granted' })).toEqual([])
    expect(v.checkPermissions(null)).toEqual([])
    expect(v.checkPermissions([{ id: 'a', state: 'granted' }, 'x', null, [1], { id: 'b' }, { id: 1, state: 's' }])).toEqual([
      { id: 'a', state: 'granted' },
    ])
  })

  it('drops a network request without `at`', () => {
    const rows = [
      { destination: 'https://a.test/', at: '2026-01-01T00:00:00Z' },
      { destination: 'https://b.test/' },
      { destination: 7, at: 'x' },
    ]
    expect(v.checkNetworkActivity(rows)).toEqual([rows[0]])
  })
})

describe('installed models', () => {
  it('keeps valid rows and renames modified_at', () => {
    const rows = [
      { name: 'qwen:7b', size: 10, modified_at: '2026', digest: 'abc', extra: 1 },
      { name: 'null-fields', size: null, modified_at: null, digest: null },
      { name: 'neg', size: -1, modified_at: null, digest: null },
      { name: 'frac', size: 1.5, modified_at: null, digest: null },
      { name: 'huge', size: MAX + 1, modified_at: null, digest: null },
      { name: 'missing-size', modified_at: null, digest: null },
      { name: 3, size: 1, modified_at: null, digest: null },
      { name: 'bad-digest', size: 1, modified_at: null, digest: 5 },
    ]
    expect(v.checkInstalledModels(rows)).toEqual([
      { name: 'qwen:7b', size: 10, modifiedAt: '2026', digest: 'abc', remote: false, capabilities: null },
      { name: 'null-fields', size: null, modifiedAt: null, digest: null, remote: false, capabilities: null },
    ])
  })

  it('reads a model run elsewhere and what the server says it can do', () => {
    const row = { size: null, modified_at: null, digest: null }
    const rows = [
      { ...row, name: 'gpt-oss:20b-cloud', remote_host: 'https://ollama.com:443', remote_model: 'gpt-oss:20b', capabilities: ['completion', 'tools'] },
      { ...row, name: 'only-model', remote_host: null, remote_model: 'x' },
      { ...row, name: 'local', remote_host: null, remote_model: null, capabilities: ['completion', 3] },
    ]
    expect(v.checkInstalledModels(rows).map((m) => [m.name, m.remote, m.capabilities])).toEqual([
      ['gpt-oss:20b-cloud', true, ['completion', 'tools']],
      ['only-model', true, null],
      ['local', false, null],
    ])
  })
})

describe('catalogue', () => {
  const good = {
    name: 'qwen2.5-coder:7b',
    parametersB: 7,
    sizeBytes: 4_700_000_000,
    minRamGb: 16,
    role: 'Coding',
    description: 'Fast coder',
    libraryUrl: 'https://ollama.com/library/qwen2.5-coder',
  }
  it.each([
    ['valid', {}, true],
    ['parametersB 1 and 30 are the bounds', { parametersB: 30 }, true],
    ['parametersB 31', { parametersB: 31 }, false],
    ['parametersB 0', { parametersB: 0 }, false],
    ['minRamGb 4', { minRamGb: 4 }, false],
    ['minRamGb 64', { minRamGb: 64 }, true],
    ['minRamGb 65', { minRamGb: 65 }, false],
    ['sizeBytes 0', { sizeBytes: 0 }, false],
    ['name without colon', { name: 'qwen2.5-coder' }, false],
    ['upper-case name', { name: 'Qwen:7b' }, false],
    ['two colons', { name: 'a:b:c' }, false],
    ['empty tag', { name: 'qwen:' }, false],
    ['library elsewhere', { libraryUrl: 'https://example.com/library/qwen' }, false],
    ['library look-alike host', { libraryUrl: 'https://ollama.com.evil.test/library/x' }, false],
    ['missing role', { role: undefined }, false],
    ['description not text', { description: 1 }, false],
  ])('%s', (_label, change, shown) => {
    expect(v.checkCatalogue([{ ...good, ...change }]).length).toBe(shown ? 1 : 0)
  })
})

describe('checks that throw', () => {
  const status80 = 'x'.repeat(80)
  it.each([
    ['progress', v.checkDownloadProgress, { status: 'pulling', completed: 1, total: 2 }, null],
    ['progress', v.checkDownloadProgress, { status: status80, completed: null, total: null }, null],
    ['progress', v.checkDownloadProgress, { status: 'é'.repeat(80), completed: 0, total: 0 }, null],
    ['progress', v.checkDownloadProgress, { status: 'x'.repeat(100), completed: 1, total: 2 }, 'Invalid model download progress'],
    ['progress', v.checkDownloadProgress, { status: 'ok', completed: -1, total: 2 }, 'Invalid model download progress'],
    ['progress', v.checkDownloadProgress, { status: 'ok', completed: 1 }, 'Invalid model download progress'],
    ['progress', v.checkDownloadProgress, 'pulling', 'Invalid model download progress'],
    ['model test', v.checkModelTest, { ok: true, latencyMs: 12, response: 'hi' }, null],
    ['model test', v.checkModelTest, { ok: 1, latencyMs: 12, response: 'hi' }, 'Invalid model test response'],
    ['model test', v.checkModelTest, { ok: true, latencyMs: 1.2, response: 'hi' }, 'Invalid model test response'],
    ['model test', v.checkModelTest, { ok: true, latencyMs: 1, response: 'x'.repeat(121) }, 'Invalid model test response'],
    ['server', v.checkLocalServerStatus, { provider: 'ollama', available: false, detail: '' }, null],
    ['server', v.checkLocalServerStatus, { provider: 'other', available: true, detail: '' }, 'Invalid Ollama status'],
    ['server', v.checkLocalServerStatus, { provider: 'ollama', available: 'yes', detail: '' }, 'Invalid Ollama status'],
    ['web search', v.checkWebSearchStatus, { configured: true, provider: 'Brave Search' }, null],
    ['web search', v.checkWebSearchStatus, { configured: false, provider: 'DuckDuckGo' }, null],
    ['web search', v.checkWebSearchStatus, { configured: false, provider: 'Bing' }, 'Invalid web search status response'],
    ['web search', v.checkWebSearchStatus, { provider: 'DuckDuckGo' }, 'Invalid web search status response'],
    ['brave status', v.checkBraveKeyStatus, { configured: true, source: 'keychain', last4: 'abcd' }, null],
    ['brave status', v.checkBraveKeyStatus, { configured: true, source: 'env', last4: 'abcd' }, null],
    ['brave status', v.checkBraveKeyStatus, { configured: false, source: 'none', last4: '' }, null],
    ['brave status', v.checkBraveKeyStatus, { configured: true, source: 'file', last4: 'abcd' }, 'Invalid Brave key status response'],
    ['brave status', v.checkBraveKeyStatus, { configured: true, source: 'env', last4: 'abcde' }, 'Invalid Brave key status response'],
    ['brave status', v.checkBraveKeyStatus, { configured: false, source: 'keychain', last4: 'abcd' }, 'Inconsistent Brave key status response'],
    ['brave status', v.checkBraveKeyStatus, { configured: true, source: 'none', last4: '' }, 'Inconsistent Brave key status response'],
    ['brave status', v.checkBraveKeyStatus, { configured: false, source: 'none', last4: 'abcd' }, 'Inconsistent Brave key status response'],
    ['brave status', v.checkBraveKeyStatus, { configured: true, source: 'env', last4: 'abc' }, 'Inconsistent Brave key status response'],
    ['vercel status', v.checkVercelTokenStatus, { configured: true, source: 'keychain', last4: 'wxyz' }, null],
    ['vercel status', v.checkVercelTokenStatus, { configured: true, source: 'env', last4: 'abcde' }, 'Inconsistent Vercel token status response'],
    ['vercel status', v.checkVercelTokenStatus, { configured: true, source: 'env' }, 'Invalid Vercel token status response'],
    ['vercel status', v.checkVercelTokenStatus, { configured: false, source: 'keychain', last4: 'wxyz' }, 'Inconsistent Vercel token status response'],
    ['brave test', v.checkBraveKeyTest, { ok: true, latencyMs: 3, resultCount: 0, sampleTitle: null }, null],
    ['brave test', v.checkBraveKeyTest, { ok: true, latencyMs: 3, resultCount: -2, sampleTitle: 'x' }, 'Invalid Brave key test response'],
    ['brave test', v.checkBraveKeyTest, { ok: false, latencyMs: 3, resultCount: 1, sampleTitle: 'x' }, 'Invalid Brave key test response'],
    ['brave test', v.checkBraveKeyTest, { ok: true, latencyMs: 3, resultCount: 1 }, 'Invalid Brave key test response'],
    ['vercel test', v.checkVercelTokenTest, { ok: true, latencyMs: 0 }, null],
    ['vercel test', v.checkVercelTokenTest, { ok: true, latencyMs: '5' }, 'Invalid Vercel token test response'],
  ])('%s %#', (_label, check, value, error) => {
    if (error === null) expect(() => check(value as never)).not.toThrow()
    else expect(() => check(value as never)).toThrow(new Error(error))
  })
})

describe('deployment plan', () => {
  const plan = {
    id: 'p1',
    projectName: 'site',
    workspace: '/w',
    target: 'preview',
    files: [{ path: 'index.html', size: 10 }],
    excluded: [],
    blocked: [],
    ignoreFiles: ['.vercelignore'],
    totalBytes: 10,
    tokenConfigured: true,
  }
  it.each([
    ['valid', {}, true],
    ['production target', { target: 'production' }, false],
    ['file without size', { files: [{ path: 'a' }] }, false],
    ['file not an object', { files: ['a'] }, false],
    ['blocked not a list', { blocked: {} }, false],
    ['totalBytes text', { totalBytes: '10' }, false],
    ['tokenConfigured missing', { tokenConfigured: undefined }, false],
  ])('%s', (_label, change, ok) => {
    const value = { ...plan, ...change }
    if (ok) expect(v.checkDeploymentPlan(value)).toBe(value)
    else expect(() => v.checkDeploymentPlan(value)).toThrow(new Error('Invalid deployment plan'))
  })
})
