-- Runs the freeplay resource's scripts against stubbed FiveM natives.
-- lua5.4 harness.lua <resource folder> <scratch folder>
-- Prints one line per failed check and ends with 1 when any failed.

local resource_dir, scratch = arg[1], arg[2]
local dkjson = require('dkjson')
local failures = 0
local say = print

local function check(condition, what)
  if not condition then
    failures = failures + 1
    say('FAILED: ' .. what)
  end
end

local function equal(actual, expected, what)
  check(actual == expected, what .. ': expected ' .. tostring(expected) .. ', got ' .. tostring(actual))
end

-- The world the natives read ------------------------------------------------
local world
local function reset_world()
  world = {
    convars = { kelvo_unlock_all = 0 },
    players = {},
    handlers = {},
    sent = {},
    printed = {},
    save_ok = true,
    saves = 0,
    commands = {},
    nui = {},
    nui_messages = {},
    chat = {},
    server_events = {},
    vehicle_of = {},
    seat_driver = {},
  }
end

local function file_path(name) return scratch .. '/' .. name end
local function read_file(name)
  local f = io.open(file_path(name), 'rb')
  if not f then return nil end
  local text = f:read('a')
  f:close()
  return text
end

local function install_natives()
  _G.json = {
    encode = function(value) return dkjson.encode(value) end,
    decode = function(text)
      local value, _, err = dkjson.decode(text)
      if err then error(err) end
      return value
    end,
  }
  _G.GetCurrentResourceName = function() return 'kelvo_freeplay' end
  _G.LoadResourceFile = function(_, name) return read_file(name) end
  _G.SaveResourceFile = function(_, name, data)
    world.saves = world.saves + 1
    if not world.save_ok then return false end
    local f = assert(io.open(file_path(name), 'wb'))
    f:write(data)
    f:close()
    return true
  end
  _G.GetConvarInt = function(name, default) return world.convars[name] or default end
  _G.RegisterNetEvent = function() end
  _G.AddEventHandler = function(name, fn) world.handlers[name] = fn end
  _G.TriggerClientEvent = function(name, target, ...) world.sent[#world.sent + 1] = { name = name, target = target, args = { ... } } end
  _G.GetPlayerIdentifiers = function(src) return (world.players[src] or {}).ids or {} end
  _G.GetPlayerName = function(src) return (world.players[tonumber(src)] or {}).name end
  _G.GetPlayers = function()
    local out = {}
    for id in pairs(world.players) do out[#out + 1] = tostring(id) end
    table.sort(out)
    return out
  end
  _G.GetPlayerPed = function(src) return src end
  _G.GetEntityCoords = function(ped) return (world.players[ped] or {}).coords end
  _G.print = function(...) world.printed[#world.printed + 1] = table.concat({ ... }, ' ') end
end

local function load_script(name)
  local chunk = assert(loadfile(resource_dir .. '/' .. name))
  chunk()
end

local function fire(src, name, ...)
  _G.source = src
  local handler = world.handlers['kelvo:world:' .. name]
  assert(handler, 'no handler for ' .. name)
  handler(...)
end

local function notices(src)
  local out = {}
  for _, e in ipairs(world.sent) do
    if e.name == 'kelvo:world:notice' and e.target == src then out[#out + 1] = e.args[1] end
  end
  return out
end
local function last_notice(src)
  local all = notices(src)
  return all[#all]
end
local function last_snapshot(src)
  for i = #world.sent, 1, -1 do
    local e = world.sent[i]
    if e.name == 'kelvo:world:snapshot' and e.target == src then return e.args[1] end
  end
  return nil
end

local AMMU = { x = 21.6, y = -1107.3, z = 29.8 }
local MARKET = { x = -47.6, y = -1757.0, z = 29.4 }
local SHOWROOM = { x = -56.0, y = -1096.8, z = 26.4 }

local function start_server(profiles_text)
  reset_world()
  os.remove(file_path('profiles.json'))
  if profiles_text then
    local f = assert(io.open(file_path('profiles.json'), 'wb'))
    f:write(profiles_text)
    f:close()
  end
  install_natives()
  world.players[1] = { ids = { 'ip:1.2.3.4', 'license:aaa' }, name = 'Ana', coords = SHOWROOM }
  world.players[2] = { ids = { 'fivem:222' }, name = 'Ben', coords = MARKET }
  world.players[3] = { ids = { 'steam:333' }, name = 'Cy', coords = MARKET }
  load_script('server.lua')
end

-- Server scenarios ----------------------------------------------------------

-- A new player starts with 250000 and cannot buy the Adder with the switch off.
start_server(nil)
fire(1, 'requestProfile')
equal(last_snapshot(1).cash, 250000, 'new cash')
fire(1, 'purchase', 'vehicles', 'adder')
equal(last_notice(1), 'Not enough cash.', 'adder refused')
fire(1, 'purchase', 'vehicles', 'bati')
equal(last_notice(1), 'Bati 801 purchased.', 'bati bought')
equal(last_snapshot(1).cash, 250000 - 85000, 'bati charged')
fire(1, 'purchase', 'vehicles', 'bati')
equal(last_notice(1), 'Already in your garage.', 'bati owned')
-- Far from the shop nothing happens.
fire(1, 'purchase', 'weapons', 'pistol')
equal(last_notice(1), 'Already in your garage.', 'no purchase far from the shop')
-- With the switch on everything is free and the shop says so.
world.convars.kelvo_unlock_all = 1
fire(1, 'purchase', 'vehicles', 'adder')
equal(last_notice(1), 'Adder purchased.', 'adder free')
equal(last_snapshot(1).cash, 250000 - 85000, 'free purchase costs nothing')
local shop = world.sent[#world.sent]
equal(shop.name, 'kelvo:world:shop', 'updated shop sent')
equal(shop.args[1].free, true, 'shop is free')
-- The file holds the profile under the license key.
local stored = dkjson.decode(read_file('profiles.json'))
check(stored['license:aaa'] and stored['license:aaa'].vehicles.adder == true, 'stored under the license key')
-- A player without a license, license2 or fivem identifier has no profile.
fire(3, 'requestProfile')
equal(last_notice(3), 'Player data unavailable. Check your FiveM login and server storage.', 'no key, no profile')

-- Snacks and the garage are bounded.
start_server(nil)
world.convars.kelvo_unlock_all = 1
for _ = 1, 20 do fire(2, 'purchase', 'convenience', 'snack') end
equal(last_snapshot(2).snacks, 20, 'twenty snacks')
fire(2, 'purchase', 'convenience', 'snack')
equal(last_notice(2), 'Snack bag is full.', 'twenty-first snack')
for i = 1, 100 do fire(2, 'saveFreeplayVehicle', 'model' .. i) end
equal(#last_snapshot(2).vehicles, 100, 'hundred models')
fire(2, 'saveFreeplayVehicle', 'model101')
equal(last_notice(2), 'Garage is full.', 'hundred-and-first model')
fire(2, 'saveFreeplayVehicle', 'model1')
check(last_notice(2) == 'Garage is full.' and #last_snapshot(2).vehicles == 100, 'an owned model is no new one')
fire(2, 'saveFreeplayVehicle', 'bad-model')
equal(#last_snapshot(2).vehicles, 100, 'invalid model ignored')
world.convars.kelvo_unlock_all = 0
fire(2, 'claimWeapons')
check(not last_snapshot(2).allWeapons, 'claim refused with the switch off')
fire(2, 'useSnack')
equal(last_snapshot(2).snacks, 19, 'snack used with the switch off')

-- Messages: cut to 180 bytes without splitting a character, 40 kept on both sides.
start_server(nil)
fire(1, 'requestProfile')
fire(2, 'requestProfile')
fire(1, 'sendMessage', 2, string.rep('a', 200))
equal(last_notice(1), 'Message sent.', 'sender told')
equal(last_notice(2), 'New message from Ana', 'recipient told')
local messages = last_snapshot(2).messages
equal(#messages[1].text, 180, 'message cut to 180 bytes')
equal(messages[1].from, 'Ana', 'from')
equal(messages[1].to, 'Ben', 'to')
fire(1, 'sendMessage', 2, string.rep('a', 179) .. '\u{20AC}tail')
local cut = last_snapshot(2).messages[2].text
equal(cut, string.rep('a', 179), 'a character at the cut is left out whole')
fire(1, 'sendMessage', 2, 'line\nbreak\ttab')
equal(last_snapshot(2).messages[3].text, 'line break tab', 'control characters become blanks')
fire(1, 'sendMessage', 2, '   ')
equal(#last_snapshot(2).messages, 3, 'a blank message is not sent')
fire(1, 'sendMessage', 1, 'self')
equal(#last_snapshot(1).messages, 3, 'no message to oneself')
for i = 4, 41 do fire(1, 'sendMessage', 2, 'm' .. i) end
equal(#last_snapshot(1).messages, 40, 'sender keeps 40')
equal(#last_snapshot(2).messages, 40, 'recipient keeps 40')
equal(last_snapshot(2).messages[1].text, string.rep('a', 179), 'the oldest went')

-- A failed write undoes the change and tells the player.
start_server(nil)
fire(2, 'requestProfile')
world.save_ok = false
fire(2, 'purchase', 'convenience', 'snack')
equal(last_notice(2), 'Could not save your purchase.', 'failed write told')
world.save_ok = true
fire(2, 'requestProfile')
equal(last_snapshot(2).snacks, 0, 'failed purchase undone')
equal(last_snapshot(2).cash, 250000, 'failed purchase charged nothing')
check(world.printed[#world.printed] == '[Kelvo] Could not save player profiles.', 'failed write printed')

-- Broken storage is never overwritten and every profile request says so.
start_server('{not json')
equal(world.printed[1], '[Kelvo] profiles.json could not be read. Player data will not be overwritten.', 'broken file noted')
fire(1, 'requestProfile')
fire(2, 'requestPhone')
equal(last_notice(1), 'Player data unavailable. Check your FiveM login and server storage.', 'unavailable 1')
equal(last_notice(2), 'Player data unavailable. Check your FiveM login and server storage.', 'unavailable 2')
equal(read_file('profiles.json'), '{not json', 'broken file untouched')
equal(world.saves, 0, 'nothing written')

-- Odd stored values count as empty.
start_server('{"license:aaa":{"cash":"lots","weapons":5,"vehicles":{"futo":true}}}')
fire(1, 'requestProfile')
equal(last_snapshot(1).cash, 0, 'non-numeric cash is 0')
equal(#last_snapshot(1).weapons, 0, 'non-table weapons empty')
equal(last_snapshot(1).vehicles[1], 'futo', 'garage kept')
fire(1, 'spawnOwnedVehicle', 'adder')
equal(last_notice(1), 'Vehicle not in your garage.', 'not in the garage')
fire(1, 'spawnOwnedVehicle', 'futo')
equal(world.sent[#world.sent].name, 'kelvo:world:spawnVehicle', 'owned vehicle spawned')

-- Client scenarios ----------------------------------------------------------

local function start_client()
  reset_world()
  install_natives()
  local noop = function() return 0 end
  setmetatable(_G, { __index = function() return noop end })
  _G.CreateThread = function() end
  _G.SetTimeout = function() end
  _G.Wait = function() end
  _G.RegisterCommand = function(name, fn) world.commands[name] = fn end
  _G.RegisterKeyMapping = function() end
  _G.RegisterNUICallback = function(name, fn) world.nui[name] = fn end
  _G.SendNUIMessage = function(message) world.nui_messages[#world.nui_messages + 1] = message end
  _G.SetNuiFocus = function() end
  _G.TriggerEvent = function(name, message) if name == 'chat:addMessage' then world.chat[#world.chat + 1] = message.args[2] end end
  _G.TriggerServerEvent = function(name, ...) world.server_events[#world.server_events + 1] = { name = name, args = { ... } } end
  _G.PlayerPedId = function() return 7 end
  _G.GetHashKey = function(model) return model end
  _G.IsModelInCdimage = function() return true end
  _G.IsModelAVehicle = function() return true end
  _G.HasModelLoaded = function() return true end
  _G.CreateVehicle = function() return 42 end
  _G.GetOffsetFromEntityInWorldCoords = function() return { x = 0.0, y = 0.0, z = 0.0 } end
  _G.GetVehiclePedIsIn = function(ped) return world.vehicle_of[ped] or 0 end
  _G.GetPedInVehicleSeat = function(vehicle) return world.seat_driver[vehicle] or 0 end
  load_script('client.lua')
end

local function nui(name, body)
  local answer
  world.nui[name](body or {}, function(a) answer = a end)
  return answer
end

start_client()
world.commands.kelvomenu()
equal(world.chat[#world.chat], 'Unlock all is disabled by the host.', 'F6 refused with the switch off')
equal(nui('spawnVehicle', { model = 'adder' }).message, 'Freeplay is disabled.', 'freeplay callback refused')
world.commands.kelvophone()
equal(world.server_events[#world.server_events].name, 'kelvo:world:requestPhone', 'the phone still opens')
world.convars.kelvo_unlock_all = 1
world.commands.kelvomenu()
equal(world.nui_messages[#world.nui_messages].view, 'freeplay', 'F6 opens the freeplay view')
equal(#world.nui_messages[#world.nui_messages].data.vehicles, 18, 'the vehicle catalogue')
local spawned = nui('spawnVehicle', { model = 'Adder' })
equal(spawned.message, 'adder ready.', 'custom model in capitals spawns')
equal(world.server_events[#world.server_events].args[1], 'adder', 'garage told the lower-case model')
equal(nui('spawnVehicle', { model = 'my-car' }).message, 'Enter a valid vehicle model name.', 'hyphen refused')
equal(nui('spawnVehicle', { model = 5 }).message, 'Enter a vehicle model name.', 'not text')
world.vehicle_of[7] = 9
world.seat_driver[9] = 8
equal(nui('teleport', { id = 'pier' }).message, 'Only the driver can teleport a vehicle.', 'passenger refused')
equal(nui('teleport', { id = 'moon' }).message, 'Unknown destination.', 'unknown destination')
equal(nui('captureVehicle', { model = 'notlisted' }).message, 'Preview unavailable.', 'capture outside the catalogue')
equal(nui('purchase', { kind = 'weapons', id = 'pistol' }).ok, false, 'shop callback outside the shop view')

if failures > 0 then os.exit(1) end
say('all freeplay checks passed')
