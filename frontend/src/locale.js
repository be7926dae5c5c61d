// Element Plus's own words, in Chinese like the rest of the page. Its zh-cn table (2.4) lacks a
// few that it only reads out (the slider's name, the number fields' buttons, close buttons):
// without them a screen reader would hear the keys ("el.slider.defaultLabel").

import zhCn from 'element-plus/es/locale/lang/zh-cn'

const el = zhCn.el

export const locale = {
  ...zhCn,
  el: {
    ...el,
    inputNumber: { decrease: '减小数值', increase: '增大数值' },
    slider: { defaultLabel: '滑块，{min}至{max}', defaultRangeStartLabel: '选择起始值', defaultRangeEndLabel: '选择结束值' },
    dropdown: { toggleDropdown: '展开或收起下拉菜单' },
    dialog: { close: '关闭此对话框' },
    drawer: { close: '关闭此对话框' },
    messagebox: { ...el.messagebox, close: '关闭此对话框' },
    colorpicker: { ...el.colorpicker, defaultLabel: '取色器', description: '当前颜色为 {color}，按回车键选择新颜色' },
    datepicker: {
      ...el.datepicker,
      dateTablePrompt: '用方向键和回车键选择日期',
      monthTablePrompt: '用方向键和回车键选择月份',
      yearTablePrompt: '用方向键和回车键选择年份',
      selectedDate: '已选日期',
      week: '周',
      weeksFull: { sun: '星期日', mon: '星期一', tue: '星期二', wed: '星期三', thu: '星期四', fri: '星期五', sat: '星期六' },
    },
  },
}
