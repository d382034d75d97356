fx_version 'cerulean'
game 'gta5'
name 'Kelvo Screenshot Preview'
description 'MIT-licensed client screenshot resource for local vehicle previews'
client_script 'client.js'
ui_page 'ui.html'
files { 'ui.html' }
