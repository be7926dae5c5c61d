// The system under test: ovantra-headless pointed at the fake live service and the fake speech
// service, each in a scratch working folder of its own. OVANTRA_BUILD_DIR names the build folder
// that holds the programs (ctest passes it).
//
// For work on the page alone, OVANTRA_E2E_BACKEND=mock runs mock-backend.mjs instead; only the
// cases that need no live service make sense there.

import { access, mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises'
import { tmpdir, userInfo } from 'node:os'
import { join, dirname } from 'node:path'
import { fileURLToPath } from 'node:url'
import { request as httpsRequest } from 'node:https'
import { Child } from './processes.mjs'

const here = dirname(fileURLToPath(import.meta.url))

export function buildDir() {
  const dir = process.env.OVANTRA_BUILD_DIR
  if (!dir) throw new Error('OVANTRA_BUILD_DIR must name the build folder (ctest sets it)')
  return dir
}

// OVANTRA_WINDOWS_HEADLESS names a Windows build's ovantra-headless.exe: the backend then runs
// under Wine (OVANTRA_WINE, else wine64; the Wine prefix is WINEPREFIX's), against the same
// fakes, and keeps its settings where Windows keeps them, in the prefix's roaming AppData.
export function windowsBackend() {
  const exe = process.env.OVANTRA_WINDOWS_HEADLESS
  if (!exe) return null
  const prefix = process.env.WINEPREFIX
  if (!prefix) throw new Error('OVANTRA_WINDOWS_HEADLESS needs WINEPREFIX')
  return { exe, wine: process.env.OVANTRA_WINE || 'wine64', prefix }
}

export function usingMock() {
  return process.env.OVANTRA_E2E_BACKEND === 'mock'
}

async function exists(path) {
  try {
    await access(path)
    return true
  } catch {
    return false
  }
}

// A self-signed certificate for 127.0.0.1, made with the openssl tool for this run only.
async function makeLoopbackCertificate(cert, key) {
  const openssl = new Child('openssl', 'openssl', [
    'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', key, '-out', cert, '-days', '2', '-subj', '/CN=Ovantra browser-test loopback',
    '-addext', 'subjectAltName=IP:127.0.0.1,DNS:localhost',
  ])
  await openssl.waitFor('openssl to finish', (child) => child.exited)
  if (openssl.exitCode !== 0) throw new Error(`openssl could not make the test certificate\n${openssl.transcript()}`)
}

// "url <address>" and "ca <pem file>", the first two lines of each fake.
function parseFakeLines(name, lines) {
  const fields = {}
  for (const line of lines) {
    const at = line.indexOf(' ')
    fields[line.slice(0, at)] = line.slice(at + 1).trim()
  }
  if (!fields.url || !fields.ca) throw new Error(`${name}: unexpected first lines: ${JSON.stringify(lines)}`)
  return fields
}

export class Stack {
  constructor() {
    this.children = []
    // Programs already stopped (a restarted backend): their output still goes into the report.
    this.retired = []
    this.scratch = null
  }

  static async start(options = {}) {
    const stack = new Stack()
    try {
      await stack.launch(options)
    } catch (error) {
      await stack.stop()
      throw error
    }
    return stack
  }

  spawn(name, command, args, cwd, env = {}) {
    const child = new Child(name, command, args, { cwd, env })
    this.children.push(child)
    return child
  }

  // backendArgs: extra flags of ovantra-headless; by default the 2023 wire values, which need no
  // signer (the fake-live then takes them as they come).
  async launch({ speechArgs = [], liveArgs = [], backendArgs = ['--wire', 'legacy'] } = {}) {
    this.scratch = await mkdtemp(join(tmpdir(), 'ovantra-e2e-'))
    this.configHome = join(this.scratch, 'config')
    if (usingMock()) {
      this.backend = this.spawn('mock-backend', process.execPath, [join(here, '..', 'mock-backend.mjs')], this.scratch)
      ;[this.pageUrl] = await this.backend.firstLines(1)
      return
    }
    const build = buildDir()
    const fakes = join(build, 'tests', 'fakes')
    const backendProgram = windowsBackend()?.exe ?? join(build, 'ovantra-headless')
    for (const program of [backendProgram, join(fakes, 'fake-live'), join(fakes, 'fake-speech')]) {
      if (!(await exists(program))) throw new Error(`missing program ${program}: build the whole tree first`)
    }
    this.workdir = join(this.scratch, 'work')
    await mkdir(this.workdir)

    // One test certificate for both fakes, so that one CA file covers both. (Each fake can make
    // its own, but two self-signed certificates with the same subject in one trust file confuse
    // the issuer look-up: the second one never verifies.)
    const cert = join(this.scratch, 'loopback-cert.pem')
    const key = join(this.scratch, 'loopback-key.pem')
    await makeLoopbackCertificate(cert, key)
    const tls = ['--cert', cert, '--key', key]

    this.live = this.spawn('fake-live', join(fakes, 'fake-live'), [...tls, ...liveArgs], this.scratch)
    this.speech = this.spawn('fake-speech', join(fakes, 'fake-speech'), [...tls, ...speechArgs], this.scratch)
    const live = parseFakeLines('fake-live', await this.live.firstLines(2))
    const speech = parseFakeLines('fake-speech', await this.speech.firstLines(2))
    this.liveUrl = live.url.replace(/\/$/, '')
    this.speechUrl = speech.url

    // Whatever the fakes name as their CA, ovantra-headless gets one file to trust.
    const bundle = join(this.scratch, 'fakes-ca.pem')
    const pems = new Set(await Promise.all([cert, live.ca, speech.ca].map(async (file) => (await readFile(file, 'utf8')).trim())))
    await writeFile(bundle, [...pems].join('\n') + '\n')
    this.trusted = [...pems].join('\n') + '\n'

    const livePort = new URL(this.liveUrl).port
    this.backendArgs = [
      '--live-origin', this.liveUrl,
      '--push-host', `127.0.0.1:${livePort}`,
      '--speech-url', this.speechUrl,
      '--ca-file', bundle,
      ...backendArgs,
    ]
    // The Wine prefix outlives the run: no settings of an earlier one.
    if (windowsBackend()) await rm(this.settingsFile, { force: true })
    await this.startBackend()
  }

  // The backend keeps the page's settings in $XDG_CONFIG_HOME/ovantra/: a folder of the run's
  // own, so that no two runs share settings and none touches the user's.
  get settingsFile() {
    const windows = windowsBackend()
    if (windows) return join(windows.prefix, 'drive_c', 'users', userInfo().username, 'AppData', 'Roaming', 'Ovantra', 'settings.json')
    return join(this.configHome, 'ovantra', 'settings.json')
  }

  async startBackend() {
    const build = buildDir()
    // The voice list is cached in $XDG_CACHE_HOME/ovantra/: the run's own too.
    const windows = windowsBackend()
    if (windows) {
      this.backend = this.spawn('ovantra-headless.exe', windows.wine, [windows.exe, ...this.backendArgs], this.workdir, {
        WINEDEBUG: '-all',
      })
    } else {
      this.backend = this.spawn('ovantra-headless', join(build, 'ovantra-headless'), this.backendArgs, this.workdir, {
        XDG_CONFIG_HOME: this.configHome,
        XDG_CACHE_HOME: join(this.scratch, 'cache'),
      })
    }
    ;[this.pageUrl] = await this.backend.firstLines(1)
    if (!/^http:\/\/127\.0\.0\.1:\d+\/\?token=\S+$/.test(this.pageUrl)) {
      throw new Error(`ovantra-headless printed an unexpected page address: ${this.pageUrl}`)
    }
  }

  // Ends the backend and starts it again with the same flags and config folder, as a new start
  // of the program would be: a new port, a new token, the settings file as it was left.
  async restartBackend() {
    if (usingMock()) throw new Error('the mock backend keeps its settings in memory: it cannot be restarted')
    const oldPort = new URL(this.pageUrl).port
    // The system picks the port; should it hand out the old one again, start once more, so that
    // the page really comes from another origin.
    for (let attempt = 0; attempt < 3; attempt++) {
      const old = this.backend
      await old.stop()
      this.children.splice(this.children.indexOf(old), 1)
      this.retired.push(old)
      await this.startBackend()
      if (new URL(this.pageUrl).port !== oldPort) return
    }
    throw new Error(`the restarted backend keeps port ${oldPort}`)
  }

  // Forgets the saved settings, as before a first start.
  async clearSettings() {
    if (usingMock()) {
      const response = await fetch(new URL('/_mock/settings' + new URL(this.pageUrl).search, this.pageUrl), { method: 'DELETE' })
      if (!response.ok) throw new Error(`mock settings reset failed: ${response.status}`)
      return
    }
    await rm(this.settingsFile, { force: true })
  }

  // The mock's account: available (or not) and signed out; a sign-in signs in as `name`.
  async mockAccount({ available, name }) {
    if (!usingMock()) throw new Error('only the mock backend can be signed in by a test')
    const response = await fetch(new URL('/_mock/account' + new URL(this.pageUrl).search, this.pageUrl), {
      method: 'POST',
      body: JSON.stringify({ available, name }),
    })
    if (!response.ok) throw new Error(`mock account reset failed: ${response.status}`)
    return response.json()
  }

  // The saved settings object as the file holds it; null when there is no file.
  async savedSettings() {
    if (usingMock()) throw new Error('the mock backend keeps its settings in memory only')
    try {
      return JSON.parse(await readFile(this.settingsFile, 'utf8'))
    } catch (error) {
      if (error.code === 'ENOENT') return null
      throw error
    }
  }

  // A request to the fake live service's control interface (HTTPS with the test certificate).
  liveControl(method, path, body) {
    return new Promise((resolve, reject) => {
      const request = httpsRequest(this.liveUrl + path, {
        method,
        ca: this.trusted,
        headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      }, (response) => {
        let text = ''
        response.setEncoding('utf8')
        response.on('data', (chunk) => (text += chunk))
        response.on('end', () => {
          if (response.statusCode !== 200) reject(new Error(`fake-live ${method} ${path}: ${response.statusCode} ${text}`))
          else resolve(text)
        })
      })
      request.on('error', reject)
      request.end(body === undefined ? undefined : JSON.stringify(body))
    })
  }

  // Has the fake live service push one message to the connected room; resolves to the number
  // of push clients that got it.
  async push(message) {
    if (usingMock()) {
      const response = await fetch(new URL('/_mock/push' + new URL(this.pageUrl).search, this.pageUrl), {
        method: 'POST',
        body: JSON.stringify(message),
      })
      if (!response.ok) throw new Error(`mock push failed: ${response.status}`)
      return 1
    }
    return Number(await this.liveControl('POST', '/_fake/push', message))
  }

  async liveState() {
    return JSON.parse(await this.liveControl('GET', '/_fake/state'))
  }

  transcripts() {
    return [...this.retired, ...this.children].map((child) => child.transcript()).join('\n')
  }

  async stop() {
    // The backend first, so that it does not log the fakes going away as failures.
    const order = [...this.children].reverse()
    for (const child of order) await child.stop()
    if (this.scratch) await rm(this.scratch, { recursive: true, force: true })
  }
}
