// `ovantra --browser`: the desktop program without its window. It hands the page to the default
// browser through xdg-open (here a stand-in on the PATH that records its arguments), with a
// one-time code instead of the token; Chromium then loads that address as a browser would.
//
//   OVANTRA_BUILD_DIR=<build folder> node --test browser-mode/

import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { access, chmod, mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { buildDir } from '../lib/stack.mjs'
import { Child } from '../lib/processes.mjs'
import { launchBrowser } from '../lib/browser.mjs'
import { ControlPage } from '../lib/form.mjs'
import { LONG, until } from '../lib/wait.mjs'

const CASE_TIMEOUT = 180000
const SERVING = /runs until Ctrl\+C \(SIGINT\) or SIGTERM/

let scratch

async function exists(path) {
  try {
    await access(path)
    return true
  } catch {
    return false
  }
}

// A stand-in xdg-open in a folder of its own: records the number of its arguments and each
// argument on a line, then ends with `status`.
async function standIn(name, status) {
  const bin = join(scratch, name, 'bin')
  await mkdir(bin, { recursive: true })
  const record = join(scratch, name, 'xdg-open.args')
  await writeFile(join(bin, 'xdg-open'),
    `#!/bin/sh\nprintf '%s\\n' "$#" "$@" > '${record}.tmp'\nmv '${record}.tmp' '${record}'\nexit ${status}\n`)
  await chmod(join(bin, 'xdg-open'), 0o755)
  return { bin, record }
}

// The desktop program in browser mode with nothing of the user's: home, config, data and cache
// folders of its own, no display, the given PATH.
async function startBrowserMode(name, path) {
  const home = join(scratch, name, 'home')
  const work = join(scratch, name, 'work')
  await mkdir(home, { recursive: true })
  await mkdir(work, { recursive: true })
  const env = {
    PATH: path,
    HOME: home,
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_DATA_HOME: join(home, '.local', 'share'),
    XDG_CACHE_HOME: join(home, '.cache'),
    DISPLAY: '',
    WAYLAND_DISPLAY: '',
  }
  // The legacy wire profile signs by itself: no web view, so no display is needed.
  const program = new Child(`ovantra --browser (${name})`, join(buildDir(), 'ovantra'),
    ['--browser', '--wire', 'legacy'], { cwd: work, env })
  await program.waitFor('the serving notice', (child) => child.lines.some((line) => SERVING.test(line)), LONG)
  return { program, home, work }
}

async function recordedArgs(record, program) {
  await until('xdg-open to be run', () => exists(record))
  const lines = (await readFile(record, 'utf8')).split('\n')
  const count = Number(lines[0])
  assert.equal(count, 1, `xdg-open got ${count} arguments: ${JSON.stringify(lines)}\n${program.transcript()}`)
  return lines[1]
}

before(async () => {
  scratch = await mkdtemp(join(tmpdir(), 'ovantra-browser-mode-'))
})

after(async () => {
  if (scratch) await rm(scratch, { recursive: true, force: true })
})

describe('ovantra --browser', { timeout: CASE_TIMEOUT }, () => {
  test('opens the page with a one-time code that becomes the token, and stops on SIGTERM', async (t) => {
    const opener = await standIn('opens', 0)
    const { program, home, work } = await startBrowserMode('opens', `${opener.bin}:${process.env.PATH}`)
    t.after(() => program.stop())
    const address = await recordedArgs(opener.record, program)
    const match = /^http:\/\/127\.0\.0\.1:(\d+)\/\?code=([0-9a-f]{32})$/.exec(address)
    assert.ok(match, `xdg-open got ${address}`)
    const origin = `http://127.0.0.1:${match[1]}`
    // The address the program prints names the page, nothing secret.
    assert.ok(program.lines.some((line) => line.includes(`${origin}/ `)), program.transcript())

    const browser = await launchBrowser()
    t.after(() => browser.close())
    const context = await browser.newContext()
    context.setDefaultTimeout(LONG)
    const page = await context.newPage()
    const form = new ControlPage(page)
    await form.open(address)
    const landed = new URL(page.url())
    assert.equal(landed.origin, origin)
    const token = landed.searchParams.get('token')
    assert.match(token ?? '', /^[0-9a-f]{32}$/, `the page landed on ${page.url()}`)
    assert.ok(!address.includes(token), 'the token was on xdg-open\'s command line')
    assert.ok(!program.lines.join('\n').includes(token) && !program.errorText.includes(token),
      `the program printed its token\n${program.transcript()}`)

    // A bound call as the page makes it, with the token it ended up with.
    const state = await page.evaluate(async () => {
      const token = new URLSearchParams(window.location.search).get('token')
      const response = await fetch('/bridge/call/App.State', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Ovantra-Token': token },
        body: '[]',
      })
      return { status: response.status, body: await response.text() }
    })
    assert.equal(state.status, 200, state.body)
    assert.equal(typeof JSON.parse(state.body), 'object')
    // Without the token the same call is refused: the exchange, not the address, opened the door.
    const refused = await fetch(`${origin}/bridge/call/App.State`, { method: 'POST', body: '[]' })
    assert.equal(refused.status, 401)

    // The code is spent: a second load is refused, as is a code never handed out.
    const again = await context.newPage()
    const second = await again.goto(address)
    assert.equal(second.status(), 403)
    assert.equal(new URL(again.url()).searchParams.get('token'), null)
    const madeUp = await fetch(`${origin}/?code=${'0'.repeat(32)}`, { redirect: 'manual' })
    assert.equal(madeUp.status, 403)

    // Run from the build folder, the program keeps to the folder it was started from.
    assert.equal(await exists(join(home, '.local', 'share', 'ovantra')), false)
    assert.ok(await exists(work))

    await program.stop()
    assert.equal(program.exitCode, 0, program.transcript())
    assert.ok(program.lines.includes('Ovantra stops.'), program.transcript())
  })

  test('says so when xdg-open fails or is missing, and keeps serving the page', async (t) => {
    const failing = await standIn('fails', 4)
    const empty = join(scratch, 'nothing')
    await mkdir(empty, { recursive: true })
    for (const [name, path, reason] of [
      ['fails', `${failing.bin}:${process.env.PATH}`, /xdg-open ended with status 4/],
      ['missing', empty, /cannot start xdg-open/],
    ]) {
      await t.test(name, async () => {
        const { program } = await startBrowserMode(name, path)
        try {
          // The line may come in more than one piece: wait for the whole of it, the address included.
          const openByHand = /open (http:\/\/127\.0\.0\.1:\d+\/\?code=[0-9a-f]{32}) in a browser yourself/
          await program.waitFor('the failure',
            (child) => reason.test(child.errorText) && openByHand.test(child.errorText), LONG)
          const byHand = openByHand.exec(program.errorText)
          assert.ok(byHand, program.transcript())
          const answer = await fetch(byHand[1], { redirect: 'manual' })
          assert.equal(answer.status, 303)
          assert.match(answer.headers.get('location'), /^\/\?token=[0-9a-f]{32}$/)
          assert.equal(program.exited, false, program.transcript())
        } finally {
          await program.stop()
        }
        assert.equal(program.exitCode, 0, program.transcript())
      })
    }
  })
})
