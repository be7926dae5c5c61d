import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { effectScope, nextTick, reactive } from 'vue'
import { deferred, fake } from './fake_bridge.js'
import { FakeAudio, settle } from './media_fakes.js'
import { FEED_ROWS, outcomeText, useFeed, viewerOf } from '../src/composables/useFeed.js'
import { BUILT_IN_VOICES, LOCAL_VOICE, useVoices, voiceLabel, voiceList } from '../src/composables/useVoices.js'
import { CHECK_DELAY_MS, useTemplateCheck } from '../src/composables/useTemplateCheck.js'
import { portNote, useOverlay } from '../src/composables/useOverlay.js'
import { pendingOf, usePlayer } from '../src/composables/usePlayer.js'

vi.mock('../src/bridge.js', async () => (await import('./fake_bridge.js')).bridgeModule)

function inScope(make) {
  const scope = effectScope()
  return { scope, made: scope.run(make) }
}

beforeEach(() => {
  fake.reset()
  vi.spyOn(console, 'log').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})
afterEach(() => {
  vi.useRealTimers()
  vi.restoreAllMocks()
})

describe('feed', () => {
  const row = (id, extra = {}) => ({ id, kind: 'chat', nickname: `n${id}`, text: 't', outcome: 'queued', ...extra })

  test('rows come in order, a later word on a row changes its outcome, malformed ones are left out', () => {
    const { made: feed } = inScope(() => useFeed())
    fake.emit('feed', row(1))
    fake.emit('feed', row(2))
    fake.emit('feed', { id: 1, outcome: 'spoken' })
    fake.emit('feed', { id: 99, outcome: 'spoken' })
    fake.emit('feed', { id: 'x', kind: 'chat' })
    fake.emit('feed', null)
    expect(feed.rows.value.map((entry) => [entry.id, entry.outcome])).toEqual([[1, 'spoken'], [2, 'queued']])
  })

  test(`only the last ${FEED_ROWS} rows are kept`, () => {
    const { made: feed } = inScope(() => useFeed())
    for (let id = 1; id <= FEED_ROWS + 5; id++) fake.emit('feed', row(id))
    expect(feed.rows.value).toHaveLength(FEED_ROWS)
    expect(feed.rows.value[0].id).toBe(6)
    expect(feed.rows.value.at(-1).id).toBe(FEED_ROWS + 5)
  })

  test.each([
    [{ outcome: 'spoken' }, '已播'],
    [{ outcome: 'too-old' }, '过时未播'],
    [{ outcome: 'filtered', reason: 'blocked-user' }, '已过滤：已屏蔽用户'],
    [{ outcome: 'filtered', reason: 'combo-too-small' }, '已过滤：连击数不足'],
    [{ outcome: 'filtered', reason: 'new-reason' }, '已过滤：new-reason'],
    [{ outcome: 'new-outcome' }, 'new-outcome'],
  ])('outcome %j reads "%s"', (given, text) => {
    expect(outcomeText(given)).toBe(text)
  })

  test.each([
    [{ userId: '123', nickname: 'A' }, '123'],
    [{ userId: '0', nickname: 'A' }, 'A'],
    [{ nickname: 'A' }, 'A'],
  ])('"屏蔽" on %j blocks %s', (given, who) => {
    expect(viewerOf(given)).toBe(who)
  })

  test('a list scrolled to the bottom follows new rows; one read further up keeps its place', async () => {
    const box = { value: { scrollHeight: 500, clientHeight: 100, scrollTop: 400 } }
    const { made: feed } = inScope(() => useFeed({ box }))
    feed.take(row(1))
    box.value.scrollHeight = 520
    await nextTick()
    expect(box.value.scrollTop).toBe(520)

    box.value.scrollTop = 100
    feed.take(row(2))
    box.value.scrollHeight = 540
    await nextTick()
    expect(box.value.scrollTop).toBe(100)
  })

  test('the subscription ends with the scope', () => {
    const { scope, made: feed } = inScope(() => useFeed())
    scope.stop()
    fake.emit('feed', row(1))
    expect(feed.rows.value).toEqual([])
    expect(fake.listening()).toBe(0)
  })
})

describe('voices', () => {
  const service = [
    { ShortName: 'zh-CN-XiaoxiaoNeural', DisplayName: 'Xiaoxiao', Gender: 'Female', Locale: 'zh-CN' },
    { ShortName: 'zh-TW-HsiaoChenNeural', DisplayName: 'HsiaoChen', Gender: 'Female', Locale: 'zh-TW' },
    { ShortName: 'en-US-JennyNeural', DisplayName: 'Jenny', Gender: 'Female', Locale: 'en-US' },
    { ShortName: 'de-DE-KatjaNeural', DisplayName: 'Katja', Gender: 'Female', Locale: 'de-DE' },
    { DisplayName: 'no name' },
    null,
  ]
  const builtIn = BUILT_IN_VOICES.map((voice) => voice.ShortName)

  test.each([
    ['Chinese only', false, 'zh-CN-XiaoxiaoNeural', [...builtIn, 'zh-TW-HsiaoChenNeural']],
    ['all', true, 'zh-CN-XiaoxiaoNeural', [...builtIn, 'zh-TW-HsiaoChenNeural', 'en-US-JennyNeural', 'de-DE-KatjaNeural']],
    ['Chinese only, with the chosen one', false, 'de-DE-KatjaNeural', [...builtIn, 'zh-TW-HsiaoChenNeural', 'de-DE-KatjaNeural']],
  ])('%s: built-in first, no voice twice', (_name, showAll, chosen, names) => {
    expect(voiceList(service, showAll, chosen).map((voice) => voice.ShortName)).toEqual(names)
  })

  // The local voice as the backend lists it, ahead of the service's.
  const local = { ShortName: 'local', LocalName: '本地语音', Locale: 'zh-CN' }

  test.each([
    ['the local voice after the built-in ones', [local, ...service], false, 'zh-CN-XiaoxiaoNeural',
      [...builtIn, 'local', 'zh-TW-HsiaoChenNeural']],
    ['the local voice without a locale still counts as Chinese', [{ ShortName: 'local', LocalName: '本地语音' }], false,
      'zh-CN-XiaoxiaoNeural', [...builtIn, 'local']],
    ['the local voice chosen but not offered keeps its place', service, false, 'local',
      [...builtIn, 'zh-TW-HsiaoChenNeural', 'local']],
    ['no local voice offered nor chosen: none', service, true, 'zh-CN-XiaoxiaoNeural',
      [...builtIn, 'zh-TW-HsiaoChenNeural', 'en-US-JennyNeural', 'de-DE-KatjaNeural']],
  ])('%s', (_name, given, showAll, chosen, names) => {
    expect(voiceList(given, showAll, chosen).map((voice) => voice.ShortName)).toEqual(names)
  })

  test('the local voice is named as such, offered or not', () => {
    expect(voiceList([local], false, 'local').map(voiceLabel)).toEqual(['晓晓', '云扬', '本地语音'])
    expect(voiceList([], false, 'local').map(voiceLabel)).toEqual(['晓晓', '云扬', '本地语音'])
    expect(voiceLabel(LOCAL_VOICE)).toBe('本地语音')
  })

  test.each([
    [BUILT_IN_VOICES[1], '云扬'],
    [service[1], 'HsiaoChen · 女 · zh-TW'],
    [{ ShortName: 'x-Y', Gender: 'Neutral', Locale: 'x' }, 'x-Y · Neutral · x'],
  ])('%j is shown as "%s"', (voice, label) => {
    expect(voiceLabel(voice)).toBe(label)
  })

  test('the service\'s list comes in through App.Voices; without it the built-in voices remain', async () => {
    const form = reactive({ voice: 'zh-CN-XiaoxiaoNeural' })
    fake.answer('App.Voices', () => Promise.reject('no network'))
    const { made: failing } = inScope(() => useVoices(() => form.voice))
    await failing.load()
    expect(failing.voices.value.map((voice) => voice.ShortName)).toEqual(builtIn)

    fake.answer('App.Voices', service)
    const { made: voices } = inScope(() => useVoices(() => form.voice))
    await voices.load()
    expect(voices.voices.value).toHaveLength(3)
    voices.showAll.value = true
    expect(voices.voices.value).toHaveLength(5)
  })
})

describe('template check', () => {
  const problem = { ok: false, line: 2, column: 5, error: 'unclosed action' }

  test('a template is checked once the typing pauses, and its problem shown until it is fixed', async () => {
    vi.useFakeTimers()
    const form = reactive({ chatMsg: '', voice: 'v' })
    fake.answer('App.CheckTemplate', (text) => (text.includes('{{') && !text.includes('}}') ? problem : { ok: true }))
    const { made: check } = inScope(() => useTemplateCheck(form))
    form.chatMsg = '{{.N'
    await nextTick()
    vi.advanceTimersByTime(CHECK_DELAY_MS - 1)
    form.chatMsg = '{{.Ni'
    await nextTick()
    vi.advanceTimersByTime(CHECK_DELAY_MS)
    await vi.waitFor(() => expect(check.errors.chatMsg).toBe('第2行第5列：unclosed action'))
    expect(fake.callsOf('App.CheckTemplate')).toEqual([['{{.Ni']])
    expect(check.errors.likeMsg).toBe('')

    form.chatMsg = '{{.Nick}}'
    await nextTick()
    vi.advanceTimersByTime(CHECK_DELAY_MS)
    await vi.waitFor(() => expect(check.errors.chatMsg).toBe(''))
  })

  test('an answer for a text that has changed since is dropped', async () => {
    const form = reactive({ chatMsg: '' })
    const answer = deferred()
    fake.answer('App.CheckTemplate', () => answer.promise)
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    const { made: check } = inScope(() => useTemplateCheck(form))
    form.chatMsg = '{{'
    await nextTick()
    vi.advanceTimersByTime(CHECK_DELAY_MS)
    expect(fake.callsOf('App.CheckTemplate')).toEqual([['{{']])
    form.chatMsg = '{{.Msg}}'
    answer.resolve(problem)
    await settle()
    expect(check.errors.chatMsg).toBe('')
  })

  test('"试听" sends the template with the voice; a problem it finds goes under the field', async () => {
    const form = reactive({ giftMsg: '{{.GiftName', voice: 'zh-CN-YunyangNeural' })
    fake.answer('App.Preview', { ok: false, error: 'bad' })
    const { made: check } = inScope(() => useTemplateCheck(form))
    await check.preview('giftMsg')
    expect(fake.callsOf('App.Preview')).toEqual([['{{.GiftName', 'zh-CN-YunyangNeural']])
    expect(check.errors.giftMsg).toBe('第1行第1列：bad')
  })

  test('"本地语音试听" sends the template with the local voice, whatever the form\'s voice', async () => {
    const form = reactive({ chatMsg: '{{.NickName}}说:{{.Msg}}', voice: 'zh-CN-YunyangNeural' })
    fake.answer('App.Preview', { ok: true, text: '小明说:你好' })
    const { made: check } = inScope(() => useTemplateCheck(form))
    await check.preview('chatMsg', 'local')
    expect(fake.callsOf('App.Preview')).toEqual([['{{.NickName}}说:{{.Msg}}', 'local']])
    expect(check.errors.chatMsg).toBe('')
  })

  test('a check to come is dropped with the scope', async () => {
    vi.useFakeTimers()
    const form = reactive({ chatMsg: '' })
    fake.answer('App.CheckTemplate', { ok: true })
    const { scope } = inScope(() => useTemplateCheck(form))
    form.chatMsg = 'x'
    await nextTick()
    scope.stop()
    vi.advanceTimersByTime(CHECK_DELAY_MS * 2)
    expect(fake.callsOf('App.CheckTemplate')).toEqual([])
  })
})

describe('overlay address', () => {
  const address = (extra = {}) => ({ url: 'http://127.0.0.1:52817/overlay?key=k', port: 52817, preferredPort: 52817, onPreferredPort: true, ...extra })

  test.each([
    ['on the fixed port', address(), ''],
    ['without a fixed port', address({ preferredPort: 0, onPreferredPort: false, port: 4000 }), ''],
    ['with the fixed port taken', address({ port: 4000, onPreferredPort: false }), '固定端口 52817 被占用，本次使用端口 4000；OBS 中的地址需重新复制'],
  ])('%s', (_name, given, note) => {
    expect(portNote(given)).toBe(note)
  })

  test.each([
    ['a clipboard that takes it', () => ({ writeText: async () => {} }), '已复制 OBS 地址'],
    ['a clipboard that refuses', () => ({ writeText: async () => Promise.reject(new Error('denied')) }), '请手动复制上面的地址'],
    ['no clipboard at all', () => undefined, '请手动复制上面的地址'],
  ])('"复制" with %s', async (_name, clipboard, note) => {
    fake.overlay = () => address()
    const { made: overlay } = inScope(() => useOverlay({ clipboard }))
    await overlay.copy()
    expect(overlay.overlay.value.url).toBe(address().url)
    expect(overlay.note.value).toBe(note)
  })

  test('"换新地址" asks for a new address and says the old one is gone', async () => {
    fake.overlay = (renew) => address({ url: renew ? 'new' : 'old' })
    const { made: overlay } = inScope(() => useOverlay())
    await overlay.load()
    await overlay.renew()
    expect(fake.calls.map((made) => made.name)).toEqual(['overlay', 'overlay/renew'])
    expect(overlay.overlay.value.url).toBe('new')
    expect(overlay.note.value).toBe('已生成新地址，旧地址已失效')
  })
})

describe('player on the page', () => {
  test.each([
    [{ pending: 3 }, 3],
    [{ pending: 0 }, 0],
    [{ pending: -1 }, 0],
    [{ pending: 'many' }, 0],
    [null, 0],
  ])('"queue" %j shows %s waiting', (state, count) => {
    expect(pendingOf(state)).toBe(count)
  })

  test('announced clips play at the steered volume; what plays is shown; the scope\'s end stops it all', async () => {
    const audios = []
    const steering = reactive({ playbackVolume: 50 })
    fake.answer('App.PlaybackStarted', null)
    fake.answer('App.PlaybackEnded', null)
    const { scope, made: player } = inScope(() =>
      usePlayer({
        volume: () => steering.playbackVolume,
        makeAudio: (url) => {
          const audio = new FakeAudio(url)
          audios.push(audio)
          return audio
        },
      }),
    )
    fake.emit('utterance', { id: 1, kind: 'chat', text: 'hello', url: '/audio/1' })
    fake.emit('queue', { pending: 2, playingId: 1 })
    expect(audios[0].volume).toBe(0.5)
    steering.playbackVolume = 20
    await nextTick()
    expect(audios[0].volume).toBe(0.2)
    audios[0].fire('playing')
    expect(player.playingText.value).toBe('hello')
    expect(player.pending.value).toBe(2)
    await settle()
    expect(fake.callsOf('App.PlaybackStarted')).toEqual([[1]])

    scope.stop()
    expect(audios[0].paused).toBe(true)
    expect(fake.listening()).toBe(0)
    fake.emit('utterance', { id: 2, kind: 'chat', text: 'again', url: '/audio/2' })
    expect(audios).toHaveLength(1)
  })
})
