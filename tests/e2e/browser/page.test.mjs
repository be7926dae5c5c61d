// The control page in Chromium, talking to the real backend (ovantra-headless), which talks to
// the fake live service and the fake speech service on 127.0.0.1.
//
//   OVANTRA_BUILD_DIR=<build folder> node --test browser/
//
// One backend serves all cases; each case gets a new browser context, so local storage starts
// empty, and the backend's settings file is removed before each case; each case that connects
// disconnects again before it ends.

import { after, before, beforeEach, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { isDeepStrictEqual } from 'node:util'
import { mkdir } from 'node:fs/promises'
import { join } from 'node:path'
import { Stack, buildDir, usingMock } from '../lib/stack.mjs'
import { collectConsole, launchBrowser, recordPlayback } from '../lib/browser.mjs'
import { EventLog } from '../lib/events.mjs'
import { ControlPage, DEFAULTS, LABELS, SIGNED_OUT_HINT, TEMPLATE_FIELDS } from '../lib/form.mjs'
import { LONG, until } from '../lib/wait.mjs'

const CASE_TIMEOUT = 180000

let stack
let browser

function artifactsDir() {
  return process.env.OVANTRA_E2E_ARTIFACTS ?? join(buildDir(), 'tests', 'e2e', 'browser')
}

// A fresh context (or the given one) and page with playback recording and console collection.
async function openPage(t, given) {
  const context = given ?? (await browser.newContext({ viewport: { width: 800, height: 600 } }))
  context.setDefaultTimeout(LONG)
  await context.addInitScript(recordPlayback)
  const page = await context.newPage()
  const consoleLines = collectConsole(page)
  // Bridge calls in the order the page made them, with their answer's status once it is there.
  const calls = []
  page.on('request', (request) => {
    const url = new URL(request.url())
    if (url.pathname.startsWith('/bridge/call/')) {
      const call = { name: url.pathname.slice('/bridge/call/'.length), body: request.postData(), status: null }
      calls.push(call)
      request.response().then((response) => (call.status = response ? response.status() : 'failed'), () => {
        call.status = 'failed'
      })
    }
  })
  // Answers to the clip addresses, by path.
  const audioResponses = []
  page.on('response', (response) => {
    const path = new URL(response.url()).pathname
    if (/^\/audio\/\d+$/.test(path)) audioResponses.push({ path, status: response.status() })
  })
  t.after(async () => {
    if (t.passed === false || process.env.OVANTRA_E2E_VERBOSE) {
      console.log(consoleLines.map((line) => `[page ${line.type}] ${line.text}`).join('\n'))
    }
    // A save still on its way would land in the next case's settings file.
    await until('the settings saves to be answered', () =>
      calls.every((call) => call.name !== 'App.SaveSettings' || call.status !== null)).catch(() => {})
    await context.close()
  })
  const form = new ControlPage(page)
  await form.open(stack.pageUrl)
  return { context, page, form, consoleLines, calls, audioResponses }
}

// What App.LoadSettings answers now, asked from the page (with its token) as the page asks it.
function loadedSettings(page) {
  return page.evaluate(async () => {
    const token = new URLSearchParams(window.location.search).get('token')
    const response = await fetch('/bridge/call/App.LoadSettings', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Ovantra-Token': token },
      body: '[]',
    })
    if (response.status !== 200) throw new Error(`App.LoadSettings: ${response.status} ${await response.text()}`)
    return response.json()
  })
}

// Waits until App.LoadSettings answers `expected` (a change is saved about a second later).
async function waitForSaved(page, expected, what) {
  let last
  await until(what, async () => {
    last = await loadedSettings(page)
    return isDeepStrictEqual(last, expected)
  }).catch((error) => {
    assert.deepEqual(last, expected, `${what}: ${error.message}`)
    throw error
  })
}

function consoleTexts(lines) {
  return lines.map((line) => line.text)
}

// The configuration that a Connect call carried: the one argument is the JSON text of the form.
function connectConfig(call) {
  const args = JSON.parse(call.body)
  assert.equal(args.length, 1, 'Connect takes one argument')
  assert.equal(typeof args[0], 'string', 'the settings travel as JSON text')
  return JSON.parse(args[0])
}

// The recorded plays once `count` of them have started (or, with `ended`, played to their end).
async function waitForPlays(form, count, what, { ended = false } = {}) {
  const state = ended ? 'played to the end' : 'started'
  return until(`${what}: ${count} audio element(s) ${state}`, async () => {
    const plays = await form.plays()
    if (plays.some((play) => play.error)) throw new Error(`playback failed: ${JSON.stringify(plays)}`)
    const done = plays.filter((play) => (ended ? play.endedAt !== null : play.startedAt !== null))
    return done.length >= count ? plays : false
  })
}

const CLIP_ADDRESS = /^\/audio\/(\d+)$/

// The clip id in a clip address.
function clipIdOf(address) {
  const match = CLIP_ADDRESS.exec(address)
  assert.ok(match, `a clip address: ${address}`)
  return Number(match[1])
}

// The announced clips ("utterance" events seen beside the page), by address.
function announcedByUrl(events) {
  return new Map(events.named('utterance').map((utterance) => [utterance.url, utterance]))
}

// Waits until the backend has announced a clip with each text; returns them in that order.
async function waitForAnnounced(events, texts) {
  return until(`clips announced for ${JSON.stringify(texts)}`, () => {
    const utterances = events.named('utterance')
    const found = texts.map((text) => utterances.find((utterance) => utterance.text === text))
    return found.every(Boolean) ? found : false
  })
}

// The ids the page reported with a bound call, in the order the calls were made.
function reported(calls, name) {
  return calls.filter((call) => call.name === name).map((call) => {
    const args = JSON.parse(call.body)
    assert.equal(args.length, 1, `${name} takes one argument`)
    assert.equal(typeof args[0], 'number', `${name} carries the clip id as a number`)
    return args[0]
  })
}

// Clip after clip, none overlapping: each starts no earlier than the one before it ended, and
// each ended by itself (nobody paused it half-way).
function assertOneAfterAnother(plays) {
  for (const [at, play] of plays.entries()) {
    assert.equal(play.error, null, `clip ${play.src} loads and plays`)
    assert.equal(play.pausedEarly, false, `clip ${play.src} is not stopped half-way`)
    assert.notEqual(play.startedAt, null, `clip ${play.src} started`)
    assert.notEqual(play.endedAt, null, `clip ${play.src} played to its end`)
    if (at > 0) {
      assert.ok(play.startedAt >= plays[at - 1].endedAt,
        `clip ${play.src} started ${play.startedAt - plays[at - 1].endedAt} ms after ${plays[at - 1].src} ended`)
    }
  }
}

// The room states the page logged ("room-state <state> <attempt> <reason>"), in order.
function loggedRoomStates(lines) {
  return lines.flatMap((line) => {
    const match = /^room-state (\S+) (-?\d+)(?: (.*))?$/.exec(line.text)
    return match ? [{ state: match[1], attempt: Number(match[2]), reason: match[3] ?? '' }] : []
  })
}

// The chat reply that the default template makes of a comment.
const chatReply = (nickName, content) => `${nickName}说:${content}`

async function connectTo(env, roomId) {
  const { form, page } = env
  await form.roomIdInput.fill(roomId)
  const answer = page.waitForResponse((response) => response.url().includes('/bridge/call/App.Connect'))
  await form.connectButton.click()
  const response = await answer
  assert.equal(response.status(), 200)
  assert.equal(await response.json(), true, `the backend connects to room ${roomId}\n${stack.transcripts()}`)
  await until('"断开" usable after connecting', async () => {
    const buttons = await form.buttons()
    return buttons.disconnect && !buttons.connect
  })
}

async function disconnect(env) {
  const { form, page } = env
  const answer = page.waitForResponse((response) => response.url().includes('/bridge/call/App.Disconnect'))
  await form.disconnectButton.click()
  assert.equal((await answer).status(), 200)
  await until('"连接房间" usable after disconnecting', async () => {
    const buttons = await form.buttons()
    return buttons.connect && !buttons.disconnect
  })
}

describe('control page against the backend', { timeout: 15 * 60000 }, () => {
  before(async () => {
    stack = await Stack.start()
    browser = await launchBrowser()
  })

  beforeEach(async () => {
    await stack.clearSettings()
  })

  after(async () => {
    if (browser) await browser.close()
    if (stack) {
      if (process.env.OVANTRA_E2E_VERBOSE) console.log(stack.transcripts())
      await stack.stop()
    }
  })

  test('first start shows the defaults and only "连接房间" can be used', { timeout: CASE_TIMEOUT }, async (t) => {
    const env = await openPage(t)
    const { page, form } = env

    assert.equal(await page.title(), 'ovantra')
    assert.equal(await page.locator('html').getAttribute('lang'), 'en')
    assert.equal(
      await page.locator('meta[name="viewport"]').getAttribute('content'),
      'width=device-width, initial-scale=1.0',
    )
    assert.deepEqual(await form.labels(), LABELS)
    assert.deepEqual(await form.shown(), { ...DEFAULTS, voice: '晓晓' })
    // The two built-in voices come first under their names; the speech service's other Chinese
    // voices follow (see the voice list case in steer.test.mjs).
    assert.deepEqual((await form.optionNames()).slice(0, 2), ['晓晓', '云扬'])
    for (const [label, key] of TEMPLATE_FIELDS) {
      assert.equal(await form.textarea(label).getAttribute('placeholder'), DEFAULTS[key], `placeholder of ${label}`)
    }
    assert.deepEqual(await form.buttons(), { connect: true, disconnect: false })
    assert.equal(await form.stored(), null, 'nothing is stored before the first save')

    // Required marks on the two checked fields only.
    for (const label of LABELS) {
      const required = (await form.item(label).getAttribute('class')).includes('is-required')
      assert.equal(required, label === '房间id' || label === '音色', `required mark of ${label}`)
    }
    const mark = await form.item('房间id').locator('.el-form-item__label')
      .evaluate((label) => getComputedStyle(label, '::before').content)
    assert.match(mark, /\*/)

    const root = await page.locator('#app').evaluate((app) => {
      const style = getComputedStyle(app)
      return { align: style.textAlign, select: style.userSelect || style.webkitUserSelect }
    })
    assert.deepEqual(root, { align: 'center', select: 'none' })
    assert.equal(await page.locator('.el-footer').count(), 1, 'the credit line sits in a footer')
    assert.ok((await page.locator('.el-footer').innerText()).trim().length > 0)
    assert.equal(await form.connectButton.evaluate((b) => b.classList.contains('el-button--primary')), true)
    assert.equal(await form.disconnectButton.evaluate((b) => b.classList.contains('el-button--warning')), true)
    // The playback controls are usable whether or not a room is connected.
    assert.equal(await form.skipButton.isEnabled(), true)
    assert.equal(await form.clearButton.isEnabled(), true)
    assert.equal(await form.pending.innerText(), '待播: 0')
    // Without a browser session to sign in to (the legacy wire), nothing of an account is shown.
    assert.equal(await form.accountStatus.count(), 0)
    assert.equal(await page.getByText(SIGNED_OUT_HINT).count(), 0)
  })

  test('the room id rule runs on leaving the field, the voice rule on a change', { timeout: CASE_TIMEOUT }, async (t) => {
    const { form } = await openPage(t)

    await form.roomIdInput.click()
    await form.textarea('用户发言').click()
    await form.errorOf('房间id').waitFor()
    assert.equal((await form.errorOf('房间id').innerText()).trim(), '请填写房间id')
    assert.match(await form.item('房间id').getAttribute('class'), /is-error/)
    assert.equal(await form.item('房间id').locator('.el-input__validateIcon').count(), 1, 'failure icon')

    // Only digits are taken, and they stay text.
    await form.roomIdInput.click()
    await form.page.keyboard.type('7a8-b9 x')
    assert.equal(await form.roomIdInput.inputValue(), '789')
    await form.textarea('用户发言').click()
    await form.errorOf('房间id').waitFor({ state: 'detached' })
    await until('the success mark on the room id', async () =>
      (await form.item('房间id').getAttribute('class')).includes('is-success'))

    await form.chooseVoice('云扬')
    assert.equal(await form.voiceInput.inputValue(), '云扬')
    await until('the voice rule checked on change', async () =>
      (await form.item('音色').getAttribute('class')).includes('is-success'))
    assert.equal(await form.errorOf('音色').count(), 0)
  })

  test('connecting with an empty room id marks the field, stores nothing and is refused', { timeout: CASE_TIMEOUT }, async (t) => {
    const env = await openPage(t)
    const { page, form, consoleLines, calls } = env

    const answer = page.waitForResponse((response) => response.url().includes('/bridge/call/App.Connect'))
    await form.connectButton.click()
    const response = await answer
    assert.equal(response.status(), 200)
    assert.equal(await response.json(), false)
    assert.deepEqual(connectConfig(calls.find((call) => call.name === 'App.Connect')), DEFAULTS)

    await form.errorOf('房间id').waitFor()
    assert.equal((await form.errorOf('房间id').innerText()).trim(), '请填写房间id')
    await until('"connect result: false" on the console', () =>
      consoleTexts(consoleLines).includes('connect result: false'))
    await until('"error submit!" on the console', () =>
      consoleTexts(consoleLines).some((text) => text.startsWith('error submit!')))
    const failure = consoleLines.find((line) => line.text.startsWith('error submit!'))
    if (failure.values) assert.deepEqual(Object.keys(failure.values[1]), ['roomId'])
    assert.ok(!consoleTexts(consoleLines).some((text) => text.startsWith('ruleForm:')))
    assert.equal(await form.stored(), null)
    await until('"连接房间" usable again', async () => {
      const buttons = await form.buttons()
      return buttons.connect && !buttons.disconnect
    })
  })

  test('connect, hear the notice and a chat reply, then disconnect', { timeout: CASE_TIMEOUT }, async (t) => {
    const env = await openPage(t)
    const { page, form, consoleLines, calls, audioResponses } = env
    const events = await EventLog.open(stack.pageUrl)
    t.after(() => events.close())

    // Hold the Connect call at the network until the buttons have been looked at, so the busy
    // state can be seen however fast the backend answers.
    let arrived
    const callArrived = new Promise((resolve) => (arrived = resolve))
    let release
    const released = new Promise((resolve) => (release = resolve))
    await page.route('**/bridge/call/App.Connect', async (route) => {
      arrived()
      await released
      await route.continue()
    })

    await form.roomIdInput.fill('123')
    const answer = page.waitForResponse((response) => response.url().includes('/bridge/call/App.Connect'))
    await form.connectButton.click()
    await callArrived
    assert.deepEqual(await form.buttons(), { connect: false, disconnect: false }, 'both unusable while busy')
    release()
    const response = await answer
    assert.equal(await response.json(), true, `the backend connects to the fake room\n${stack.transcripts()}`)
    await until('"断开" usable once connected', async () => {
      const buttons = await form.buttons()
      return buttons.disconnect && !buttons.connect
    })
    await until('"connect result: true" on the console', () =>
      consoleTexts(consoleLines).includes('connect result: true'))

    const expected = { ...DEFAULTS, roomId: '123' }
    const sent = connectConfig(calls.find((call) => call.name === 'App.Connect'))
    assert.deepEqual(sent, expected)
    assert.equal(typeof sent.roomId, 'string')
    const stored = await until('the stored settings', () => form.stored())
    assert.deepEqual(JSON.parse(stored), expected)
    assert.deepEqual(Object.keys(JSON.parse(stored)), Object.keys(DEFAULTS), 'keys in the record order')
    assert.ok(consoleTexts(consoleLines).some((text) => text.startsWith('ruleForm:')))
    // The site's cookies stay in the backend's requests: the page has none, readable or not.
    assert.equal(await page.evaluate(() => document.cookie), '')
    assert.deepEqual(await page.context().cookies(), [])

    // The connect notice: announced as a clip, fetched from its own address and played.
    let plays = await waitForPlays(form, 1, 'connect notice')
    const noticeId = clipIdOf(plays[0].src)
    assert.equal(new URL(plays[0].url).pathname, plays[0].src)
    assert.equal(new URL(plays[0].url).origin, new URL(stack.pageUrl).origin)
    assert.ok(audioResponses.some((answer) => answer.path === plays[0].src && [200, 206].includes(answer.status)),
      `audio answers: ${JSON.stringify(audioResponses)}`)
    assert.ok(consoleTexts(consoleLines).includes(`播放文件: ${plays[0].src}`))
    const notice = await until('the notice announced beside the page', () => announcedByUrl(events).get(plays[0].src))
    assert.deepEqual(notice, { id: noticeId, kind: 'notice', text: notice.text, url: plays[0].src })
    assert.ok(notice.text.length > 0, 'the notice says something')
    // "message-change" still goes out for other listeners; the page plays only the clips.
    await until('"message-change" beside the page', () => events.named('message-change').includes('a.mp3'))

    await mkdir(artifactsDir(), { recursive: true })
    await page.screenshot({ path: join(artifactsDir(), 'connected.png'), fullPage: true })

    // A viewer's comment in the fake room becomes a spoken reply.
    assert.equal(await stack.push({ method: 'WebcastChatMessage', nickName: 'Alice', content: 'hello' }), 1,
      'the backend holds the one push connection')
    if (!usingMock()) {
      await stack.backend.waitFor('the chat log line', (backend) =>
        backend.errorText.includes('[弹幕] Alice : hello'), LONG)
    }
    plays = await waitForPlays(form, 2, 'chat reply')
    const [reply] = await waitForAnnounced(events, [chatReply('Alice', 'hello')])
    assert.equal(reply.kind, 'chat')
    assert.ok(reply.id > noticeId, 'clip ids grow')
    assert.equal(plays[1].src, reply.url)

    // Disconnecting speaks the notice and returns the page to "连接房间".
    await disconnect(env)
    plays = await waitForPlays(form, 3, 'disconnect notice')
    assert.equal(plays.length, 3, 'one audio element per clip')
    assert.equal(announcedByUrl(events).get(plays[2].src)?.kind, 'notice')
    assert.ok(clipIdOf(plays[2].src) > reply.id)
    assert.ok(plays.every((play) => CLIP_ADDRESS.test(play.src)), 'nothing but clips is played')
    await until('"disconnect result:" on the console', () =>
      consoleTexts(consoleLines).some((text) => text.startsWith('disconnect result:')))
  })

  test('stored settings come back after a reload, partial and broken entries keep the defaults', { timeout: CASE_TIMEOUT }, async (t) => {
    const env = await openPage(t)
    const { page, form, calls } = env

    await form.chooseVoice('云扬')
    const chat = '{{.NickName}}: {{.Msg}}!'
    await form.textarea('用户发言').fill(chat)
    await form.textarea('点赞回复').fill('')
    assert.equal(await form.textarea('点赞回复').getAttribute('placeholder'), DEFAULTS.likeMsg)
    await connectTo(env, '456')
    const expected = { ...DEFAULTS, roomId: '456', voice: 'zh-CN-YunyangNeural', likeMsg: '', chatMsg: chat }
    assert.deepEqual(connectConfig(calls.findLast((call) => call.name === 'App.Connect')), expected)
    assert.deepEqual(JSON.parse(await until('the stored settings', () => form.stored())), expected)
    await disconnect(env)

    assert.deepEqual(await loadedSettings(page), expected, 'the connect saved the settings file too')

    // The settings file is what the page takes: a different local storage entry is ignored.
    await page.evaluate(() => window.localStorage.setItem('config', JSON.stringify({ roomId: '111' })))
    await page.reload()
    await form.connectButton.waitFor()
    await until('the saved values on the form', async () => (await form.roomIdInput.inputValue()) === '456')
    assert.deepEqual(await form.shown(), { ...expected, voice: '云扬' })
    assert.deepEqual(await form.buttons(), { connect: true, disconnect: false }, 'the flags start false again')

    // Without a settings file, local storage is taken (and seeds the file). An entry with only
    // some keys fills those and keeps the other defaults.
    await page.evaluate(() => window.localStorage.setItem('config', JSON.stringify({ roomId: '789' })))
    await stack.clearSettings()
    await page.reload()
    await form.connectButton.waitFor()
    await until('the partial entry on the form', async () => (await form.roomIdInput.inputValue()) === '789')
    assert.deepEqual(await form.shown(), { ...DEFAULTS, roomId: '789', voice: '晓晓' })
    // The entry seeds the file a moment later; the next step clears the file only after that, or
    // the seed would land after the clearing and be taken.
    await until('the partial entry seeded the file', async () => (await loadedSettings(page))?.roomId === '789')

    // Keys the form does not know are kept and sent along.
    await page.evaluate(() => window.localStorage.setItem('config', JSON.stringify({ roomId: '', extra: 'x' })))
    await stack.clearSettings()
    await page.reload()
    await form.connectButton.waitFor()
    const answer = page.waitForResponse((response) => response.url().includes('/bridge/call/App.Connect'))
    await form.connectButton.click()
    assert.equal(await (await answer).json(), false)
    assert.deepEqual(connectConfig(calls.findLast((call) => call.name === 'App.Connect')), { ...DEFAULTS, extra: 'x' })
    await until('the entry with a key of its own seeded the file', async () => (await loadedSettings(page))?.extra === 'x')

    // An entry that is not JSON is reported on the console; the form keeps its defaults.
    await page.evaluate(() => window.localStorage.setItem('config', '{not json'))
    await stack.clearSettings()
    const errorsBefore = env.consoleLines.filter((line) => line.type === 'error' || line.type === 'pageerror').length
    await page.reload()
    await form.connectButton.waitFor()
    await until('the parse error on the console', () =>
      env.consoleLines.filter((line) => line.type === 'error' || line.type === 'pageerror').length > errorsBefore)
    assert.deepEqual(await form.shown(), { ...DEFAULTS, voice: '晓晓' })
    assert.deepEqual(await form.buttons(), { connect: true, disconnect: false })
    assert.equal(await loadedSettings(page), null, 'a broken entry seeds nothing')
  })

  test('failed calls restore the buttons, a refused event stream is opened again', { timeout: CASE_TIMEOUT }, async (t) => {
    // The first event stream is refused, as if the server had gone away; the page must open a
    // new one by itself, or the connect notice below is never heard.
    const context = await browser.newContext()
    t.after(() => context.close())
    let refused = 0
    await context.route('**/bridge/events*', async (route) => {
      if (refused++ === 0) return route.fulfill({ status: 503, body: 'not now' })
      return route.continue()
    })
    const env = await openPage(t, context)
    const { page, form } = env
    await until('the page to ask for the event stream again', () => refused >= 2)

    // A Connect that the shell cannot make: the page stays unconnected.
    await page.route('**/bridge/call/App.Connect', (route) => route.fulfill({ status: 500, body: 'call failed' }))
    await form.roomIdInput.fill('555')
    await form.connectButton.click()
    await until('"连接房间" usable after the failed call', async () => {
      const buttons = await form.buttons()
      return buttons.connect && !buttons.disconnect
    })
    assert.ok(!env.consoleLines.some((line) => line.text.startsWith('connect result:')))
    await page.unroute('**/bridge/call/App.Connect')

    await connectTo(env, '555')
    await waitForPlays(form, 1, 'connect notice over the second event stream')

    // A Disconnect that the shell cannot make, held until the busy buttons have been seen: the
    // page returns to the connected state.
    let arrived
    const callArrived = new Promise((resolve) => (arrived = resolve))
    let release
    const released = new Promise((resolve) => (release = resolve))
    await page.route('**/bridge/call/App.Disconnect', async (route) => {
      arrived()
      await released
      await route.fulfill({ status: 500, body: 'call failed' })
    })
    await form.disconnectButton.click()
    await callArrived
    assert.deepEqual(await form.buttons(), { connect: false, disconnect: false }, 'both unusable while busy')
    release()
    await until('"断开" usable again after the failed call', async () => {
      const buttons = await form.buttons()
      return buttons.disconnect && !buttons.connect
    })
    await page.unroute('**/bridge/call/App.Disconnect')
    await disconnect(env)
    await waitForPlays(form, 2, 'disconnect notice')
  })

  test('the account row: a refused sign-in says why, a sign-in shows the name, a sign-out the hint again', {
    timeout: CASE_TIMEOUT,
    skip: !usingMock() && 'only the mock backend can be signed in by a test',
  }, async (t) => {
    const env = await openPage(t)
    const { page, form, calls } = env
    t.after(() => stack.mockAccount({ available: false }))
    const giftHint = form.item('礼物回复').getByText(SIGNED_OUT_HINT, { exact: true })
    const signIn = page.getByRole('button', { name: '登录抖音', exact: true })
    const signOut = page.getByRole('button', { name: '退出登录', exact: true })
    const statusIs = (text) => until(`the account status "${text}"`, async () =>
      (await form.accountStatus.count()) === 1 && (await form.accountStatus.innerText()).trim() === text)

    // The page follows the backend's "account" event: the row comes once an account can be had.
    await until('the page to ask for the account', () => calls.some((call) => call.name === 'App.Account'))
    assert.equal(await form.accountStatus.count(), 0, 'no account row while none can be had')
    const name = '测试主播小明'
    await stack.mockAccount({ available: true, name })
    await statusIs('未登录')
    await giftHint.waitFor()
    assert.deepEqual(await form.labels(), [LABELS[0], '抖音账号', ...LABELS.slice(1)])
    assert.equal(await signOut.count(), 0)

    // A refused sign-in: the reason under the row, the button usable again.
    await page.route('**/bridge/call/App.SignIn', (route) => route.fulfill({
      status: 200,
      contentType: 'application/json',
      body: JSON.stringify({ ok: false, error: '登录窗口打不开' }),
    }))
    await signIn.click()
    await form.errorOf('抖音账号').waitFor()
    assert.equal((await form.errorOf('抖音账号').innerText()).trim(), '登录窗口打不开')
    await until('"登录抖音" usable after the refusal', () => signIn.isEnabled())
    await page.unroute('**/bridge/call/App.SignIn')

    // The sign-in window opens (the call answers at once); the account event that follows signs
    // the page in.
    await signIn.click()
    await statusIs(`已登录：${name}`)
    await signOut.waitFor()
    assert.equal(await signIn.count(), 0)
    assert.equal(await giftHint.count(), 0, 'no hint while signed in')
    // The refusal is past.
    await form.errorOf('抖音账号').waitFor({ state: 'detached' })

    await signOut.click()
    await statusIs('未登录')
    await giftHint.waitFor()
    await signIn.waitFor()
    assert.deepEqual(calls.filter((call) => /^App\.Sign/.test(call.name)).map((call) => [call.name, call.body]),
      [['App.SignIn', '[]'], ['App.SignIn', '[]'], ['App.SignOut', '[]']])
  })

  test('three quick comments are played one after another, each to its end, in push order', { timeout: CASE_TIMEOUT }, async (t) => {
    const env = await openPage(t)
    const { form, consoleLines, calls } = env
    const events = await EventLog.open(stack.pageUrl)
    t.after(() => events.close())

    await connectTo(env, '321')
    await waitForPlays(form, 1, 'connect notice', { ended: true })
    const comments = [['Bob', 'one'], ['Carol', 'two'], ['Dave', 'three']]
    for (const [nickName, content] of comments) {
      assert.equal(await stack.push({ method: 'WebcastChatMessage', nickName, content }), 1)
    }
    const replies = await waitForAnnounced(events, comments.map(([nickName, content]) => chatReply(nickName, content)))
    const plays = await waitForPlays(form, 4, 'the notice and three replies', { ended: true })

    assert.equal(plays.length, 4, 'one audio element per clip, none played twice')
    assert.deepEqual(plays.slice(1).map((play) => play.src), replies.map((reply) => reply.url), 'in push order')
    assert.deepEqual(replies.map((reply) => reply.kind), ['chat', 'chat', 'chat'])
    const ids = replies.map((reply) => reply.id)
    assert.ok(ids[0] < ids[1] && ids[1] < ids[2], `ids grow: ${ids}`)
    assertOneAfterAnother(plays)
    for (const play of plays) {
      assert.equal(consoleTexts(consoleLines).filter((text) => text === `播放文件: ${play.src}`).length, 1,
        `${play.src} is logged once`)
    }

    // The backend heard about each clip: started, then ended, one id after the other; it shows
    // each as playing in its "queue" event and nothing once the last one is over.
    await until('the last clip reported as ended', () => reported(calls, 'App.PlaybackEnded').includes(ids[2]))
    const started = reported(calls, 'App.PlaybackStarted')
    const ended = reported(calls, 'App.PlaybackEnded')
    const noticeId = clipIdOf(plays[0].src)
    assert.deepEqual(started, [noticeId, ...ids])
    assert.deepEqual(ended, [noticeId, ...ids])
    const order = calls.filter((call) => call.name.startsWith('App.Playback'))
      .map((call) => `${call.name.slice('App.Playback'.length)} ${JSON.parse(call.body)[0]}`)
    assert.deepEqual(order, [noticeId, ...ids].flatMap((id) => [`Started ${id}`, `Ended ${id}`]), 'reports in order')
    await until('every report answered', () => calls.every((call) => call.status !== null))
    assert.ok(calls.every((call) => call.status === 200), `answers: ${JSON.stringify(calls)}`)

    const playing = () => events.named('queue').map((state) => state.playingId)
    const shown = ids.map((id) => playing().indexOf(id))
    assert.ok(shown.every((at) => at >= 0), `every reply shown as playing: ${JSON.stringify(playing())}`)
    assert.ok(shown[0] < shown[1] && shown[1] < shown[2], `shown in order: ${JSON.stringify(playing())}`)
    await until('the queue showing nothing playing after the last reply', () => {
      const seen = playing()
      return seen.lastIndexOf(null) > seen.lastIndexOf(ids[2])
    })
    await disconnect(env)
  })

  test('"跳过" stops the playing reply and goes on, "清空队列" drops the replies not yet started', { timeout: CASE_TIMEOUT }, async (t) => {
    const env = await openPage(t)
    const { page, form, calls } = env
    const events = await EventLog.open(stack.pageUrl)
    t.after(() => events.close())

    await connectTo(env, '654')
    await waitForPlays(form, 1, 'connect notice', { ended: true })

    // The first reply's audio is held back at the network until the page holds later replies
    // that it has not started: those are what "清空队列" drops.
    let release
    const released = new Promise((resolve) => (release = resolve))
    let held = null
    await page.route('**/audio/*', async (route) => {
      if (held === null) {
        held = new URL(route.request().url()).pathname
        await released
      }
      await route.continue()
    })
    const first = [['Erin', 'a'], ['Finn', 'b'], ['Gus', 'c']]
    for (const [nickName, content] of first) {
      assert.equal(await stack.push({ method: 'WebcastChatMessage', nickName, content }), 1)
    }
    const waiting = await waitForAnnounced(events, first.map(([nickName, content]) => chatReply(nickName, content)))
    await until('the first reply held at the network', () => held === waiting[0].url)
    await form.clearButton.click()
    await until('"App.ClearQueue" answered', () => calls.some((call) => call.name === 'App.ClearQueue' && call.status === 200))
    release()

    // The held reply still plays to its end; the two after it never start.
    let plays = await waitForPlays(form, 2, 'the held reply', { ended: true })
    assert.equal(plays[1].src, waiting[0].url)
    assertOneAfterAnother(plays)
    await until('nothing waiting at the backend', () => events.named('queue').at(-1)?.pending === 0)
    await until('"待播: 0" on the page', async () => (await form.pending.innerText()) === '待播: 0')

    // Replies that come after the clear are played again: the first is skipped once it sounds,
    // the next one plays to its end. The click on "跳过" is made in the page the moment the
    // reply starts: a clip of a second or two may be over before a click from here arrives.
    await page.evaluate(() => {
      window.__onPlaying = (entry, index) => {
        if (index !== 2) return
        const skip = [...document.querySelectorAll('button')].find((button) => button.textContent.trim() === '跳过')
        skip.click()
      }
    })
    const second = [['Hana', 'd'], ['Ivo', 'e']]
    for (const [nickName, content] of second) {
      assert.equal(await stack.push({ method: 'WebcastChatMessage', nickName, content }), 1)
    }
    const later = await waitForAnnounced(events, second.map(([nickName, content]) => chatReply(nickName, content)))
    plays = await until('the reply after the skipped one played to its end', async () => {
      const seen = await form.plays()
      if (seen.some((play) => play.error)) throw new Error(`playback failed: ${JSON.stringify(seen)}`)
      return seen.length >= 4 && seen[3].endedAt !== null ? seen : false
    })
    assert.equal(plays[2].src, later[0].url, 'the dropped replies are not played')
    const [skipped, next] = plays.slice(2)
    assert.equal(skipped.pausedEarly, true, 'the skipped reply is stopped')
    assert.equal(skipped.endedAt, null, 'the skipped reply does not play to its end')
    assert.equal(next.src, later[1].url)
    assert.ok(next.startedAt >= skipped.startedAt)
    assert.equal(next.pausedEarly, false)
    assert.equal(plays.length, 4, `only the replies not dropped are played: ${plays.map((play) => play.src)}`)
    const dropped = waiting.slice(1).map((reply) => reply.url)
    assert.ok(!plays.some((play) => dropped.includes(play.src)), 'no dropped reply is played')

    // The backend was told: skip, and the skipped reply as ended, before the next one started.
    const skippedId = clipIdOf(skipped.src)
    const names = calls.map((call) => call.name)
    const skipAt = names.indexOf('App.SkipCurrent')
    assert.ok(skipAt >= 0, 'App.SkipCurrent was called')
    const after = calls.slice(skipAt + 1).filter((call) => call.name.startsWith('App.Playback'))
      .map((call) => `${call.name.slice('App.Playback'.length)} ${JSON.parse(call.body)[0]}`)
    assert.deepEqual(after.slice(0, 2), [`Ended ${skippedId}`, `Started ${later[1].id}`])
    await disconnect(env)
  })

  test('a clip that cannot be fetched and reports the backend refuses do not stop playback', { timeout: CASE_TIMEOUT }, async (t) => {
    const env = await openPage(t)
    const { page, form, consoleLines, calls } = env
    const events = await EventLog.open(stack.pageUrl)
    t.after(() => events.close())
    await connectTo(env, '888')
    await waitForPlays(form, 1, 'connect notice', { ended: true })

    // From here every report fails, and the first reply's clip is gone (as after 64 newer ones).
    await page.route('**/bridge/call/App.Playback*', (route) => route.fulfill({ status: 500, body: 'call failed' }))
    let gone = null
    await page.route('**/audio/*', (route) => {
      const path = new URL(route.request().url()).pathname
      if (gone === null) gone = path
      return path === gone ? route.fulfill({ status: 404, body: '' }) : route.continue()
    })
    const comments = [['Jo', 'x'], ['Kim', 'y'], ['Lu', 'z']]
    for (const [nickName, content] of comments) {
      assert.equal(await stack.push({ method: 'WebcastChatMessage', nickName, content }), 1)
    }
    const replies = await waitForAnnounced(events, comments.map(([nickName, content]) => chatReply(nickName, content)))
    const plays = await until('the two replies after the missing one played to their end', async () => {
      const seen = await form.plays()
      return seen.length >= 4 && seen[3].endedAt !== null ? seen : false
    })
    assert.equal(gone, replies[0].url)
    assert.deepEqual(plays.slice(1).map((play) => play.src), replies.map((reply) => reply.url))
    assert.notEqual(plays[1].error, null, 'the missing clip fails to load')
    assert.equal(plays[1].startedAt, null)
    assertOneAfterAnother(plays.slice(2))
    assert.ok(plays[2].startedAt >= plays[0].endedAt)

    // The failed clip is reported as ended like the others; every report failed and said so.
    await until('the last reply reported', () => reported(calls, 'App.PlaybackEnded').includes(replies[2].id))
    assert.deepEqual(reported(calls, 'App.PlaybackEnded').slice(-3), replies.map((reply) => reply.id))
    assert.deepEqual(reported(calls, 'App.PlaybackStarted').slice(-2), [replies[1].id, replies[2].id])
    await until('a warning for each failed report', () =>
      consoleLines.filter((line) => line.type === 'warning' && line.text.startsWith('App.Playback')).length >= 5)
    await page.unroute('**/bridge/call/App.Playback*')
    await disconnect(env)
  })

  test('a browser that refuses sound without a click asks for one, and the click plays the replies', { timeout: CASE_TIMEOUT }, async (t) => {
    const env = await openPage(t)
    const events = await EventLog.open(stack.pageUrl)
    t.after(() => events.close())
    await connectTo(env, '777')
    await waitForPlays(env.form, 1, 'connect notice')

    // A second page in a browser with the usual policy: nobody has clicked on it. Playwright's
    // own look-ups into a page count as a user's gesture, so until the refusal this page is only
    // loaded and listened to, never queried.
    const strict = await launchBrowser({ autoplayPolicy: 'document-user-activation-required' })
    t.after(() => strict.close())
    const context = await strict.newContext({ viewport: { width: 800, height: 600 } })
    context.setDefaultTimeout(LONG)
    await context.addInitScript(recordPlayback)
    const page = await context.newPage()
    const refusals = []
    page.on('console', (message) => {
      if (message.text().startsWith('播放失败:')) refusals.push(message.text())
    })
    const subscribed = page.waitForResponse((response) => new URL(response.url()).pathname === '/bridge/events')
    await page.goto(stack.pageUrl)
    assert.equal((await subscribed).status(), 200)

    assert.equal(await stack.push({ method: 'WebcastChatMessage', nickName: 'Dora', content: 'hi' }), 1)
    await until('the quiet page refusing to start the reply', async () => refusals.length > 0)
    assert.match(refusals[0], /NotAllowedError/)
    const prompt = page.getByRole('button', { name: '点击以启用声音' })
    await prompt.waitFor({ state: 'visible' })
    const quiet = { form: new ControlPage(page) }
    const refused = await quiet.form.plays()
    assert.equal(refused.length, 1, 'the reply was announced to the quiet page')
    assert.equal(refused[0].startedAt, null, 'the browser refused to start it')

    // A reply that comes meanwhile waits behind the refused one.
    assert.equal(await stack.push({ method: 'WebcastChatMessage', nickName: 'Eve', content: 'there' }), 1)
    const replies = await waitForAnnounced(events, [chatReply('Dora', 'hi'), chatReply('Eve', 'there')])
    assert.equal(refused[0].src, replies[0].url)
    assert.equal((await quiet.form.plays()).length, 1, 'nothing starts after a refused reply')

    // The click plays the refused reply, and the one after it once it has ended.
    await prompt.click()
    const plays = await waitForPlays(quiet.form, 2, 'both replies after the click', { ended: true })
    assert.deepEqual(plays.map((play) => play.src), replies.map((reply) => reply.url))
    assert.equal(plays.length, 2, 'one element per reply')
    assert.equal(plays[0].playCalls, 2, 'the refused reply is asked again on its own element')
    assert.equal(plays[1].playCalls, 1)
    assertOneAfterAnother(plays)
    await prompt.waitFor({ state: 'detached' })
    await disconnect(env)
  })

  test('a dropped push connection comes back by itself, speaks nothing, and a reload sees it live', { timeout: CASE_TIMEOUT }, async (t) => {
    if (usingMock()) {
      t.skip('the mock backend has no push connection to drop')
      return
    }
    const env = await openPage(t)
    const { page, form, consoleLines, calls } = env
    const events = await EventLog.open(stack.pageUrl)
    t.after(() => events.close())

    // The page asks for the state as it loads; no room is held yet.
    const atLoad = await until('a room state on the console at load', () => loggedRoomStates(consoleLines)[0])
    assert.ok(['idle', 'stopped'].includes(atLoad.state), `state at load: ${JSON.stringify(atLoad)}`)
    const handshakesBefore = (await stack.liveState()).handshakes.length

    await connectTo(env, '246')
    await until('"room-state live" on the console', () => loggedRoomStates(consoleLines).at(-1)?.state === 'live')
    await waitForPlays(form, 1, 'connect notice', { ended: true })
    const connectedFake = await stack.liveState()
    assert.equal(connectedFake.pushClients, 1)
    assert.equal(connectedFake.handshakes.length, handshakesBefore + 1)

    // The service drops the push connection; nobody clicks anything.
    const loggedBefore = loggedRoomStates(consoleLines).length
    const eventsBefore = events.named('room-state').length
    const connectCalls = calls.filter((call) => call.name === 'App.Connect').length
    assert.equal(Number(await stack.liveControl('POST', '/_fake/close', { mode: 'tcp' })), 1, 'one push connection dropped')
    const logged = await until('room-state reconnecting, then live, on the console', () => {
      const seen = loggedRoomStates(consoleLines).slice(loggedBefore)
      return seen.at(-1)?.state === 'live' ? seen : false
    })
    assert.deepEqual(logged.map((status) => [status.state, status.attempt]), [['reconnecting', 1], ['live', 0]],
      `states after the drop: ${JSON.stringify(logged)}\n${stack.transcripts()}`)
    assert.ok(logged[0].reason.length > 0, 'reconnecting says which drop it recovers from')
    const [reconnecting, live] = events.named('room-state').slice(eventsBefore)
    // The first try is 1 s after the drop, moved by up to 20%; the page is told whole seconds.
    assert.ok([1, 2].includes(reconnecting.retryInSeconds), `retryInSeconds: ${reconnecting.retryInSeconds}`)
    assert.ok(live.since >= reconnecting.since, 'live after reconnecting')
    assert.equal(calls.filter((call) => call.name === 'App.Connect').length, connectCalls, 'no Connect from the page')
    assert.deepEqual(await form.buttons(), { connect: false, disconnect: true }, '"断开" still the one to use')

    // The fake saw a second handshake and holds one push client again.
    const fake = await until('one push client again', async () => {
      const state = await stack.liveState()
      return state.pushClients === 1 ? state : false
    })
    assert.equal(fake.handshakes.length, handshakesBefore + 2, 'a second handshake after the drop')

    // A comment after the reconnect is still answered, and reaches the page.
    assert.equal(await stack.push({ method: 'WebcastChatMessage', nickName: 'Nia', content: 'back' }), 1)
    const [reply] = await waitForAnnounced(events, [chatReply('Nia', 'back')])
    const plays = await waitForPlays(form, 2, 'the reply after the reconnect', { ended: true })
    assert.equal(plays[1].src, reply.url)
    assert.equal(plays.length, 2, `only the notice and the reply are played: ${plays.map((play) => play.src)}`)
    // The reconnect spoke nothing: the connect notice was spoken once in all.
    const notices = events.named('utterance').filter((utterance) => utterance.kind === 'notice')
    assert.equal(notices.length, 1, `notices: ${JSON.stringify(notices)}`)
    assert.ok(notices[0].text.startsWith('已连接到房间'), notices[0].text)

    // A reload shows the live room at once through App.State: the event stream is refused
    // meanwhile, so no event can be what told the page.
    const latest = events.named('room-state').at(-1)
    assert.equal(latest.state, 'live')
    await page.route('**/bridge/events*', (route) => route.fulfill({ status: 503, body: 'not now' }))
    const consoleBefore = consoleLines.length
    const stateAnswer = page.waitForResponse((response) => response.url().includes('/bridge/call/App.State'))
    await page.reload()
    const answer = await stateAnswer
    assert.equal(answer.status(), 200)
    // Beside the room's state it tells the speech state (its `speech` field, from backends that have one).
    const { speech: _speech, ...roomState } = await answer.json()
    assert.deepEqual(roomState, latest, 'App.State answers the latest room-state')
    await form.ready()
    await until('"room-state live" on the console after the reload', () =>
      loggedRoomStates(consoleLines.slice(consoleBefore)).some((status) => status.state === 'live'))
    await until('the reloaded page leads with the live view', async () => form.skipButton.isVisible())
    await until('"断开" usable after the reload', async () => {
      const buttons = await form.buttons()
      return buttons.disconnect && !buttons.connect
    })
    await page.unroute('**/bridge/events*')
    await disconnect(env)
    await until('room-state stopped beside the page', () => events.named('room-state').at(-1)?.state === 'stopped')
  })

  test('a change is saved by itself, and the settings come back when the program starts again on another port', {
    timeout: CASE_TIMEOUT,
    skip: usingMock() && 'the mock keeps its settings in memory only',
  }, async (t) => {
    const { page, form, calls } = await openPage(t)
    assert.equal(await loadedSettings(page), null, 'no settings before the first save')

    // A template typed while the room id is still empty is kept all the same, without a click
    // and without marking the empty room id.
    const chat = '{{.NickName}} 说 {{.Msg}} 啦'
    await form.textarea('用户发言').fill(chat)
    await waitForSaved(page, { ...DEFAULTS, chatMsg: chat }, 'the template saved after the change')
    assert.equal(await form.errorOf('房间id').count(), 0, 'saving does not run the room id rule')
    assert.ok(!calls.some((call) => call.name === 'App.Connect'), 'nothing connected')

    await form.roomIdInput.fill('2468')
    await form.chooseVoice('云扬')
    const expected = { ...DEFAULTS, roomId: '2468', voice: 'zh-CN-YunyangNeural', chatMsg: chat }
    await waitForSaved(page, expected, 'the room id and the voice saved')
    assert.deepEqual(await stack.savedSettings(), expected, 'the file holds the settings object')
    assert.deepEqual(JSON.parse(await form.stored()), expected, 'local storage gets the same copy')
    // Typing is saved once it pauses, not at every key.
    const saves = calls.filter((call) => call.name === 'App.SaveSettings')
    assert.ok(saves.length < chat.length, `${saves.length} saves`)

    const before = new URL(stack.pageUrl)
    await stack.restartBackend()
    assert.notEqual(new URL(stack.pageUrl).port, before.port, 'the program is served from another port')

    // A new context, as a new origin gives: local storage is empty there.
    const again = await openPage(t)
    assert.equal(await again.form.stored(), null)
    await until('the saved room id on the form', async () => (await again.form.roomIdInput.inputValue()) === '2468')
    assert.deepEqual(await again.form.shown(), { ...expected, voice: '云扬' })
    assert.deepEqual(await again.form.buttons(), { connect: true, disconnect: false })
    // What the page loaded goes along with the next Connect.
    await connectTo(again, '2468')
    assert.deepEqual(connectConfig(again.calls.findLast((call) => call.name === 'App.Connect')), expected)
    assert.deepEqual(JSON.parse(await until('the stored settings', () => again.form.stored())), expected)
    await disconnect(again)
  })

  test('a first start with settings in local storage and no settings file seeds the file, keeping keys the form does not show', {
    timeout: CASE_TIMEOUT,
  }, async (t) => {
    const context = await browser.newContext({ viewport: { width: 800, height: 600 } })
    t.after(() => context.close())
    const earlier = {
      roomId: '97531',
      voice: 'zh-CN-YunyangNeural',
      chatMsg: '{{.Msg}}',
      pushUrl: 'wss://push.example.invalid/ws',
      autoReconnect: true,
    }
    // Local storage as an earlier version of the page left it, before the page's own script runs.
    await context.addInitScript((config) => {
      if (window.localStorage.getItem('config') === null) window.localStorage.setItem('config', config)
    }, JSON.stringify(earlier))
    const { page, form, calls } = await openPage(t, context)

    await waitForSaved(page, earlier, 'the local storage settings seeded into the file')
    await until('the seeded room id on the form', async () => (await form.roomIdInput.inputValue()) === '97531')
    assert.deepEqual(await form.shown(), { ...DEFAULTS, roomId: '97531', voice: '云扬', chatMsg: '{{.Msg}}' })
    const seeds = calls.filter((call) => call.name === 'App.SaveSettings')
    assert.equal(seeds.length, 1, 'seeded once')
    assert.deepEqual(JSON.parse(JSON.parse(seeds[0].body)[0]), earlier, 'the entry is saved as it was')

    // A change saves the whole form, the keys it does not show included.
    await form.textarea('礼物回复').fill('谢谢{{.GiftName}}')
    const changed = { ...DEFAULTS, ...earlier, giftMsg: '谢谢{{.GiftName}}' }
    await waitForSaved(page, changed, 'the change saved with the other keys')
    assert.deepEqual(JSON.parse(await form.stored()), changed)
  })
})
