// What the tests look at on the control page, found the way a person would: by label and text.

export const LABELS = ['房间id', '音色', '进入房间回复', '点赞回复', '礼物回复', '用户发言']

export const DEFAULTS = {
  roomId: '',
  voice: 'zh-CN-XiaoxiaoNeural',
  enterMsg: '欢迎{{.NickName}}来到我的直播间',
  likeMsg: '感谢{{.NickName}}的 {{.N}}个点赞',
  giftMsg: '感谢{{.NickName}} 送的 {{.N}}个 {{.GiftName}}',
  chatMsg: '{{.NickName}}说:{{.Msg}}',
}

// Under the gift template while the program's browser session is not signed in.
export const SIGNED_OUT_HINT = '未登录时部分直播间不推送礼物消息'

export const TEMPLATE_FIELDS = [
  ['进入房间回复', 'enterMsg'],
  ['点赞回复', 'likeMsg'],
  ['礼物回复', 'giftMsg'],
  ['用户发言', 'chatMsg'],
]

export class ControlPage {
  constructor(page) {
    this.page = page
    this.connectButton = page.getByRole('button', { name: '连接房间', exact: true })
    // While a room is held the page leads with its live view, and "连接房间" waits out of sight in
    // the settings; whether it can be used is still asked of it there.
    this.connectButtonShownOrNot = page.getByRole('button', { name: '连接房间', exact: true, includeHidden: true })
    this.statusLine = page.getByRole('status', { name: '房间状态' })
    this.accountStatus = page.getByRole('status', { name: '登录状态' })
    this.disconnectButton = page.getByRole('button', { name: '断开', exact: true })
    this.skipButton = page.getByRole('button', { name: '跳过', exact: true })
    this.clearButton = page.getByRole('button', { name: '清空队列', exact: true })
    this.pending = page.getByText(/^待播: \d+$/)
    this.roomIdInput = this.item('房间id').locator('input')
    this.voiceInput = this.item('音色').locator('.el-select input')
  }

  item(label) {
    return this.page.locator('.el-form-item').filter({
      has: this.page.locator('.el-form-item__label', { hasText: new RegExp(`^${label}$`) }),
    })
  }

  textarea(label) {
    return this.item(label).locator('textarea')
  }

  errorOf(label) {
    return this.item(label).locator('.el-form-item__error')
  }

  async open(url) {
    await this.page.goto(url)
    await this.ready()
  }

  // The page is drawn: its status line leads both views (the settings, and the live view of a
  // room it finds held).
  async ready() {
    await this.statusLine.waitFor()
    await this.disconnectButton.waitFor()
  }

  async labels() {
    return this.page.locator('.el-form-item__label').allTextContents()
  }

  // The values the form shows, by key, with the voice as its shown name.
  async shown() {
    const values = {
      roomId: await this.roomIdInput.inputValue(),
      voice: await this.voiceInput.inputValue(),
    }
    for (const [label, key] of TEMPLATE_FIELDS) values[key] = await this.textarea(label).inputValue()
    return values
  }

  async buttons() {
    return {
      connect: await this.connectButtonShownOrNot.isEnabled(),
      disconnect: await this.disconnectButton.isEnabled(),
    }
  }

  async chooseVoice(localName) {
    await this.item('音色').locator('.el-select').click()
    const option = this.page.locator('.el-select-dropdown__item:visible', { hasText: localName })
    await option.click()
  }

  async optionNames() {
    await this.item('音色').locator('.el-select').click()
    const options = this.page.locator('.el-select-dropdown__item:visible')
    await options.first().waitFor()
    const names = await options.allTextContents()
    await this.page.keyboard.press('Escape')
    return names.map((name) => name.trim())
  }

  async stored() {
    return this.page.evaluate(() => window.localStorage.getItem('config'))
  }

  async plays() {
    return this.page.evaluate(() => window.__plays ?? [])
  }
}
