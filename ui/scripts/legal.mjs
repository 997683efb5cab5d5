// Writes the legal files of the interface build into <outDir>/legal:
// licenses.json, THIRD_PARTY_NOTICES.txt and a CycloneDX 1.5 sbom.cdx.json.
// Sources: the production packages of package-lock.json and the Debian packages
// the desktop binary links against (dpkg-query and /usr/share/doc/<pkg>/copyright).
import { execFileSync } from 'node:child_process'
import { createHash } from 'node:crypto'
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs'
import { machine } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { appVersion } from './version.mjs'

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..')
const outDir = resolve(process.env.BV_UI_OUT_DIR ?? join(root, 'dist'))
const APP = { name: 'Brindlecot Vuzi', version: appVersion() }

// Every package of a library the desktop binary links directly (its NEEDED entries),
// plus the ones those bring in for TLS and compression.
export const DEBIAN_PACKAGES = [
  'libgtk-3-0',
  'libwebkit2gtk-4.1-0',
  'libjavascriptcoregtk-4.1-0',
  'libsoup-3.0-0',
  'libglib2.0-0',
  'libgdk-pixbuf-2.0-0',
  'libcairo2',
  'libsqlite3-0',
  'libcurl4',
  'libssl3',
  'libre2-9',
  'libicu72',
  'zlib1g',
  'libuuid1',
  'libbrotli1',
  'libgumbo1',
  'libsecret-1-0',
  'libarchive13',
  'libyaml-0-2',
  'libvterm0',
  'libx11-6',
  'nlohmann-json3-dev',
  'libstdc++6',
  'libgcc-s1',
  'libc6',
]

const MODELS = [
  {
    name: 'Ollama',
    license: 'MIT',
    homepage: 'https://ollama.com',
    note: 'Local model server, installed by the user.',
  },
  {
    name: 'Models from the Ollama library',
    license: 'Per model',
    homepage: 'https://ollama.com/library',
    note: 'Each model is downloaded on request and used under the license shown on its library page.',
  },
]

function npmHomepage(pkg) {
  if (typeof pkg.homepage === 'string') return pkg.homepage
  const repo = typeof pkg.repository === 'string' ? pkg.repository : pkg.repository?.url
  if (!repo) return ''
  return repo.replace(/^git\+/, '').replace(/\.git$/, '').replace(/^git:\/\//, 'https://')
}

function licenseFileText(dir) {
  if (!existsSync(dir)) return ''
  const file = readdirSync(dir).find((f) => /^(licen[cs]e|copying)(\.(md|txt|markdown))?$/i.test(f))
  return file ? readFileSync(join(dir, file), 'utf8').trim() : ''
}

export function npmComponents(lockPath = join(root, 'package-lock.json'), modulesRoot = root) {
  const lock = JSON.parse(readFileSync(lockPath, 'utf8'))
  const out = []
  const seen = new Set()
  for (const [path, entry] of Object.entries(lock.packages ?? {})) {
    if (path === '' || entry.dev || entry.devOptional || entry.link) continue
    const name = entry.name ?? path.slice(path.lastIndexOf('node_modules/') + 'node_modules/'.length)
    // The same version nested in two places is one component.
    if (seen.has(`${name}@${entry.version}`)) continue
    seen.add(`${name}@${entry.version}`)
    const dir = join(modulesRoot, path)
    const manifestPath = join(dir, 'package.json')
    const manifest = existsSync(manifestPath) ? JSON.parse(readFileSync(manifestPath, 'utf8')) : {}
    const license = entry.license ?? (typeof manifest.license === 'string' ? manifest.license : manifest.license?.type)
    out.push({
      ecosystem: 'npm',
      name,
      version: entry.version,
      license: license ?? 'UNKNOWN',
      homepage: npmHomepage(manifest),
      text: licenseFileText(dir),
    })
  }
  return out.sort((a, b) => a.name.localeCompare(b.name))
}

/** The licence of the "Files: *" paragraph of a machine-readable copyright file, else all its licences. */
export function debianLicense(copyright) {
  const paragraphs = copyright.split(/\n\s*\n/)
  const main = paragraphs.find((p) => /^Files:\s*\*\s*$/m.test(p))
  const licenseOf = (p) => p.match(/^License:[ \t]*(\S[^\n]*)$/m)?.[1].trim()
  const found = main && licenseOf(main)
  if (found) return found
  const all = [...new Set(paragraphs.filter((p) => /^Files:/m.test(p)).map(licenseOf).filter(Boolean))]
  return all.length ? all.join(' AND ') : 'See copyright file'
}

export function debianComponents(packages = DEBIAN_PACKAGES) {
  const out = []
  const missing = []
  for (const pkg of packages) {
    let fields
    try {
      fields = execFileSync('dpkg-query', ['-W', '-f=${Version}\\t${Homepage}\\t${Architecture}', pkg], {
        encoding: 'utf8',
        stdio: ['ignore', 'pipe', 'ignore'],
      }).split('\t')
    } catch {
      missing.push(pkg)
      continue
    }
    const [version, homepage, arch] = fields
    const copyrightPath = `/usr/share/doc/${pkg}/copyright`
    const text = existsSync(copyrightPath) ? readFileSync(copyrightPath, 'utf8').trim() : ''
    if (!version || !text) {
      missing.push(pkg)
      continue
    }
    out.push({ ecosystem: 'debian', name: pkg, version, license: debianLicense(text), homepage, arch, text })
  }
  if (missing.length) throw new Error(`Debian packages not installed or without a copyright file: ${missing.join(', ')}`)
  return out
}

const SIMPLE_SPDX = /^[A-Za-z0-9.+-]+$/
function cdxLicense(c) {
  if (c.ecosystem === 'npm' && SIMPLE_SPDX.test(c.license) && c.license !== 'UNKNOWN') return [{ license: { id: c.license } }]
  if (c.ecosystem === 'npm' && /\b(OR|AND|WITH)\b/.test(c.license)) return [{ expression: c.license.replace(/^\((.*)\)$/, '$1') }]
  return [{ license: { name: c.license } }]
}

function purl(c) {
  if (c.ecosystem === 'npm') {
    const name = c.name.startsWith('@') ? `%40${c.name.slice(1)}` : c.name
    return `pkg:npm/${name}@${encodeURIComponent(c.version)}`
  }
  return `pkg:deb/debian/${c.name}@${encodeURIComponent(c.version)}?arch=${c.arch}`
}

/** A name-based UUID, so the same inputs give the same document. */
function stableUuid(seed) {
  const h = createHash('sha256').update(seed).digest('hex')
  const variant = ((parseInt(h[16], 16) & 0x3) | 0x8).toString(16)
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-5${h.slice(13, 16)}-${variant}${h.slice(17, 20)}-${h.slice(20, 32)}`
}

export function buildSbom(components, timestamp) {
  const seed = components.map((c) => `${c.ecosystem}:${c.name}@${c.version}`).join('\n')
  const appRef = `app:${APP.name}@${APP.version}`
  return {
    bomFormat: 'CycloneDX',
    specVersion: '1.5',
    serialNumber: `urn:uuid:${stableUuid(seed)}`,
    version: 1,
    metadata: {
      timestamp,
      tools: { components: [{ type: 'application', name: 'brindlecot-legal-generator', version: APP.version }] },
      component: { type: 'application', 'bom-ref': appRef, name: APP.name, version: APP.version },
    },
    components: components.map((c) => ({
      type: 'library',
      'bom-ref': purl(c),
      name: c.name,
      version: c.version,
      purl: purl(c),
      licenses: cdxLicense(c),
      ...(c.homepage ? { externalReferences: [{ type: 'website', url: c.homepage }] } : {}),
    })),
    dependencies: [{ ref: appRef, dependsOn: components.map(purl) }],
  }
}

export function buildNotices(components) {
  const rule = '='.repeat(78)
  const lines = [
    `${APP.name} ${APP.version}: third-party notices`,
    '',
    `${APP.name} includes or links against the following ${components.length} open-source components,`,
    'each used under its own license. The full license texts follow the list.',
    '',
    ...components.map((c) => `  ${c.name} ${c.version} (${c.ecosystem}) - ${c.license}`),
    '',
  ]
  for (const c of components) {
    lines.push(rule, `${c.name} ${c.version}`, `License: ${c.license}`)
    if (c.homepage) lines.push(`Homepage: ${c.homepage}`)
    lines.push('', c.text || `No license file is shipped with this package; its license is ${c.license}.`, '')
  }
  return lines.join('\n')
}

export function target() {
  return `${machine()}-linux-gnu`
}

function main() {
  const components = [...npmComponents(), ...debianComponents()]
  const timestamp = new Date(
    process.env.SOURCE_DATE_EPOCH ? Number(process.env.SOURCE_DATE_EPOCH) * 1000 : Date.now(),
  ).toISOString()
  const list = {
    version: APP.version,
    target: target(),
    components: components.map(({ ecosystem, name, version, license, homepage }) => ({
      ecosystem,
      name,
      version,
      license,
      homepage,
    })),
    models: MODELS,
  }
  const legal = join(outDir, 'legal')
  mkdirSync(legal, { recursive: true })
  writeFileSync(join(legal, 'licenses.json'), `${JSON.stringify(list, null, 2)}\n`)
  writeFileSync(join(legal, 'THIRD_PARTY_NOTICES.txt'), buildNotices(components))
  writeFileSync(join(legal, 'sbom.cdx.json'), `${JSON.stringify(buildSbom(components, timestamp), null, 2)}\n`)
  console.log(`legal: ${components.length} components written to ${legal}`)
}

/** The Debian packages of the libraries a program links directly (its NEEDED entries). */
export function linkedPackages(program) {
  const dynamic = execFileSync('readelf', ['-d', program], { encoding: 'utf8' })
  const libraries = [...dynamic.matchAll(/\(NEEDED\)\s+Shared library: \[([^\]]+)\]/g)].map((m) => m[1])
  // Where the loader finds each one, so a same-named library of another architecture is not taken.
  const resolved = new Map()
  for (const m of execFileSync('ldd', [program], { encoding: 'utf8' }).matchAll(/^\s*(\S+) => (\/\S+)/gm)) resolved.set(m[1], m[2])
  const tails = new Map()
  for (const library of libraries) {
    const path = resolved.get(library)
    if (!path) throw new Error(`${library} is not found by the loader`)
    // By folder and name: with merged /usr the package may list it under the other prefix.
    tails.set(library, path.split('/').slice(-2).join('/'))
  }
  // One query for all of them: each dpkg-query reads the whole package database (about 3 s).
  const owners = libraries.length
    ? execFileSync('dpkg-query', ['-S', ...[...tails.values()].map((tail) => `*/${tail}`)], { encoding: 'utf8' }).split('\n')
    : []
  const packages = new Map()
  for (const [library, tail] of tails) {
    const line = owners.find((l) => l.endsWith(`/${tail}`))
    if (!line) throw new Error(`No Debian package holds ${tail}`)
    packages.set(library, line.split(':')[0].trim())
  }
  return packages
}

/** Fails, naming them, when a directly linked library's package is missing from the legal files. */
function checkLinked(program) {
  const missing = [...linkedPackages(program)].filter(([, pkg]) => !DEBIAN_PACKAGES.includes(pkg))
  if (missing.length) {
    console.error(`Not in the legal files: ${missing.map(([lib, pkg]) => `${pkg} (${lib})`).join(', ')}`)
    process.exit(1)
  }
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  if (process.argv[2] === '--check-linked') checkLinked(process.argv[3])
  else main()
}
