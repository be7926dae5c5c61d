// The system under test: ovantra-headless pointed at the fake live service and the fake speech
// service, each in a scratch working folder of its own. OVANTRA_BUILD_DIR names the build folder
// that holds the programs (ctest passes it).
//
// For work on the page alone, OVANTRA_E2E_BACKEND=mock runs mock-backend.mjs instead; only the
// cases that need no live service make sense there.

import { access, mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join, dirname } from 'node:path'
import { fileURLToPath } from 'node:url'
import { Child } from './processes.mjs'

const here = dirname(fileURLToPath(import.meta.url))

export function buildDir() {
  const dir = process.env.OVANTRA_BUILD_DIR
  if (!dir) throw new Error('OVANTRA_BUILD_DIR must name the build folder (ctest sets it)')
  return dir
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

  spawn(name, command, args, cwd) {
    const child = new Child(name, command, args, { cwd })
    this.children.push(child)
    return child
  }

  async launch({ speechArgs = [], liveArgs = [] } = {}) {
    this.scratch = await mkdtemp(join(tmpdir(), 'ovantra-e2e-'))
    if (usingMock()) {
      this.backend = this.spawn('mock-backend', process.execPath, [join(here, '..', 'mock-backend.mjs')], this.scratch)
      ;[this.pageUrl] = await this.backend.firstLines(1)
      return
    }
    const build = buildDir()
    const fakes = join(build, 'tests', 'fakes')
    for (const program of [join(build, 'ovantra-headless'), join(fakes, 'fake-live'), join(fakes, 'fake-speech')]) {
      if (!(await exists(program))) throw new Error(`missing program ${program}: build the whole tree first`)
    }
    this.workdir = join(this.scratch, 'work')
    await mkdir(this.workdir)

    this.live = this.spawn('fake-live', join(fakes, 'fake-live'), liveArgs, this.scratch)
    this.speech = this.spawn('fake-speech', join(fakes, 'fake-speech'), speechArgs, this.scratch)
    const live = parseFakeLines('fake-live', await this.live.firstLines(2))
    const speech = parseFakeLines('fake-speech', await this.speech.firstLines(2))
    this.liveUrl = live.url.replace(/\/$/, '')
    this.speechUrl = speech.url

    // ovantra-headless takes one extra CA file: trust both fakes through one bundle.
    const bundle = join(this.scratch, 'fakes-ca.pem')
    const pems = await Promise.all([readFile(live.ca, 'utf8'), readFile(speech.ca, 'utf8')])
    await writeFile(bundle, pems.map((pem) => pem.trim() + '\n').join(''))

    const livePort = new URL(this.liveUrl).port
    this.backend = this.spawn('ovantra-headless', join(build, 'ovantra-headless'), [
      '--live-origin', this.liveUrl,
      '--push-host', `127.0.0.1:${livePort}`,
      '--speech-url', this.speechUrl,
      '--ca-file', bundle,
    ], this.workdir)
    ;[this.pageUrl] = await this.backend.firstLines(1)
    if (!/^http:\/\/127\.0\.0\.1:\d+\/\?token=\S+$/.test(this.pageUrl)) {
      throw new Error(`ovantra-headless printed an unexpected page address: ${this.pageUrl}`)
    }
  }

  // Has the fake live service push one message to the connected room.
  async push(message) {
    if (usingMock()) {
      const response = await fetch(new URL('/_mock/push' + new URL(this.pageUrl).search, this.pageUrl))
      if (!response.ok) throw new Error(`mock push failed: ${response.status}`)
      return
    }
    const response = await fetch(this.liveUrl + '/_fake/push', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(message),
    })
    if (!response.ok) throw new Error(`fake-live push failed: ${response.status} ${await response.text()}`)
  }

  async liveState() {
    const response = await fetch(this.liveUrl + '/_fake/state')
    if (!response.ok) throw new Error(`fake-live state failed: ${response.status}`)
    return response.json()
  }

  transcripts() {
    return this.children.map((child) => child.transcript()).join('\n')
  }

  async stop() {
    // The backend first, so that it does not log the fakes going away as failures.
    const order = [...this.children].reverse()
    for (const child of order) await child.stop()
    if (this.scratch) await rm(this.scratch, { recursive: true, force: true })
  }
}
