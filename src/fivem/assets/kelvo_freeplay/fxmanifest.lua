fx_version 'cerulean'
game 'gta5'
name 'Kelvo Freeplay'
description 'Private-server freeplay controls for Kelvo friends'
version '1.0.0'
client_script 'client.lua'
server_script 'server.lua'
ui_page 'ui/index.html'
files { 'ui/index.html' }
