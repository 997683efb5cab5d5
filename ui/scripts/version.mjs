// The program's version for the interface build. The desktop build hands it over from
// CMake's project version (BV_VERSION); package.json must carry the same, so the About
// view, the legal files and the package metadata never disagree with the program.
import { readFileSync } from 'node:fs'
import { dirname, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'

export function appVersion() {
  const here = dirname(fileURLToPath(import.meta.url))
  const pkg = JSON.parse(readFileSync(resolve(here, '..', 'package.json'), 'utf8')).version
  const given = process.env.BV_VERSION
  if (given && given !== pkg)
    throw new Error(`ui/package.json has version ${pkg}, but the program is version ${given}; set both to one`)
  return given || pkg
}
