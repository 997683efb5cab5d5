// What the node role card shows for a loaded role status. Its texts are English in
// every interface language.
import type { RoleStatus } from '../../bridge/validate'

export type Role = RoleStatus['role']

export const BECOME_OWNER_QUESTION =
  'Make this machine the Owner Node? It creates the owner signing key here. Only the owner computer should have this role.'
export const REMOVE_ROLE_QUESTION = 'Remove this installation role?'

export function joinQuestion(keyId: string, keyDigest: string | null): string {
  const question = `Join as a Team Node of the owner with key ${keyId}? Confirm this fingerprint with the owner. The owner key will be trusted for signed updates.`
  // The key id is 64 bits; the whole digest is what the owner can read out to compare.
  return keyDigest ? `${question}\n\nFull key fingerprint (SHA-256): ${keyDigest}` : question
}

export const roleOf = (status: RoleStatus | undefined): Role => status?.role ?? 'unconfigured'

export function roleHeading(status: RoleStatus | undefined): string {
  const role = roleOf(status)
  const name = role === 'owner' ? 'Owner Node' : role === 'team' ? 'Team Node' : 'Not configured'
  return `Installation role · ${name}${status?.signed ? ' ✓ signed' : ''}`
}

export function roleLine(status: RoleStatus | undefined): string {
  return status?.signed
    ? `Certificate signed by key ${status.keyId ?? ''} · ${status.issuedAt ?? ''}`
    : 'Roles are signed certificates, not a plain setting. Unconfigured behaves like a Team Node.'
}

export interface RoleControls {
  becomeOwner: boolean
  removeRole: boolean
  enroll: boolean
  join: boolean
}

export function controlsFor(role: Role): RoleControls {
  return {
    becomeOwner: role !== 'owner',
    removeRole: role !== 'unconfigured',
    enroll: role === 'owner',
    join: role !== 'owner',
  }
}

/** The owner key a pasted enrollment carries, decoded; null for anything else. */
export function enrollmentKeyBytes(text: string): Uint8Array | null {
  let parsed: unknown
  try {
    parsed = JSON.parse(text.trim())
  } catch {
    return null
  }
  const key = typeof parsed === 'object' && parsed !== null ? (parsed as Record<string, unknown>).ownerPublicKey : null
  if (typeof key !== 'string' || !/^[A-Za-z0-9+/]{43}=$/.test(key.trim())) return null
  const binary = atob(key.trim())
  return Uint8Array.from(binary, (c) => c.charCodeAt(0))
}

/** The SHA-256 of the bytes as lower-case hex in groups of four, for reading aloud. */
export function groupedSha256(bytes: Uint8Array): string {
  return sha256Hex(bytes).replace(/(.{4})(?!$)/g, '$1 ')
}

// The page may not be a secure context (its own scheme), where crypto.subtle is absent.
const K = Uint32Array.from([
  0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5, 0xd807aa98,
  0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786,
  0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8,
  0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13,
  0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819,
  0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a,
  0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
  0xc67178f2,
])

export function sha256Hex(bytes: Uint8Array): string {
  const bitLength = bytes.length * 8
  const padded = new Uint8Array(Math.ceil((bytes.length + 9) / 64) * 64)
  padded.set(bytes)
  padded[bytes.length] = 0x80
  const view = new DataView(padded.buffer)
  view.setUint32(padded.length - 8, Math.floor(bitLength / 2 ** 32))
  view.setUint32(padded.length - 4, bitLength >>> 0)
  const h = Uint32Array.from([
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
  ])
  const w = new Uint32Array(64)
  const rotr = (x: number, n: number) => (x >>> n) | (x << (32 - n))
  for (let block = 0; block < padded.length; block += 64) {
    for (let i = 0; i < 16; i++) w[i] = view.getUint32(block + i * 4)
    for (let i = 16; i < 64; i++) {
      const s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >>> 3)
      const s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >>> 10)
      w[i] = (w[i - 16] + s0 + w[i - 7] + s1) >>> 0
    }
    let [a, b, c, d, e, f, g, hh] = h
    for (let i = 0; i < 64; i++) {
      const t1 = (hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i]) >>> 0
      const t2 = ((rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c))) >>> 0
      hh = g
      g = f
      f = e
      e = (d + t1) >>> 0
      d = c
      c = b
      b = a
      a = (t1 + t2) >>> 0
    }
    const next = [a, b, c, d, e, f, g, hh]
    for (let i = 0; i < 8; i++) h[i] = (h[i] + next[i]) >>> 0
  }
  return Array.from(h, (x) => x.toString(16).padStart(8, '0')).join('')
}
