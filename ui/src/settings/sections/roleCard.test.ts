import { describe, expect, it } from 'vitest'
import type { RoleStatus } from '../../bridge/validate'
import { checkRoleStatus } from '../../bridge/validate'
import { controlsFor, enrollmentKeyBytes, groupedSha256, joinQuestion, roleHeading, roleLine, sha256Hex } from './roleCard'

const signed = (role: 'owner' | 'team'): RoleStatus => ({
  role,
  signed: true,
  keyId: '0123456789abcdef',
  machineId: 'm',
  issuedAt: '2026-01-02T03:04:05+01:00',
})

describe('role card', () => {
  it.each([
    [undefined, 'Installation role · Not configured', /^Roles are signed certificates/],
    [{ role: 'unconfigured', signed: false, keyId: null, machineId: 'm', issuedAt: null } as RoleStatus,
      'Installation role · Not configured', /^Roles are signed certificates/],
    [signed('owner'), 'Installation role · Owner Node ✓ signed',
      /^Certificate signed by key 0123456789abcdef · 2026-01-02T03:04:05\+01:00$/],
    [signed('team'), 'Installation role · Team Node ✓ signed', /^Certificate signed by key 0123456789abcdef/],
  ])('heading and line of %j', (status, heading, line) => {
    expect(roleHeading(status)).toBe(heading)
    expect(roleLine(status)).toMatch(line)
  })

  it('shows each control only for the roles it fits', () => {
    expect(controlsFor('unconfigured')).toEqual({ becomeOwner: true, removeRole: false, enroll: false, join: true })
    expect(controlsFor('team')).toEqual({ becomeOwner: true, removeRole: true, enroll: false, join: true })
    expect(controlsFor('owner')).toEqual({ becomeOwner: false, removeRole: true, enroll: true, join: false })
  })

  it('refuses a status of another shape', () => {
    expect(checkRoleStatus(signed('team'))).toEqual(signed('team'))
    expect(() => checkRoleStatus({ ...signed('team'), role: 'admin' })).toThrow('Invalid role status')
    expect(() => checkRoleStatus({ ...signed('team'), signed: 'yes' })).toThrow('Invalid role status')
  })
})

describe('key fingerprint', () => {
  it.each([
    ['', 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855'],
    ['abc', 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad'],
    ['a'.repeat(64), 'ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb'],
    ['abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq',
      '248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1'],
  ])('SHA-256 of %j', (text, digest) => {
    expect(sha256Hex(new TextEncoder().encode(text))).toBe(digest)
  })

  it('reads the owner key of a pasted enrollment and groups its digest', () => {
    const key = btoa(String.fromCharCode(...new Array(32).fill(7)))
    const bytes = enrollmentKeyBytes(`\n  ${JSON.stringify({ certificate: {}, ownerPublicKey: key })}\n`)
    expect(bytes).toEqual(new Uint8Array(32).fill(7))
    expect(groupedSha256(bytes!)).toMatch(/^([0-9a-f]{4} ){15}[0-9a-f]{4}$/)
    expect(enrollmentKeyBytes('not json')).toBeNull()
    expect(enrollmentKeyBytes(JSON.stringify({ ownerPublicKey: 'short' }))).toBeNull()
  })

  it('asks with the key id first and the whole digest after it', () => {
    expect(joinQuestion('0123456789abcdef', null)).toBe(
      'Join as a Team Node of the owner with key 0123456789abcdef? Confirm this fingerprint with the owner. The owner key will be trusted for signed updates.',
    )
    expect(joinQuestion('k', 'aaaa bbbb')).toMatch(/updates\.\n\nFull key fingerprint \(SHA-256\): aaaa bbbb$/)
  })
})
