import { createApp } from 'vue'
import ElementPlus from 'element-plus'
import 'element-plus/dist/index.css'
import App from './App.vue'
import { locale } from './locale.js'

// Element Plus's own words (an empty list, a placeholder, what it reads out) in Chinese.
createApp(App).use(ElementPlus, { locale }).mount('#app')
