// A stand-in for the program's loopback server, for working on the page without the backend:
// serves frontend/dist, answers the bridge calls and speaks like the program's speech queue.
//
//   npm run build --prefix ../../frontend && node mock-backend.mjs [--port N] [--delay MS]
//       [--clip-ms MS] [--synth-ms MS]
//
// It prints the page address as its first line, like ovantra-headless, and runs until
// interrupted. Connect answers false for an empty room id and true otherwise, after --delay
// milliseconds; each successful connect or disconnect queues a notice. The room's state goes
// out as "room-state" [{state, reason, attempt, retryInSeconds, since}] like the program's:
// idle at start, connecting then live on a Connect, stopped on a Disconnect (the mock's rooms
// never drop, so never reconnecting or failed); App.State answers the latest one.
//
// Speech: every reply or notice becomes a clip after --synth-ms milliseconds, one at a time,
// notices first. A clip is a tone of --clip-ms milliseconds (WAV; the program sends WebM) at
// "/audio/<id>", announced with "utterance" [{id, kind, text, url}] and followed by
// "message-change" ["a.mp3"]. While a page listens, replies are held back once 2 clips are
// ahead of what the page reported as played (App.PlaybackStarted / App.PlaybackEnded); a clip
// counts as played on its own after its length and 2 s. "queue" [{pending, playingId}] goes
// out whenever either changes. App.SkipCurrent and App.ClearQueue do what the program does.
//
// Replies come from "/_mock/push" (with the token) while a room is connected: GET (the address
// bar) queues a chat reply "测试 N"; POST takes the fake live service's push body ({"method":
// "WebcastChatMessage", "nickName", "content"}) and renders the room's chat template. Both
// answer with the number of rooms that got the message (0 or 1). Each such message is also a
// row of the live feed, "feed" {id, kind, userId, nickname, text, reply, outcome: "queued"}.
// App.LoadSettings and App.SaveSettings keep the page's settings object in memory.
//
// The account: App.Account answers {signedIn, name, available, signingIn} and "account" (the same
// object) goes out on every change. It starts unavailable, as a run without a browser session to
// sign in to. POST "/_mock/account" (with the token) with {available, name} makes it available (or
// not) and signed out; then App.SignIn opens a pretend sign-in window (signingIn) that signs in
// as that name (by default "测试主播") --delay milliseconds later, and App.SignOut signs out.
//
// Speech: "speech-state" [{online, reason, localVoice: {available, reason}}] goes out on every
// change, and App.State answers it too, as its `speech` field. It starts online, with a local
// voice; POST "/_mock/speech" (with the token) with any of those fields (localVoice whole) changes
// it, as a failing or returning speech service would. While the local voice is available,
// App.Voices lists it first ({ShortName: "local", LocalName: "本地语音"}).
// Every bridge call is printed on standard output as "call <name> <JSON arguments>".

import { createServer } from 'node:http'
import { randomBytes } from 'node:crypto'
import { readFile } from 'node:fs/promises'
import { extname, join, normalize, dirname } from 'node:path'
import { fileURLToPath } from 'node:url'

const here = dirname(fileURLToPath(import.meta.url))
// OVANTRA_PAGE_DIR serves another build of the page (a trial build, say) instead.
const pageDir = process.env.OVANTRA_PAGE_DIR ?? join(here, '..', '..', 'frontend', 'dist')

const option = (name, fallback) => {
  const at = process.argv.indexOf(name)
  return at > 0 ? process.argv[at + 1] : fallback
}
const port = Number(option('--port', 0))
const delayMs = Number(option('--delay', 300))
const clipMs = Number(option('--clip-ms', 1000))
const synthMs = Number(option('--synth-ms', 150))
const token = randomBytes(16).toString('hex')

const AHEAD = 2
const GRACE_MS = 2000
const KEPT_CLIPS = 64

const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css' }
const streams = new Set()
let connected = false
let chatTemplate = '{{.NickName}}说:{{.Msg}}'
let roomStatus = { state: 'idle', reason: '', attempt: 0, retryInSeconds: 0, since: Date.now() }
let account = { signedIn: false, name: '', available: false, signingIn: false, error: '' }
let speech = { online: true, reason: '', localVoice: { available: true, reason: '' } }
// The name the next sign-in signs in as.
let accountName = '测试主播'
let signInTimer = null

// A tone as 16-bit mono WAV: plays in every browser. Each clip has a pitch of its own, so that
// a person listening can tell them apart.
function tone(ms, hz, rate = 16000) {
  const samples = Math.floor((ms / 1000) * rate)
  const buffer = Buffer.alloc(44 + samples * 2)
  buffer.write('RIFF', 0)
  buffer.writeUInt32LE(36 + samples * 2, 4)
  buffer.write('WAVEfmt ', 8)
  buffer.writeUInt32LE(16, 16)
  buffer.writeUInt16LE(1, 20)
  buffer.writeUInt16LE(1, 22)
  buffer.writeUInt32LE(rate, 24)
  buffer.writeUInt32LE(rate * 2, 28)
  buffer.writeUInt16LE(2, 32)
  buffer.writeUInt16LE(16, 34)
  buffer.write('data', 36)
  buffer.writeUInt32LE(samples * 2, 40)
  for (let i = 0; i < samples; i++) {
    buffer.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * hz * i) / rate)), 44 + i * 2)
  }
  return buffer
}

function emit(name, ...args) {
  const frame = `event: ${name}\ndata: ${JSON.stringify(args)}\n\n`
  for (const response of streams) response.write(frame)
}

function setRoomState(state) {
  roomStatus = { state, reason: '', attempt: 0, retryInSeconds: 0, since: Date.now() }
  emit('room-state', roomStatus)
}

function setSpeech(fields) {
  speech = {
    online: typeof fields.online === 'boolean' ? fields.online : speech.online,
    reason: typeof fields.reason === 'string' ? fields.reason : speech.reason,
    localVoice: fields.localVoice && typeof fields.localVoice === 'object'
      ? { available: fields.localVoice.available === true, reason: String(fields.localVoice.reason ?? '') }
      : speech.localVoice,
  }
  emit('speech-state', speech)
}

function setAccount(fields) {
  account = { ...account, ...fields }
  emit('account', account)
}

// A sign-in window still open (from before an account reset) never signs in.
function closeSignInWindow() {
  if (signInTimer !== null) clearTimeout(signInTimer)
  signInTimer = null
}

// ---- the speech queue ---------------------------------------------------------------------

const backlog = [] // { kind, text } waiting to be spoken
const clips = new Map() // id -> { kind, text, audio }, the newest KEPT_CLIPS
const unplayed = [] // { id, deliveredAt, startedAt }: clips the page has not played yet
let nextId = 1
let playingId = null
let lastPlayedAt = 0
let synthesizing = false
let published = null
let latest = null // the audio of a.mp3

function publish() {
  const state = { pending: backlog.length, playingId }
  if (published && published.pending === state.pending && published.playingId === state.playingId) return
  published = state
  emit('queue', state)
}

function playedBy(clip) {
  const start = clip.startedAt ?? Math.max(clip.deliveredAt, lastPlayedAt)
  return start + clipMs + GRACE_MS
}

function markPlayed(upTo) {
  while (unplayed.length > 0 && unplayed[0].id <= upTo) unplayed.shift()
  lastPlayedAt = Date.now()
  if (playingId !== null && playingId <= upTo) playingId = null
}

function repliesAllowed() {
  return streams.size === 0 || unplayed.length < AHEAD
}

function tick() {
  const now = Date.now()
  while (unplayed.length > 0 && now >= playedBy(unplayed[0])) {
    lastPlayedAt = playedBy(unplayed[0])
    if (playingId === unplayed[0].id) playingId = null
    unplayed.shift()
  }
  if (!synthesizing) {
    let at = backlog.findIndex((item) => item.kind === 'notice')
    if (at < 0 && backlog.length > 0 && repliesAllowed()) at = 0
    if (at >= 0) {
      const [item] = backlog.splice(at, 1)
      synthesizing = true
      setTimeout(() => deliver(item), synthMs)
    }
  }
  publish()
}

function deliver(item) {
  synthesizing = false
  const id = nextId++
  const audio = tone(clipMs, 330 + (id % 8) * 55)
  clips.set(id, { ...item, audio })
  if (clips.size > KEPT_CLIPS) clips.delete(clips.keys().next().value)
  latest = audio
  if (streams.size > 0) unplayed.push({ id, deliveredAt: Date.now(), startedAt: null })
  console.log('clip', id, item.kind, item.text)
  emit('utterance', { id, kind: item.kind, text: item.text, url: `/audio/${id}` })
  emit('message-change', 'a.mp3')
  tick()
}

function queue(kind, text) {
  if (text === '') return
  backlog.push({ kind, text })
  tick()
}

setInterval(tick, 50).unref()

// ---- bridge calls -------------------------------------------------------------------------

async function readBody(request) {
  const chunks = []
  for await (const chunk of request) chunks.push(chunk)
  return Buffer.concat(chunks).toString('utf8')
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

function clipId(value) {
  if (!Number.isInteger(value) || value < 1) throw new Error(`not a clip id: ${JSON.stringify(value)}`)
  return value
}

// The settings object the page saved (App.SaveSettings), as JSON text; null until the first
// save. Kept in memory only: a new mock starts without any, like a first start of the program.
// DELETE "/_mock/settings" (with the token) forgets them.
let settings = null

async function bridgeCall(name, args) {
  console.log('call', name, JSON.stringify(args))
  switch (name) {
    case 'App.Connect': {
      const config = JSON.parse(args[0])
      if (typeof config.roomId !== 'string' || config.roomId === '') return false
      setRoomState('connecting')
      await sleep(delayMs)
      connected = true
      setRoomState('live')
      if (typeof config.chatMsg === 'string') chatTemplate = config.chatMsg
      queue('notice', `已连接直播间 ${config.roomId}`)
      return true
    }
    case 'App.Disconnect':
      if (connected) {
        connected = false
        queue('notice', '已断开直播间')
      }
      if (roomStatus.state !== 'idle' && roomStatus.state !== 'stopped') setRoomState('stopped')
      return null
    case 'App.State':
      return { ...roomStatus, speech }
    case 'App.Account':
      return account
    case 'App.SignIn':
      if (!account.available) return { ok: false, error: '本次运行没有可登录的浏览器' }
      if (account.signedIn) return { ok: false, error: '已经登录' }
      if (account.signingIn) return { ok: false, error: '登录窗口已打开' }
      setAccount({ signingIn: true })
      signInTimer = setTimeout(() => {
        signInTimer = null
        setAccount({ signedIn: true, name: accountName, signingIn: false })
      }, delayMs)
      return { ok: true }
    case 'App.SignOut':
      if (!account.available) return { ok: false, error: '本次运行没有可登录的浏览器' }
      closeSignInWindow()
      setAccount({ signedIn: false, name: '', signingIn: false })
      return { ok: true }
    case 'App.PlaybackStarted': {
      const id = clipId(args[0])
      if (id >= nextId) return null
      if (id > 1) markPlayed(id - 1)
      for (const clip of unplayed) if (clip.id === id) clip.startedAt = Date.now()
      playingId = id
      tick()
      return null
    }
    case 'App.PlaybackEnded': {
      const id = clipId(args[0])
      if (id < nextId) markPlayed(id)
      tick()
      return null
    }
    case 'App.SkipCurrent': {
      const skipped = playingId ?? unplayed[0]?.id ?? null
      if (skipped !== null) markPlayed(skipped)
      tick()
      return null
    }
    case 'App.ClearQueue':
      for (let at = backlog.length - 1; at >= 0; at--) {
        if (backlog[at].kind !== 'notice') backlog.splice(at, 1)
      }
      tick()
      return null
    case 'App.LoadSettings':
      return settings === null ? null : JSON.parse(settings)
    case 'App.SaveSettings': {
      // Like the program: one text that holds a JSON object, kept whole; anything else is refused.
      if (typeof args[0] !== 'string') throw new Error('SaveSettings takes the settings as JSON text')
      let value
      try {
        value = JSON.parse(args[0])
      } catch {
        return false
      }
      if (value === null || typeof value !== 'object' || Array.isArray(value)) return false
      settings = JSON.stringify(value)
      return true
    }
    case 'App.CheckTemplate':
      // The page's check as you type; the mock finds only an unclosed action.
      if (typeof args[0] !== 'string') throw new Error('CheckTemplate takes the template as text')
      return args[0].lastIndexOf('{{') > args[0].lastIndexOf('}}')
        ? { ok: false, error: 'template: tmpl:1: unclosed action', line: 1, column: args[0].length + 1 }
        : { ok: true }
    case 'App.Voices':
      // The speech service's list as the program answers it: the local voice (while there is
      // one), the two built-in voices, then others.
      return [
        ...(speech.localVoice.available ? [{ ShortName: 'local', LocalName: '本地语音', Locale: 'zh-CN' }] : []),
        { ShortName: 'zh-CN-XiaoxiaoNeural', DisplayName: 'Xiaoxiao', LocalName: '晓晓', Gender: 'Female', Locale: 'zh-CN' },
        { ShortName: 'zh-CN-YunyangNeural', DisplayName: 'Yunyang', LocalName: '云扬', Gender: 'Male', Locale: 'zh-CN' },
        { ShortName: 'zh-TW-HsiaoChenNeural', DisplayName: 'HsiaoChen', Gender: 'Female', Locale: 'zh-TW' },
        { ShortName: 'en-US-JennyNeural', DisplayName: 'Jenny', Gender: 'Female', Locale: 'en-US' },
      ]
    case 'App.Preview':
      if (args[1] === 'local' && !speech.localVoice.available) throw new Error(speech.localVoice.reason || 'no local voice')
      return { ok: true, text: String(args[0]) }
    case 'App.Greet':
      return `Hello ${args[0]}, It's show time!`
    default:
      throw new Error(`no such operation: ${name}`)
  }
}

let pushes = 0
let feedRows = 0

// The reply to a pushed message: chat only, with the template's two variables.
function chatReply(message) {
  if (message.method !== 'WebcastChatMessage') throw new Error(`the mock speaks chat only, not ${message.method}`)
  return chatTemplate.replaceAll('{{.NickName}}', message.nickName ?? '').replaceAll('{{.Msg}}', message.content ?? '')
}

const server = createServer(async (request, response) => {
  const url = new URL(request.url, 'http://127.0.0.1')
  try {
    if (url.pathname.startsWith('/bridge/call/')) {
      if (request.method !== 'POST' || request.headers['x-ovantra-token'] !== token) {
        response.writeHead(403).end('forbidden')
        return
      }
      const name = url.pathname.slice('/bridge/call/'.length)
      const result = await bridgeCall(name, JSON.parse(await readBody(request)))
      response.writeHead(200, { 'Content-Type': 'application/json' })
      response.end(JSON.stringify(result ?? null))
      return
    }
    if (url.pathname === '/_mock/account') {
      if (url.searchParams.get('token') !== token || request.method !== 'POST') {
        response.writeHead(403).end('forbidden')
        return
      }
      const wanted = JSON.parse(await readBody(request))
      if (typeof wanted.name === 'string') accountName = wanted.name
      closeSignInWindow()
      setAccount({ signedIn: false, name: '', available: wanted.available === true, signingIn: false })
      response.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(account))
      return
    }
    if (url.pathname === '/_mock/speech') {
      if (url.searchParams.get('token') !== token || request.method !== 'POST') {
        response.writeHead(403).end('forbidden')
        return
      }
      setSpeech(JSON.parse(await readBody(request)))
      response.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(speech))
      return
    }
    if (url.pathname === '/_mock/settings') {
      if (url.searchParams.get('token') !== token || request.method !== 'DELETE') {
        response.writeHead(403).end('forbidden')
        return
      }
      settings = null
      response.writeHead(200).end()
      return
    }
    if (url.pathname === '/bridge/events' || url.pathname === '/_mock/push') {
      if (url.searchParams.get('token') !== token) {
        response.writeHead(403).end('forbidden')
        return
      }
      if (url.pathname === '/_mock/push') {
        // Like the fake live service: the answer is the number of rooms that got it.
        pushes += 1
        const message = request.method === 'POST'
          ? JSON.parse(await readBody(request))
          : { method: 'WebcastChatMessage', nickName: `观众${pushes}`, content: `测试 ${pushes}` }
        const text = request.method === 'POST' ? chatReply(message) : `测试 ${pushes}`
        if (connected) {
          queue('chat', text)
          feedRows += 1
          emit('feed', {
            id: feedRows, kind: 'chat', userId: String(1000 + pushes), nickname: message.nickName ?? '',
            text: message.content ?? '', reply: text, outcome: 'queued',
          })
        }
        response.writeHead(200).end(connected ? '1' : '0')
        return
      }
      response.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store' })
      response.write(': hello\n\n')
      streams.add(response)
      request.on('close', () => {
        streams.delete(response)
        // Nobody left to play: nothing is held back for a page any more.
        if (streams.size === 0) {
          unplayed.length = 0
          playingId = null
          tick()
        }
      })
      return
    }
    const clip = /^\/audio\/(\d+)$/.exec(url.pathname)
    if (clip || url.pathname === '/files/a.mp3') {
      const audio = clip ? clips.get(Number(clip[1]))?.audio : latest
      if (!audio) {
        response.writeHead(404, { 'Cache-Control': 'no-store' }).end()
        return
      }
      response.writeHead(200, { 'Content-Type': 'audio/wav', 'Cache-Control': 'no-store' })
      response.end(audio)
      return
    }
    const path = url.pathname === '/' ? '/index.html' : normalize(url.pathname)
    if (path.includes('..')) throw Object.assign(new Error('bad path'), { code: 'ENOENT' })
    const body = await readFile(join(pageDir, path))
    response.writeHead(200, { 'Content-Type': types[extname(path)] ?? 'application/octet-stream' })
    response.end(body)
  } catch (error) {
    if (error.code === 'ENOENT') {
      response.writeHead(404).end('404 page not found')
    } else {
      response.writeHead(500).end(String(error.message ?? error))
    }
  }
})

server.listen(port, '127.0.0.1', () => {
  console.log(`http://127.0.0.1:${server.address().port}/?token=${token}`)
})
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => {
    for (const response of streams) response.end()
    server.close(() => process.exit(0))
  })
}
