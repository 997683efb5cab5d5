import { describe, expect, it } from 'vitest'
import { gbOfMb, isRecommended, numberText, percentDone, routingSummary, sizeText, type ModelProfile } from './logic'
import { draftOf, withNumber } from './ProfileEditor'
import { defaultProfile } from './logic'
import { PANEL_TEXTS } from './texts'

describe('download figures', () => {
  it.each([
    [3, 4, 75],
    [1, 3, 33],
    [5, 4, 100],
    [0, 4, 0],
    [null, 4, null],
    [3, null, null],
    [0, 0, null],
  ])('%s of %s bytes is %s percent', (completed, total, percent) => {
    expect(percentDone({ status: 's', completed, total })).toBe(percent)
  })

  it('recommends from the machine memory and the model minimum', () => {
    expect(isRecommended({ minRamGb: 8 }, 8192)).toBe(true)
    expect(isRecommended({ minRamGb: 8 }, 8191)).toBe(false)
    expect(isRecommended({ minRamGb: 8 }, undefined)).toBe(false)
    expect(sizeText(4_700_000_000)).toBe('4.7 GB')
    expect(sizeText(14_000_000_000)).toBe('14.0 GB')
    expect(gbOfMb(9216 + 511)).toBe(9)
    expect(gbOfMb(9216 + 512)).toBe(10)
  })
})

describe('profiles', () => {
  const profile = (model: string, enabled = true): ModelProfile => ({ ...defaultProfile('fast'), model, enabled })

  it('counts distinct models of enabled profiles in the routing text', () => {
    expect(routingSummary(true, [profile('a'), profile('a')])).toMatch(/^On — install another/)
    expect(routingSummary(true, [profile('a'), profile('b', false)])).toMatch(/^On — install another/)
    expect(routingSummary(true, [profile('a'), profile('b')])).toMatch(/^2 local models assigned across roles\./)
    expect(routingSummary(false, [profile('a'), profile('b')])).toMatch(/^Off — profiles stay manual/)
  })

  it('reads blank number fields: temperature as none, the others as zero for the backend to refuse', () => {
    const draft = draftOf(defaultProfile('deep'))
    expect(draft.texts).toEqual({ contextWindow: '16384', temperature: '0.1', minComplexity: '5' })
    expect(withNumber(draft, 'temperature', '').profile.temperature).toBeNull()
    expect(withNumber(draft, 'temperature', '0.35').profile.temperature).toBe(0.35)
    expect(withNumber(draft, 'contextWindow', '').profile.contextWindow).toBe(0)
    expect(numberText(0.20000000298023224)).toBe('0.2')
    expect(numberText(null)).toBe('')
  })
})

it('has every label in every language table, except the texts only Spanish translates', () => {
  const labels = Object.keys(PANEL_TEXTS.en).filter((k) => !/^agentIntro$|^defaultProfile(Fast|Deep)$/.test(k))
  for (const [language, table] of Object.entries(PANEL_TEXTS)) {
    expect(labels.filter((k) => !(k in table)), language).toEqual([])
  }
})
