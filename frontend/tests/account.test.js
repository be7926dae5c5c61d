import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { createSSRApp, effectScope, h } from 'vue'
import { renderToString } from 'vue/server-renderer'
import ElementPlus, { ID_INJECTION_KEY } from 'element-plus'
import { deferred, fake } from './fake_bridge.js'
import { SIGNED_OUT_HINT, useAccount } from '../src/composables/useAccount.js'
import { FORM_DEFAULTS } from '../src/composables/useSettings.js'
import SettingsForm from '../src/components/SettingsForm.vue'

vi.mock('../src/bridge.js', async () => (await import('./fake_bridge.js')).bridgeModule)

const account = (fields = {}) => ({ signedIn: false, name: '', available: true, signingIn: false, ...fields })

function start() {
  const scope = effectScope()
  const made = scope.run(() => useAccount())
  return { scope, made }
}

// The form as the server renderer draws it, with the account's view when one is given (without,
// the form as it was before it had an account row).
async function renderForm(view) {
  const props = {
    form: { ...FORM_DEFAULTS },
    voices: [],
    templateErrors: { enterMsg: '', likeMsg: '', giftMsg: '', chatMsg: '' },
    ...(view ? { account: view } : {}),
  }
  const app = createSSRApp({ render: () => h(SettingsForm, props) })
  app.use(ElementPlus)
  // Element Plus numbers its ids per app: the same form draws the same ids.
  app.provide(ID_INJECTION_KEY, { prefix: 1, current: 0 })
  return renderToString(app)
}

const textOf = (html) => html.replace(/<!--[\s\S]*?-->/g, '').replace(/<[^>]+>/g, '').trim()

// The form items as a person reads them: the label, what is written beside it, the buttons (the
// name and whether it can be pressed), the status text if there is one, and whether the item is
// marked as failed.
function readForm(html) {
  return html.split('<div class="el-form-item ').slice(1).map((item) => ({
    label: textOf(/class="el-form-item__label"[^>]*>([\s\S]*?)<\/div>/.exec(item)?.[1] ?? ''),
    text: textOf('<div ' + item.slice(item.indexOf('class="el-form-item__content"'))),
    buttons: [...item.matchAll(/<button([^>]*)>([\s\S]*?)<\/button>/g)].map(([, attributes, inner]) => ({
      name: textOf(inner),
      usable: !/\sdisabled[\s>]/.test(attributes + '>'),
    })),
    status: /role="status"[^>]*>([^<]*)</.exec(item)?.[1] ?? null,
    error: / is-error /.test(' ' + /^[^"]*/.exec(item)[0] + ' '),
  }))
}

beforeEach(() => {
  fake.reset()
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})
afterEach(() => vi.restoreAllMocks())

describe('the account row and the gift hint', () => {
  test.each([
    ['no account heard yet', null],
    ['a run without a browser session', account({ available: false })],
    ['a run without a browser session, whatever else it says', account({ available: false, signedIn: true, name: '主播' })],
    ['an unreadable account', { signedIn: true, name: '主播' }],
  ])('%s: the form is drawn exactly as without an account', async (_name, given) => {
    const { made } = start()
    if (given) fake.emit('account', given)
    const html = await renderForm(made.view.value)
    expect(html).toBe(await renderForm(null))
    expect(readForm(html).map((item) => item.label)).toEqual(['房间id', '音色', '进入房间回复', '点赞回复', '礼物回复', '用户发言', ''])
    expect(html).not.toMatch(/登录|抖音账号/)
  })

  test.each([
    {
      name: 'signed out',
      given: account(),
      status: '未登录', buttons: [{ name: '登录抖音', usable: true }], hint: true,
    },
    {
      name: 'signed out, the sign-in window open',
      given: account({ signingIn: true }),
      status: '未登录', buttons: [{ name: '登录抖音', usable: false }], hint: true,
    },
    {
      name: 'signed in with a name',
      given: account({ signedIn: true, name: '小明的直播间' }),
      status: '已登录：小明的直播间', buttons: [{ name: '退出登录', usable: true }], hint: false,
    },
    {
      name: 'signed in without a name',
      given: account({ signedIn: true, name: '' }),
      status: '已登录', buttons: [{ name: '退出登录', usable: true }], hint: false,
    },
  ])('$name', async ({ given, status, buttons, hint }) => {
    const { made } = start()
    fake.emit('account', given)
    const items = readForm(await renderForm(made.view.value))
    expect(items.map((item) => item.label)).toEqual(['房间id', '抖音账号', '音色', '进入房间回复', '点赞回复', '礼物回复', '用户发言', ''])
    const row = items[1]
    expect(row.status).toBe(status)
    expect(row.buttons).toEqual(buttons)
    expect(row.text).toBe(status + buttons[0].name)
    // The hint stands under the gift template, and only there.
    const gift = items.find((item) => item.label === '礼物回复')
    expect(gift.text.endsWith('试听' + SIGNED_OUT_HINT)).toBe(hint)
    expect(items.filter((item) => item.text.includes(SIGNED_OUT_HINT))).toHaveLength(hint ? 1 : 0)
  })

  test('a refused sign-in marks the row, and a later change of the account clears it', async () => {
    const { made } = start()
    fake.emit('account', account())
    fake.answer('App.SignIn', { ok: false, error: '登录窗口打不开' })
    fake.answer('App.Account', account())
    await made.signIn()
    expect(made.view.value.error).toBe('登录窗口打不开')
    expect(readForm(await renderForm(made.view.value))[1].error).toBe(true)

    fake.emit('account', account({ signedIn: true, name: '小明' }))
    expect(made.view.value.error).toBe('')
    expect(readForm(await renderForm(made.view.value))[1].error).toBe(false)
  })

  test('a sign-in window that failed after App.SignIn had answered tells why through its event', async () => {
    const { made } = start()
    fake.emit('account', account())
    fake.answer('App.SignIn', { ok: true })
    fake.answer('App.Account', account({ signingIn: true }))
    await made.signIn()
    expect(made.view.value.error).toBe('')
    fake.emit('account', account({ error: '登录失败: 浏览器打不开' }))
    expect(made.view.value.error).toBe('登录失败: 浏览器打不开')
    expect(made.view.value.waiting).toBe(false)
    expect(readForm(await renderForm(made.view.value))[1].error).toBe(true)
  })
})

describe('following the backend', () => {
  test('"account" events change what is shown; malformed ones are left out', () => {
    const { made } = start()
    const seen = () => [made.view.value.shown, made.view.value.text, made.view.value.hint]
    expect(seen()).toEqual([false, '', ''])
    fake.emit('account', account())
    expect(seen()).toEqual([true, '未登录', SIGNED_OUT_HINT])
    fake.emit('account', account({ signedIn: true, name: ' 小明 ' }))
    expect(seen()).toEqual([true, '已登录：小明', ''])
    fake.emit('account', null)
    fake.emit('account', { signedIn: false, available: 'yes' })
    expect(seen()).toEqual([true, '已登录：小明', ''])
    fake.emit('account', account({ available: false }))
    expect(seen()).toEqual([false, '', ''])
  })

  test('each opening of the event stream asks App.Account, whose answer is taken', async () => {
    const { made } = start()
    fake.answer('App.Account', account())
    fake.streamOpened()
    await vi.waitFor(() => expect(made.view.value.text).toBe('未登录'))
    fake.answer('App.Account', account({ signedIn: true, name: '小明' }))
    fake.streamOpened()
    await vi.waitFor(() => expect(made.view.value.text).toBe('已登录：小明'))
    expect(fake.callsOf('App.Account')).toEqual([[], []])
  })

  test('an App.Account answer asked for before the latest event is dropped', async () => {
    const { made } = start()
    const answer = deferred()
    fake.answer('App.Account', () => answer.promise)
    const asked = made.ask()
    fake.emit('account', account({ signedIn: true, name: '小明' }))
    answer.resolve(account())
    await asked
    expect(made.view.value.text).toBe('已登录：小明')
  })

  test('an App.Account that fails (a backend without accounts) shows nothing', async () => {
    const { made } = start()
    await made.ask()
    expect(fake.callsOf('App.Account')).toHaveLength(1)
    expect(made.view.value.shown).toBe(false)
  })

  test('the subscriptions end with the scope', () => {
    const { scope } = start()
    expect(fake.listening()).toBe(2)
    scope.stop()
    expect(fake.listening()).toBe(0)
  })
})

describe('signing in and out', () => {
  // during: the "account" events that come while the call runs; after: what App.Account answers
  // when it is asked (only when no event came).
  test.each([
    {
      name: 'a sign-in whose window is announced while the call runs needs no question',
      act: 'signIn', call: 'App.SignIn', answer: { ok: true }, during: [account({ signingIn: true })], asks: 0,
      text: '未登录', waiting: true,
    },
    {
      name: 'a sign-in whose event is late takes the account from App.Account',
      act: 'signIn', call: 'App.SignIn', answer: { ok: true }, during: [], after: account({ signingIn: true }), asks: 1,
      text: '未登录', waiting: true,
    },
    {
      name: 'a sign-out heard while it runs',
      act: 'signOut', call: 'App.SignOut', answer: { ok: true }, during: [account()], asks: 0,
      text: '未登录', waiting: false,
    },
  ])('$name', async ({ act, call, answer, during, after, asks, text, waiting }) => {
    const { made } = start()
    fake.emit('account', account({ signedIn: act === 'signOut', name: '小明' }))
    const reply = deferred()
    fake.answer(call, () => reply.promise)
    fake.answer('App.Account', () => after)

    const done = made[act]()
    expect(made.view.value.waiting).toBe(true)
    for (const next of during) fake.emit('account', next)
    reply.resolve(answer)
    await done
    expect(fake.callsOf(call)).toEqual([[]])
    expect(fake.callsOf('App.Account')).toHaveLength(asks)
    expect(made.view.value.text).toBe(text)
    // The sign-in window keeps the button waiting until the backend says it closed.
    expect(made.view.value.waiting).toBe(waiting)
    expect(made.view.value.error).toBe('')
  })

  test.each([
    ['sign-in refused with a reason', 'signIn', 'App.SignIn', { ok: false, error: '登录窗口已打开' }, '登录窗口已打开'],
    ['sign-in refused without one', 'signIn', 'App.SignIn', { ok: false }, '无法打开登录窗口'],
    ['sign-in with an answer that is no answer', 'signIn', 'App.SignIn', null, '无法打开登录窗口'],
    ['sign-in call that fails', 'signIn', 'App.SignIn', new Error('500'), '无法打开登录窗口'],
    ['sign-out refused with a reason', 'signOut', 'App.SignOut', { ok: false, error: '无法清除登录信息' }, '无法清除登录信息'],
    ['sign-out call that fails', 'signOut', 'App.SignOut', new Error('500'), '退出登录失败'],
  ])('%s: the person reads why', async (_name, act, call, answer, error) => {
    const { made } = start()
    const before = account({ signedIn: act === 'signOut', name: '小明' })
    fake.emit('account', before)
    fake.answer(call, () => (answer instanceof Error ? Promise.reject(answer.message) : answer))
    fake.answer('App.Account', before)
    await made[act]()
    expect(made.view.value.error).toBe(error)
    expect(made.view.value.waiting).toBe(false)
    expect(made.view.value.signedIn).toBe(act === 'signOut')

    // The next try starts without the old reason.
    const reply = deferred()
    fake.answer(call, () => reply.promise)
    const again = made[act]()
    expect(made.view.value.error).toBe('')
    reply.resolve({ ok: true })
    await again
  })

  test('a second press while a call runs makes no second call', async () => {
    const { made } = start()
    fake.emit('account', account())
    const reply = deferred()
    fake.answer('App.SignIn', () => reply.promise)
    fake.answer('App.Account', account({ signingIn: true }))
    const first = made.signIn()
    await made.signIn()
    reply.resolve({ ok: true })
    await first
    expect(fake.callsOf('App.SignIn')).toHaveLength(1)
  })
})
