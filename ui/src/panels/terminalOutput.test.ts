import { describe, expect, it, vi } from 'vitest'
import { acknowledger, BLINK_IDLE_MS, idleBlink, isOpenableLink, linkAddress, openerAddress, utf8Length } from './terminalOutput'

describe('terminal output acknowledgements', () => {
  it.each<[string, number]>([
    ['', 0],
    ['plain $ ', 8],
    ['é', 2],
    ['€', 3],
    ['😀', 4],
    ['a😀é€\r\n', 12],
    ['\uFFFD', 3],
  ])('counts %j as %i UTF-8 bytes', (text, bytes) => {
    expect(utf8Length(text)).toBe(bytes)
    expect(utf8Length(text)).toBe(new TextEncoder().encode(text).length)
  })

  it('keeps one call in flight and sends what was shown meanwhile with the next', async () => {
    const sent: number[] = []
    const answers: Array<() => void> = []
    const acknowledge = acknowledger((bytes) => {
      sent.push(bytes)
      return new Promise<void>((resolve) => answers.push(resolve))
    })
    acknowledge(10)
    acknowledge(20)
    acknowledge(30)
    expect(sent).toEqual([10])
    answers.shift()!()
    await expect.poll(() => sent).toEqual([10, 50])
    answers.shift()!()
    acknowledge(5)
    await expect.poll(() => sent).toEqual([10, 50, 5])
  })

  it('goes on after a refused call', async () => {
    const sent: number[] = []
    const acknowledge = acknowledger((bytes) => {
      sent.push(bytes)
      return sent.length === 1 ? Promise.reject('Terminal is closed') : Promise.resolve()
    })
    acknowledge(1)
    acknowledge(2)
    await expect.poll(() => sent).toEqual([1, 2])
  })
})

describe('terminal links', () => {
  it.each<[string, boolean]>([
    ['https://example.test/docs', true],
    ['HTTPS://example.test', true],
    ['http://example.test', false],
    ['file:///etc/passwd', false],
    ['javascript:alert(1)', false],
    ['not a link', false],
  ])('%s opens: %s', (target, openable) => {
    expect(isOpenableLink(target)).toBe(openable)
  })

  it.each<[string, string | null]>([
    ['https://g\u0456thub.com/login', 'https://xn--gthub-n2e.com/login'],
    ['https://example.test/a b\u202E', 'https://example.test/a%20b%E2%80%AE'],
    ['https://\u202Eevil.test/', null],
    ['http://example.test/', null],
  ])('%s is handed to the opener as %s', (target, address) => {
    expect(openerAddress(target)).toBe(address)
  })

  it.each<[string, string]>([
    ['http://g\u0456thub.com/\u202E', 'http://xn--gthub-n2e.com/%E2%80%AE'],
    ['https://\u202Eevil.test/', 'https://\u202Eevil.test/'],
  ])('%s is shown as %s', (target, shown) => {
    expect(linkAddress(target)).toBe(shown)
  })
})

describe('terminal cursor blink', () => {
  it('blinks while typed into and stops 10 s after the last key, switching only on changes', () => {
    vi.useFakeTimers()
    try {
      const switched: boolean[] = []
      const blink = idleBlink((on) => switched.push(on))
      blink.input()
      expect(switched).toEqual([true])
      vi.advanceTimersByTime(BLINK_IDLE_MS - 1)
      blink.input()
      vi.advanceTimersByTime(BLINK_IDLE_MS - 1)
      expect(switched).toEqual([true])
      vi.advanceTimersByTime(1)
      expect(switched).toEqual([true, false])
      blink.input()
      expect(switched).toEqual([true, false, true])
      blink.stop()
      vi.advanceTimersByTime(BLINK_IDLE_MS * 2)
      expect(switched).toEqual([true, false, true])
    } finally {
      vi.useRealTimers()
    }
  })
})
