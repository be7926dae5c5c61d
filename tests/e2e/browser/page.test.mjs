// The control page in Chromium, talking to the real backend (ovantra-headless), which talks to
// the fake live service and the fake speech service on 127.0.0.1.
//
//   OVANTRA_BUILD_DIR=<build folder> node --test browser/
//
// One backend serves all cases; each case gets a new browser context, so local storage starts
// empty, and each case that connects disconnects again before it ends.

import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdir } from 'node:fs/promises'
import { join } from 'node:path'
import { Stack, buildDir, usingMock } from '../lib/stack.mjs'
import { collectConsole, launchBrowser, recordPlayback } from '../lib/browser.mjs'
import { ControlPage, DEFAULTS, LABELS, TEMPLATE_FIELDS } from '../lib/form.mjs'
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
  const calls = []
  page.on('request', (request) => {
    const url = new URL(request.url())
    if (url.pathname.startsWith('/bridge/call/')) {
      calls.push({ name: url.pathname.slice('/bridge/call/'.length), body: request.postData() })
    }
  })
  const audioResponses = []
  page.on('response', (response) => {
    if (new URL(response.url()).pathname === '/files/a.mp3') audioResponses.push(response.status())
  })
  t.after(async () => {
    if (t.passed === false || process.env.OVANTRA_E2E_VERBOSE) {
      console.log(consoleLines.map((line) => `[page ${line.type}] ${line.text}`).join('\n'))
    }
    await context.close()
  })
  const form = new ControlPage(page)
  await form.open(stack.pageUrl)
  return { context, page, form, consoleLines, calls, audioResponses }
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

async function waitForPlays(form, count, what) {
  return until(`${what}: ${count} audio element(s) playing "files/a.mp3"`, async () => {
    const plays = await form.plays()
    const started = plays.filter((play) => play.startedAt !== null)
    if (plays.some((play) => play.error)) throw new Error(`playback failed: ${JSON.stringify(plays)}`)
    return started.length >= count ? plays : false
  })
}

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
    assert.deepEqual(await form.optionNames(), ['晓晓', '云扬'])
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

    // The connect notice: announced, fetched from the file route and played.
    let plays = await waitForPlays(form, 1, 'connect notice')
    assert.equal(plays[0].src, 'files/a.mp3')
    assert.equal(new URL(plays[0].url).pathname, '/files/a.mp3')
    assert.ok(audioResponses.some((status) => status === 200 || status === 206), `audio answers: ${audioResponses}`)
    assert.ok(consoleTexts(consoleLines).includes('播放文件: files/a.mp3'))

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
    assert.equal(plays[1].src, 'files/a.mp3')

    // Disconnecting speaks the notice and returns the page to "连接房间".
    await disconnect(env)
    plays = await waitForPlays(form, 3, 'disconnect notice')
    assert.equal(plays.length, 3, 'one audio element per announcement')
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

    await page.reload()
    await form.connectButton.waitFor()
    await until('the stored values on the form', async () => (await form.roomIdInput.inputValue()) === '456')
    assert.deepEqual(await form.shown(), { ...expected, voice: '云扬' })
    assert.deepEqual(await form.buttons(), { connect: true, disconnect: false }, 'the flags start false again')

    // An entry with only some keys fills those and keeps the other defaults.
    await page.evaluate(() => window.localStorage.setItem('config', JSON.stringify({ roomId: '789' })))
    await page.reload()
    await form.connectButton.waitFor()
    await until('the partial entry on the form', async () => (await form.roomIdInput.inputValue()) === '789')
    assert.deepEqual(await form.shown(), { ...DEFAULTS, roomId: '789', voice: '晓晓' })

    // Keys the form does not know are kept and sent along.
    await page.evaluate(() => window.localStorage.setItem('config', JSON.stringify({ roomId: '', extra: 'x' })))
    await page.reload()
    await form.connectButton.waitFor()
    const answer = page.waitForResponse((response) => response.url().includes('/bridge/call/App.Connect'))
    await form.connectButton.click()
    assert.equal(await (await answer).json(), false)
    assert.deepEqual(connectConfig(calls.findLast((call) => call.name === 'App.Connect')), { ...DEFAULTS, extra: 'x' })

    // An entry that is not JSON is reported on the console; the form keeps its defaults.
    await page.evaluate(() => window.localStorage.setItem('config', '{not json'))
    const errorsBefore = env.consoleLines.filter((line) => line.type === 'error' || line.type === 'pageerror').length
    await page.reload()
    await form.connectButton.waitFor()
    await until('the parse error on the console', () =>
      env.consoleLines.filter((line) => line.type === 'error' || line.type === 'pageerror').length > errorsBefore)
    assert.deepEqual(await form.shown(), { ...DEFAULTS, voice: '晓晓' })
    assert.deepEqual(await form.buttons(), { connect: true, disconnect: false })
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

  test('two announcements in quick succession play on two audio elements at once', { timeout: CASE_TIMEOUT }, async (t) => {
    const env = await openPage(t)
    const { form, consoleLines } = env

    await connectTo(env, '321')
    await waitForPlays(form, 1, 'connect notice')
    assert.equal(await stack.push({ method: 'WebcastChatMessage', nickName: 'Bob', content: 'one' }), 1)
    assert.equal(await stack.push({ method: 'WebcastChatMessage', nickName: 'Carol', content: 'two' }), 1)
    const plays = await waitForPlays(form, 3, 'two replies')
    const [, first, second] = plays
    assert.equal(plays.length, 3)
    assert.equal(first.pausedEarly, false, 'the first reply is not stopped by the second')
    assert.equal(second.pausedEarly, false)
    assert.ok(second.requestedAt >= first.requestedAt)
    const overlap = first.endedAt === null || first.endedAt > second.startedAt
    t.diagnostic(`second reply started ${Math.round(second.startedAt - first.startedAt)} ms after the first, ` +
      (overlap ? 'while the first was still playing' : 'after the first had ended (slow synthesis)'))
    assert.equal(
      consoleTexts(consoleLines).filter((text) => text === '播放文件: files/a.mp3').length,
      3,
      'each delivery is logged once',
    )
    await disconnect(env)
  })
  test('a browser that refuses sound without a click asks for one, and the click plays the reply', { timeout: CASE_TIMEOUT }, async (t) => {
    const env = await openPage(t)
    await connectTo(env, '777')
    await waitForPlays(env.form, 1, 'connect notice')

    // A second page in a browser with the usual policy: nobody has clicked on it. Playwright's
    // own look-ups into a page count as a user's gesture, so until the refusal this page is only
    // loaded and listened to, never queried.
    const strict = await launchBrowser({ autoplayPolicy: 'document-user-activation-required' })
    t.after(() => strict.close())
    const context = await strict.newContext({ viewport: { width: 800, height: 600 } })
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

    await prompt.click()
    await until('the refused reply playing after the click', async () => {
      const plays = await quiet.form.plays()
      return plays.some((play) => play.startedAt !== null) ? plays : false
    })
    await prompt.waitFor({ state: 'detached' })
    await disconnect(env)
  })
})
