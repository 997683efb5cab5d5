import { describe, expect, it } from 'vitest'
import { acknowledger, isOpenableLink, utf8Length } from './terminalOutput'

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
})
