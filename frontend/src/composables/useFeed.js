// The live feed: the room's last events, each with the reply spoken or why none was. A row comes
// as "feed" {id, kind, …}; its later fate as "feed" {id, outcome}.

import { nextTick, ref } from 'vue'
import { useBridgeEvent } from './bridgeEvents.js'

export const FEED_ROWS = 200

export const KIND_WORDS = { chat: '弹幕', gift: '礼物', like: '点赞', entry: '进场' }
const OUTCOME_WORDS = {
  queued: '待播',
  spoken: '已播',
  empty: '模板为空',
  merged: '已合并',
  'too-old': '过时未播',
  'queue-full': '队列已满',
  'room-closed': '已断开',
  cleared: '已清空',
  'not-synthesized': '合成失败',
}
const REASON_WORDS = {
  'kind-off': '此类已关闭',
  'blocked-user': '已屏蔽用户',
  'blocked-word': '含屏蔽词',
  'combo-too-small': '连击数不足',
}

export function outcomeText(row) {
  if (row.outcome === 'filtered') return '已过滤：' + (REASON_WORDS[row.reason] ?? row.reason)
  return OUTCOME_WORDS[row.outcome] ?? row.outcome
}

// Whom "屏蔽" on a row blocks: the viewer's id when the service gave one, else the nickname.
export function viewerOf(row) {
  return row.userId && row.userId !== '0' ? row.userId : row.nickname
}

function atBottom(box) {
  return box.scrollHeight - box.scrollTop - box.clientHeight < 24
}

// box: a ref to the scrolling element that shows the rows, if any. New rows go at the bottom;
// the list follows them only while the streamer is at the bottom; someone reading further up
// keeps their place.
export function useFeed({ box } = {}) {
  const rows = ref([])

  function take(row) {
    if (!row || !Number.isFinite(row.id)) return
    if (typeof row.kind !== 'string') {
      const known = rows.value.find((entry) => entry.id === row.id)
      if (known) known.outcome = row.outcome
      return
    }
    const shown = box?.value
    const follow = !shown || atBottom(shown)
    const before = shown ? shown.scrollHeight : 0
    rows.value.push({ ...row })
    const dropped = Math.max(0, rows.value.length - FEED_ROWS)
    if (dropped > 0) rows.value.splice(0, dropped)
    nextTick(() => {
      const after = box?.value
      if (!after) return
      if (follow) after.scrollTop = after.scrollHeight
      else if (dropped > 0) after.scrollTop -= Math.max(0, before - after.scrollHeight)
    })
  }

  useBridgeEvent('feed', take)
  return { rows, take }
}
