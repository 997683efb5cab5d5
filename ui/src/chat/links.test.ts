import { describe, expect, it } from 'vitest'
import { hiddenTarget } from './links'

describe('a link whose text reads as another address shows its target', () => {
  it.each([
    ['https://good.example', 'https://evil.test', 'https://evil.test/'],
    ['good.example', 'https://evil.test/login', 'https://evil.test/login'],
    ['Sign in at www.bank.example.', 'https://bank.example.evil.test/', 'https://bank.example.evil.test/'],
    ['https://good.example/account', 'https://good.example/elsewhere', 'https://good.example/elsewhere'],
    ['apple.com', 'https://аpple.com/', 'https://xn--pple-43d.com/'],
    ['help@good.example', 'mailto:help@evil.test', 'mailto:help@evil.test'],
    ['(http://good.example)', 'https://good.example/', 'https://good.example/'],
    ['\u202Egro.elpmaxe//:sptth', 'https://evil.example/login', 'https://evil.example/login'],
    ['https://good.example/\u2066', 'https://good.example/', 'https://good.example/'],
  ])('%s → %s', (text, href, shown) => {
    expect(hiddenTarget(text, href)).toBe(shown)
  })

  it.each([
    ['the documentation', 'https://evil.test/'],
    ['https://good.example', 'https://good.example/'],
    ['Good.Example/', 'https://good.example/'],
    ['localhost.example:8080/a', 'http://localhost.example:8080/a'],
    ['help@good.example', 'mailto:help@good.example'],
    ['version 1.2, e.g. this', 'https://evil.test/'],
    ['https://good.example', '#section'],
  ])('%s → %s shows nothing more', (text, href) => {
    expect(hiddenTarget(text, href)).toBeNull()
  })
})
