// Steering a live room from the control page in Chromium, against the real backend
// (ovantra-headless) and the fakes: the status line, the live feed with its replies and reasons,
// muting a viewer from the feed, the template check as you type, the preview, the layout at
// two window sizes, the live view that leads while a room is held, at the window's smallest
// sizes (screenshots are left in the build folder), and the local voice that stands in when the
// speech service fails.
//
//   OVANTRA_BUILD_DIR=<build folder> node --test browser/steer.test.mjs

import { after, before, beforeEach, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdir } from 'node:fs/promises'
import { join } from 'node:path'
import { Stack, buildDir, usingMock } from '../lib/stack.mjs'
import { collectConsole, launchBrowser, recordPlayback } from '../lib/browser.mjs'
import { EventLog } from '../lib/events.mjs'
import { ControlPage } from '../lib/form.mjs'
import { LONG, until } from '../lib/wait.mjs'

const CASE_TIMEOUT = 180000

let stack
let browser

function artifactsDir() {
  return process.env.OVANTRA_E2E_ARTIFACTS ?? join(buildDir(), 'tests', 'e2e', 'browser')
}

async function openPage(t, viewport = { width: 800, height: 600 }) {
  const context = await browser.newContext({ viewport })
  context.setDefaultTimeout(LONG)
  await context.addInitScript(recordPlayback)
  const page = await context.newPage()
  const consoleLines = collectConsole(page)
  const saves = []
  page.on('request', (request) => {
    if (new URL(request.url()).pathname === '/bridge/call/App.SaveSettings') saves.push(request.postData())
  })
  t.after(async () => {
    if (t.passed === false || process.env.OVANTRA_E2E_VERBOSE) {
      console.log(consoleLines.map((line) => `[page ${line.type}] ${line.text}`).join('\n'))
      console.log(stack.transcripts())
    }
    await context.close()
  })
  const form = new ControlPage(page)
  await form.open(stack.pageUrl)
  return { page, form, consoleLines, saves }
}

const statusLine = (page) => page.getByRole('status', { name: '房间状态' })
const feedRows = (page) => page.locator('.feed-row')

// The feed rows as a person reads them: "<kind> <nickname> <text> | <outcome> <reply>".
async function feedTexts(page) {
  return page.locator('.feed-row').evaluateAll((rows) =>
    rows.map((row) => {
      const part = (selector) => row.querySelector(selector)?.textContent.trim() ?? ''
      return `${part('.feed-kind')} ${part('.feed-nickname')} ${part('.feed-text')} | ${part('.feed-outcome')} ${part('.feed-reply-text')}`.trim()
    }))
}

// Whether a person sees the whole of `locator` without scrolling: on screen, inside the viewport.
async function assertInViewport(page, locator, what) {
  const { width, height } = page.viewportSize()
  assert.ok(await locator.isVisible(), `${what} is shown`)
  const box = await locator.boundingBox()
  assert.ok(box && box.x >= 0 && box.y >= 0 && box.x + box.width <= width + 0.5 && box.y + box.height <= height + 0.5,
    `${what} inside the ${width}×${height} viewport: ${JSON.stringify(box)}`)
}

// How far the page itself scrolls, sideways and down (0: not at all).
async function pageOverflow(page) {
  return page.evaluate(() => ({
    sideways: document.documentElement.scrollWidth - window.innerWidth,
    down: document.documentElement.scrollHeight - window.innerHeight,
  }))
}

// The feed's rows that its list shows whole, by their place among all rows, with their boxes.
async function shownFeedRows(page) {
  return page.getByRole('log').evaluate((list) => {
    const frame = list.getBoundingClientRect()
    const rows = [...list.querySelectorAll('.feed-row')]
    return rows.flatMap((row, index) => {
      const box = row.getBoundingClientRect()
      const whole = box.top >= frame.top - 0.5 && box.bottom <= frame.bottom + 0.5
      return whole ? [{ index, of: rows.length, x: box.x, y: box.y, width: box.width, height: box.height }] : []
    })
  })
}

// Text on the page that is not Chinese: words of two or more Latin letters in what is shown,
// besides names that stay as they are (the program's, OBS, Hz, the room "id", espeak-ng which a
// machine without a local voice is told to install), template variables and addresses.
async function latinWordsShown(page) {
  return page.evaluate(() => {
    const words = []
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT)
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const holder = node.parentElement
      if (!holder || holder.closest('script, style') || holder.getClientRects().length === 0) continue
      if (getComputedStyle(holder).visibility === 'hidden') continue
      const text = node.textContent
        .replace(/\{\{.*?\}\}/g, '')
        .replace(/https?:\/\/\S+/g, '')
        .replace(/\b(Ovantra|OBS|Hz|id|espeak-ng)\b/g, '')
      for (const word of text.match(/[A-Za-z]{2,}/g) ?? []) words.push(`${word} (in "${node.textContent.trim()}")`)
    }
    return words
  })
}

async function waitForPlays(form, count, what) {
  return until(`${what}: ${count} clip(s) played to the end`, async () => {
    const plays = await form.plays()
    if (plays.some((play) => play.error)) throw new Error(`playback failed: ${JSON.stringify(plays)}`)
    return plays.filter((play) => play.endedAt !== null).length >= count ? plays : false
  })
}

// Tells the mock backend's speech service to fail, come back, or lose its local voice: the
// fields of "speech-state" to change. Answers the whole state.
async function mockSpeech(fields) {
  const response = await fetch(new URL('/_mock/speech' + new URL(stack.pageUrl).search, stack.pageUrl), {
    method: 'POST',
    body: JSON.stringify(fields),
  })
  if (!response.ok) throw new Error(`mock speech state not changed: ${response.status}`)
  return response.json()
}

const ONLINE_WITH_LOCAL_VOICE = { online: true, reason: '', localVoice: { available: true, reason: '' } }

async function connectTo({ form, page }, roomId) {
  await form.roomIdInput.fill(roomId)
  const answer = page.waitForResponse((response) => response.url().includes('/bridge/call/App.Connect'))
  await form.connectButton.click()
  assert.equal(await (await answer).json(), true, `the backend connects to room ${roomId}\n${stack.transcripts()}`)
}

async function disconnect({ form, page }) {
  const answer = page.waitForResponse((response) => response.url().includes('/bridge/call/App.Disconnect'))
  await form.disconnectButton.click()
  assert.equal((await answer).status(), 200)
  await until('the status line says "已断开"', async () => (await statusLine(page).innerText()) === '已断开')
}

describe('steering the room from the page', { timeout: 15 * 60000 }, () => {
  before(async () => {
    stack = await Stack.start()
    browser = await launchBrowser()
  })

  beforeEach(async () => {
    await stack.clearSettings()
  })

  after(async () => {
    if (browser) await browser.close()
    if (stack) await stack.stop()
  })

  test('the status line and the feed follow the room; muting a viewer from the feed silences them', { timeout: CASE_TIMEOUT }, async (t) => {
    if (usingMock()) {
      t.skip('needs the fake live room')
      return
    }
    const env = await openPage(t)
    const { page, form } = env
    assert.equal(await statusLine(page).innerText(), '未连接')

    await connectTo(env, '321')
    await until('the status line says "已连接"', async () => (await statusLine(page).innerText()) === '已连接')
    await waitForPlays(form, 1, 'connect notice')

    assert.equal(await stack.push({ method: 'WebcastChatMessage', nickName: 'Alice', content: 'hello' }), 1)
    await until('Alice\'s comment in the feed, spoken', async () =>
      (await feedTexts(page)).includes('弹幕 Alice hello | 已播 Alice说:hello'))
    await waitForPlays(form, 2, 'Alice\'s reply')

    // Muting from her row: the blocklist is saved (a second later) and applies at once.
    const saved = env.saves.length
    await feedRows(page).filter({ hasText: 'Alice' }).getByRole('button', { name: '屏蔽Alice' }).click()
    await until('the blocklist saved', () =>
      env.saves.slice(saved).some((body) => JSON.parse(JSON.parse(body)[0]).blockedUsers?.length === 1))
    assert.equal(await stack.push({ method: 'WebcastChatMessage', nickName: 'Alice', content: 'again' }), 1)
    assert.equal(await stack.push({ method: 'WebcastChatMessage', nickName: 'Bob', content: 'hi' }), 1)
    await until('Bob spoken, Alice filtered', async () => {
      const rows = await feedTexts(page)
      return rows.includes('弹幕 Alice again | 已过滤：已屏蔽用户') && rows.includes('弹幕 Bob hi | 已播 Bob说:hi')
    })
    const plays = await waitForPlays(form, 3, 'Bob\'s reply')
    assert.equal(plays.length, 3, 'nothing was played for the muted viewer')
    assert.deepEqual((await page.getByLabel('屏蔽用户').inputValue()).split('\n').length, 1)

    await disconnect(env)
  })

  test('a refused handshake shows the service\'s reason and "连接房间" can be used again', { timeout: CASE_TIMEOUT }, async (t) => {
    if (usingMock()) {
      t.skip('needs the fake live room')
      return
    }
    // A room of today's wire whose signature the fake does not accept: it refuses the way the
    // service does (DEVICE_BLOCKED).
    const refusing = await Stack.start({
      liveArgs: ['--wire', 'current'],
      backendArgs: ['--wire', 'current', '--signer', 'fixed:not-the-signature'],
    })
    t.after(() => refusing.stop())
    const context = await browser.newContext({ viewport: { width: 800, height: 600 } })
    t.after(() => context.close())
    context.setDefaultTimeout(LONG)
    const page = await context.newPage()
    const form = new ControlPage(page)
    await form.open(refusing.pageUrl)
    await form.roomIdInput.fill('654')
    const answer = page.waitForResponse((response) => response.url().includes('/bridge/call/App.Connect'))
    await form.connectButton.click()
    assert.equal(await (await answer).json(), false)
    await until('the status line names the refusal', async () =>
      (await statusLine(page).innerText()) === '连接失败：直播服务拒绝连接: DEVICE_BLOCKED (415)')
    assert.deepEqual(await form.buttons(), { connect: true, disconnect: false })
  })

  test('a template problem is shown under its field as it is typed, and "试听" speaks the template', { timeout: CASE_TIMEOUT }, async (t) => {
    const env = await openPage(t)
    const { page, form } = env
    await form.textarea('用户发言').fill('感谢{{.NickName')
    await until('the problem under the field', async () =>
      /^第1行第\d+列：.*unclosed action/.test((await form.errorOf('用户发言').innerText().catch(() => '')) ?? ''))
    await form.textarea('用户发言').fill('{{.NickName}}说:{{.Msg}}')
    await until('the problem gone', async () => (await form.errorOf('用户发言').count()) === 0)

    const events = await EventLog.open(stack.pageUrl)
    t.after(() => events.close())
    await form.item('用户发言').getByRole('button', { name: '试听用户发言', exact: true }).click()
    if (usingMock()) return
    const plays = await waitForPlays(form, 1, 'the preview')
    assert.equal(plays.length, 1)
    const spoken = events.named('utterance').find((utterance) => utterance.url === plays[0].src)
    assert.equal(spoken?.text, '小明说:你好', 'the template with the sample values was what played')
  })

  test('the OBS overlay plays the same utterances in order, and its key opens nothing else', { timeout: CASE_TIMEOUT }, async (t) => {
    if (usingMock()) {
      t.skip('needs the real page server')
      return
    }
    const env = await openPage(t)
    const { page, form } = env
    const address = await until('the overlay address on the page', async () => {
      const text = await page.locator('.overlay-url').innerText()
      return text.startsWith('http://') ? text : false
    })
    const url = new URL(address)
    assert.equal(url.pathname, '/overlay')
    const key = url.searchParams.get('key')
    assert.match(key, /^[0-9a-f]{32}$/)
    assert.ok(!address.includes(new URL(stack.pageUrl).searchParams.get('token')), 'the control token stays in the window')

    // The overlay, as OBS would open it: a page of its own in a context of its own.
    const obs = await browser.newContext({ viewport: { width: 640, height: 360 } })
    t.after(() => obs.close())
    const overlayPage = await obs.newPage()
    await overlayPage.goto(address + '&caption=1')

    // What the key can do besides: nothing that the control token can.
    const refused = await overlayPage.evaluate(async (given) => {
      const call = await fetch('/bridge/call/App.State', {
        method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Ovantra-Token': given }, body: '[]',
      })
      const overlayInfo = await fetch('/bridge/overlay', { headers: { 'X-Ovantra-Token': given } })
      const wrong = await fetch('/overlay?key=' + '0'.repeat(32))
      return [call.status, overlayInfo.status, wrong.status]
    }, key)
    assert.deepEqual(refused, [401, 401, 401])

    await connectTo(env, '987')
    assert.equal(await stack.push({ method: 'WebcastChatMessage', nickName: 'Carol', content: 'one' }), 1)
    assert.equal(await stack.push({ method: 'WebcastChatMessage', nickName: 'Dave', content: 'two' }), 1)
    await waitForPlays(form, 3, 'notice and two replies on the control page')
    const played = await until('the overlay played the notice and both replies', async () => {
      const list = await overlayPage.evaluate(() => window.__overlayPlayed)
      return list.length >= 3 ? list : false
    })
    const onPage = (await form.plays()).map((play) => Number(play.src.split('/').pop()))
    assert.deepEqual(played.map((clip) => clip.id), onPage.slice(0, played.length), 'the same clips, in the same order')
    assert.deepEqual(played.slice(1, 3).map((clip) => clip.text), ['Carol说:one', 'Dave说:two'])
    await until('the caption shows the last reply', async () =>
      (await overlayPage.locator('#caption').innerText()) === 'Dave说:two')

    // A new key: the old address stops working at once. During the show the OBS address sits
    // with the settings, one click away.
    await page.getByRole('tab', { name: '设置' }).click()
    await page.getByRole('button', { name: '换新地址' }).click()
    await until('a new address on the page', async () => (await page.locator('.overlay-url').innerText()) !== address)
    const oldStatus = await overlayPage.evaluate(async (old) => (await fetch(old)).status, address)
    assert.equal(oldStatus, 401)
    await disconnect(env)
  })

  test('the voice list comes from the speech service, Chinese first, all behind a switch; a changed rate is saved and a preview still plays', { timeout: CASE_TIMEOUT }, async (t) => {
    const env = await openPage(t)
    const { page, form } = env
    const chineseOnly = await until('the service\'s voices in the list', async () => {
      const names = await form.optionNames()
      return names.length > 2 ? names : false
    })
    assert.deepEqual(chineseOnly.slice(0, 2), ['晓晓', '云扬'])
    // The local voice comes next where the backend has one (the mock always does), then the
    // service's Chinese voices.
    const hasLocal = chineseOnly[2] === '本地语音'
    if (usingMock()) assert.ok(hasLocal, `the local voice after the built-in ones: ${chineseOnly}`)
    assert.ok(chineseOnly.slice(hasLocal ? 3 : 2).every((name) => / · zh-/.test(name)), `Chinese voices only: ${chineseOnly}`)
    assert.ok(chineseOnly.some((name) => name.startsWith('HsiaoChen · 女 · zh-TW')), `${chineseOnly}`)
    await page.getByText('显示全部音色').click()
    const all = await form.optionNames()
    assert.ok(all.some((name) => name.startsWith('Jenny · 女 · en-US')), `all voices: ${all}`)
    if (usingMock()) return

    // A rate of +20% goes to the service in the document's prosody.
    const saved = env.saves.length
    await page.getByRole('spinbutton', { name: '语速' }).fill('20')
    await page.getByRole('spinbutton', { name: '语速' }).press('Enter')
    await until('the rate saved', () =>
      env.saves.slice(saved).some((body) => JSON.parse(JSON.parse(body)[0]).voiceRate === 20))
    await form.item('用户发言').getByRole('button', { name: '试听用户发言', exact: true }).click()
    await waitForPlays(form, 1, 'the preview at +20%')
  })

  test('when the voice list cannot be had, the two built-in voices remain', { timeout: CASE_TIMEOUT }, async (t) => {
    if (usingMock()) {
      t.skip('needs the fake speech service')
      return
    }
    const failing = await Stack.start({ speechArgs: ['--voice-list', 'fail'] })
    t.after(() => failing.stop())
    const context = await browser.newContext({ viewport: { width: 800, height: 600 } })
    t.after(() => context.close())
    context.setDefaultTimeout(LONG)
    const page = await context.newPage()
    const answered = page.waitForResponse((response) => response.url().includes('/bridge/call/App.Voices'))
    const form = new ControlPage(page)
    await form.open(failing.pageUrl)
    assert.equal((await answered).status(), 200)
    await page.getByText('显示全部音色').click()
    assert.deepEqual(await form.optionNames(), ['晓晓', '云扬'])
  })

  test('while live the page leads with the live view, all of it in sight at 800×600 and 640×480; the settings are one click away', { timeout: 2 * CASE_TIMEOUT }, async (t) => {
    if (usingMock()) {
      t.skip('needs the fake live room')
      return
    }
    await mkdir(artifactsDir(), { recursive: true })
    const tabs = (page) => page.getByRole('tab')
    let room = 400
    for (const viewport of [{ width: 800, height: 600 }, { width: 640, height: 480 }]) {
      const size = `${viewport.width}x${viewport.height}`
      await stack.clearSettings()
      const env = await openPage(t, viewport)
      const { page, form } = env

      // Disconnected: the settings lead, the room id and "连接房间" in sight, no view to switch to.
      await assertInViewport(page, form.roomIdInput, `the room id field at ${size}`)
      await assertInViewport(page, form.connectButton, `"连接房间" at ${size}`)
      assert.equal(await tabs(page).count(), 0, 'no live view without a room')
      assert.ok((await pageOverflow(page)).sideways <= 0, `no sideways scrolling at ${size}, disconnected`)
      assert.deepEqual(await latinWordsShown(page), [], 'every text shown is Chinese, the footer included')
      assert.match(await page.locator('.el-footer').innerText(), /[\u4e00-\u9fff]/)
      await page.screenshot({ path: join(artifactsDir(), `disconnected-${size}.png`) })

      room += 1
      await connectTo(env, String(room))
      await until('the status line says "已连接"', async () => (await statusLine(page).innerText()) === '已连接')
      assert.deepEqual(await tabs(page).allInnerTexts(), ['直播', '设置'])
      assert.equal(await page.getByRole('tab', { name: '直播' }).getAttribute('aria-selected'), 'true')
      for (let i = 1; i <= 10; i++) {
        assert.equal(await stack.push({ method: 'WebcastChatMessage', nickName: `观众${i}`, content: `第${i}条弹幕` }), 1)
      }
      await until('10 rows in the feed', async () => (await feedRows(page).count()) === 10)
      await until('a reply playing', async () => (await page.locator('.now-bar .playing-text').innerText()) !== '无')

      // What a streamer needs during the show, all without scrolling.
      await assertInViewport(page, statusLine(page), `the status line at ${size}`)
      await assertInViewport(page, page.locator('.now-bar .now-playing'), `"正在播放" at ${size}`)
      assert.match(await page.locator('.now-bar .now-playing').innerText(), /^正在播放：\S/)
      await assertInViewport(page, form.skipButton, `"跳过" at ${size}`)
      await assertInViewport(page, form.clearButton, `"清空队列" at ${size}`)
      await assertInViewport(page, form.pending, `the waiting count at ${size}`)
      await assertInViewport(page, page.getByRole('slider'), `the volume at ${size}`)
      await assertInViewport(page, form.disconnectButton, `"断开" at ${size}`)
      // Short comments take a line each: the ten rows, from the first to the newest, all in sight.
      const shown = await shownFeedRows(page)
      assert.deepEqual(shown.map((row) => row.index), [0, 1, 2, 3, 4, 5, 6, 7, 8, 9],
        `every row shown whole at ${size}: ${JSON.stringify(shown)}`)
      for (const row of [shown[0], shown.at(-1)]) {
        assert.ok(row.y >= 0 && row.y + row.height <= viewport.height && row.x >= 0 && row.x + row.width <= viewport.width,
          `feed row ${row.index + 1} inside the viewport at ${size}: ${JSON.stringify(row)}`)
        await assertInViewport(page, feedRows(page).nth(row.index).getByRole('button', { name: /^屏蔽/ }),
          `"屏蔽" on feed row ${row.index + 1} at ${size}`)
      }
      const overflow = await pageOverflow(page)
      assert.deepEqual({ sideways: overflow.sideways <= 0, down: overflow.down <= 0 }, { sideways: true, down: true },
        `the live view neither scrolls sideways nor down at ${size}: ${JSON.stringify(overflow)}`)
      assert.deepEqual(await latinWordsShown(page), [], 'every text shown while live is Chinese')
      // The form's fields are out of the way, not gone.
      assert.equal(await form.roomIdInput.isVisible(), false)
      await page.screenshot({ path: join(artifactsDir(), `live-${size}.png`) })

      // One click to the settings, still editable during the show (the change is saved), and back.
      await page.getByRole('tab', { name: '设置' }).click()
      await assertInViewport(page, form.roomIdInput, `the room id field in the settings at ${size}`)
      assert.equal(await form.connectButton.isEnabled(), false, '"连接房间" waits for the room to end')
      const saved = env.saves.length
      await form.textarea('用户发言').fill('{{.NickName}}：{{.Msg}}')
      await until('the template saved during the show', () =>
        env.saves.slice(saved).some((body) => JSON.parse(JSON.parse(body)[0]).chatMsg === '{{.NickName}}：{{.Msg}}'))
      await page.screenshot({ path: join(artifactsDir(), `live-settings-${size}.png`) })
      await page.getByRole('tab', { name: '直播' }).click()
      await assertInViewport(page, form.skipButton, `"跳过" back in the live view at ${size}`)
      assert.equal(await feedRows(page).count(), 10, 'the feed kept its rows')

      // The room ends: the settings lead again.
      await disconnect(env)
      await assertInViewport(page, form.roomIdInput, `the room id field after the show at ${size}`)
      assert.equal(await tabs(page).count(), 0)
    }
  })

  test('a failing speech service is told beside the room\'s status, and its way back; the local voice can be heard and turned off', {
    timeout: CASE_TIMEOUT,
    skip: !usingMock() && 'only the mock backend can be told that its speech service fails',
  }, async (t) => {
    await mockSpeech(ONLINE_WITH_LOCAL_VOICE)
    t.after(() => mockSpeech(ONLINE_WITH_LOCAL_VOICE))
    const env = await openPage(t)
    const { page, form } = env
    const speechLine = page.getByRole('status', { name: '语音状态' })
    const speechText = async () => (await speechLine.count()) === 1 ? (await speechLine.innerText()).trim() : null
    const localPreview = form.item('用户发言').getByRole('button', { name: '本地语音试听用户发言', exact: true })
    // The backend told of its speech (App.State's speech field): the local voice's controls are there.
    await localPreview.waitFor()
    assert.equal(await localPreview.isEnabled(), true)
    assert.equal(await speechText(), null, 'an online voice that never failed is no news')

    await mockSpeech({ online: false, reason: 'HTTP 403' })
    await until('the speech line says the local voice speaks', async () =>
      (await speechText()) === '在线语音不可用，已改用本地语音（HTTP 403）')
    assert.match(await speechLine.getAttribute('class'), /\bstatus-warning\b/)
    assert.equal(await statusLine(page).innerText(), '未连接', 'the room\'s status keeps its own words')

    const preview = page.waitForRequest((request) => request.url().includes('/bridge/call/App.Preview'))
    await localPreview.click()
    assert.deepEqual(JSON.parse((await preview).postData()), ['{{.NickName}}说:{{.Msg}}', 'local'])

    await mockSpeech({ online: true, reason: '' })
    await until('"在线语音已恢复"', async () => (await speechText()) === '在线语音已恢复')
    assert.match(await speechLine.getAttribute('class'), /\bstatus-success\b/)
    await until('the speech line gone once the news is old', async () => (await speechText()) === null)

    // Without a local voice each "本地语音试听" is greyed out saying why; the form says it once.
    const reason = '本地语音未安装 (需要 espeak-ng)'
    await mockSpeech({ localVoice: { available: false, reason } })
    await until('"本地语音试听" greyed out', async () => !(await localPreview.isEnabled()))
    assert.equal(await localPreview.getAttribute('title'), reason)
    assert.equal(await page.getByText(reason, { exact: true }).count(), 1)

    // The switch is on by default; off, it is saved.
    const toggle = page.getByRole('switch', { name: '在线语音不可用时改用本地语音' })
    assert.equal(await toggle.getAttribute('aria-checked'), 'true')
    const saved = env.saves.length
    await page.getByText('在线语音不可用时改用本地语音', { exact: true }).click()
    await until('the switch off', async () => (await toggle.getAttribute('aria-checked')) === 'false')
    await until('localFallback saved', () =>
      env.saves.slice(saved).some((body) => JSON.parse(JSON.parse(body)[0]).localFallback === false))
  })

  test('the layout holds at 800×600 and at 1280×800', { timeout: CASE_TIMEOUT }, async (t) => {
    await mkdir(artifactsDir(), { recursive: true })
    for (const viewport of [{ width: 800, height: 600 }, { width: 1280, height: 800 }]) {
      const { page } = await openPage(t, viewport)
      const form = await page.locator('.settings').boundingBox()
      const feed = await page.locator('.feed-column').boundingBox()
      const wide = viewport.width >= 1000
      if (wide) assert.ok(feed.x >= form.x + form.width, `the feed beside the form: ${JSON.stringify({ form, feed })}`)
      else assert.ok(feed.y >= form.y + form.height, `the feed below the form: ${JSON.stringify({ form, feed })}`)
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth)
      assert.ok(overflow <= 0, `no sideways scrolling at ${viewport.width}: ${overflow}`)
      await page.screenshot({ path: join(artifactsDir(), `page-${viewport.width}x${viewport.height}.png`), fullPage: true })
    }
  })
})
