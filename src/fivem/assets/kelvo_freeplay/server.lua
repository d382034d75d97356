-- Kelvo Freeplay, server side: one profile per player (cash, snacks,
-- armour, weapons, garage, messages, settings) kept in profiles.json of this
-- resource, the shops, the phone's messages and the freeplay actions. The
-- host's switch is the replicated setting kelvo_unlock_all: only 1 is on.
--
-- Every change is made in memory, then the whole file is written; a failed
-- write undoes the change. A file that cannot be read switches storage off
-- for the run, so it is never overwritten.

local RESOURCE = GetCurrentResourceName()
local PROFILE_FILE = 'profiles.json'
local STARTING_CASH = 250000
local MAX_SNACKS = 20
local MAX_GARAGE = 100
local MAX_MESSAGES = 40
local MAX_MESSAGE_BYTES = 180
local SHOP_RANGE_SQUARED = 100.0
local UNAVAILABLE = 'Player data unavailable. Check your FiveM login and server storage.'

local SHOPS = {
  convenience = { title = '24/7 Market', x = -47.6, y = -1757.0, z = 29.4 },
  weapons = { title = 'Ammu-Nation', x = 21.6, y = -1107.3, z = 29.8 },
  vehicles = { title = 'Vehicle showroom', x = -56.0, y = -1096.8, z = 26.4 },
}

local CATALOGUE = {
  convenience = {
    { id = 'snack', name = 'Snacks', price = 100, grant = 'snack', detail = 'Restores health on the go' },
    { id = 'armour', name = 'Body armour', price = 2500, grant = 'armour', detail = 'Restores armour now' },
  },
  weapons = {
    { id = 'pistol', name = 'Pistol', price = 5000, weapon = 'WEAPON_PISTOL' },
    { id = 'smg', name = 'SMG', price = 15000, weapon = 'WEAPON_SMG' },
    { id = 'carbine', name = 'Carbine Rifle', price = 30000, weapon = 'WEAPON_CARBINERIFLE' },
    { id = 'shotgun', name = 'Pump Shotgun', price = 12000, weapon = 'WEAPON_PUMPSHOTGUN' },
    { id = 'sniper', name = 'Sniper Rifle', price = 45000, weapon = 'WEAPON_SNIPERRIFLE' },
  },
  vehicles = {
    { id = 'sultan', name = 'Sultan', price = 120000, model = 'sultan' },
    { id = 'buffalo', name = 'Buffalo', price = 180000, model = 'buffalo' },
    { id = 'bati', name = 'Bati 801', price = 85000, model = 'bati' },
    { id = 'adder', name = 'Adder', price = 750000, model = 'adder' },
    { id = 'zentorno', name = 'Zentorno', price = 900000, model = 'zentorno' },
  },
}

local SETTING_KEYS = { invincible = true, noWanted = true, infiniteAmmo = true, fastRun = true, superJump = true }

local profiles = {}
local storageOn = true

local function unlockAll()
  return GetConvarInt('kelvo_unlock_all', 0) == 1
end

local function isModel(model)
  return type(model) == 'string' and #model >= 1 and #model <= 40 and model:match('^[%w_]+$') ~= nil
end

-- The first `limit` bytes of `text`, cut back so no UTF-8 character is split.
local function cutBytes(text, limit)
  if #text <= limit then return text end
  local cut = limit
  while cut > 0 do
    local nextByte = text:byte(cut + 1)
    if nextByte == nil or nextByte < 0x80 or nextByte >= 0xC0 then break end
    cut = cut - 1
  end
  return text:sub(1, cut)
end

local function deepCopy(value)
  if type(value) ~= 'table' then return value end
  local out = {}
  for k, v in pairs(value) do out[k] = deepCopy(v) end
  return out
end

local function sortedKeys(set)
  local out = {}
  for key, owned in pairs(set) do
    if owned then out[#out + 1] = key end
  end
  table.sort(out)
  return out
end

local function countKeys(set)
  local n = 0
  for _, owned in pairs(set) do
    if owned then n = n + 1 end
  end
  return n
end

local function newProfile()
  return { cash = STARTING_CASH, snacks = 0, armour = false, allWeapons = false, weapons = {}, vehicles = {},
           messages = {}, settings = {} }
end

local function normalise(profile)
  if type(profile.cash) ~= 'number' then profile.cash = 0 end
  if type(profile.snacks) ~= 'number' then profile.snacks = 0 end
  for _, key in ipairs({ 'weapons', 'vehicles', 'messages', 'settings' }) do
    if type(profile[key]) ~= 'table' then profile[key] = {} end
  end
  profile.armour = profile.armour == true
  profile.allWeapons = profile.allWeapons == true
  return profile
end

local function loadProfiles()
  local text = LoadResourceFile(RESOURCE, PROFILE_FILE)
  if text == nil or text:match('^%s*$') then
    profiles = {}
    return
  end
  local ok, decoded = pcall(json.decode, text)
  if not ok or type(decoded) ~= 'table' then
    storageOn = false
    profiles = {}
    print('[Kelvo] profiles.json could not be read. Player data will not be overwritten.')
    return
  end
  profiles = decoded
end

local function saveProfiles()
  if not storageOn then return false end
  local ok, encoded = pcall(json.encode, profiles)
  if ok and encoded and SaveResourceFile(RESOURCE, PROFILE_FILE, encoded, -1) then return true end
  print('[Kelvo] Could not save player profiles.')
  return false
end

local function playerKey(src)
  local identifiers = GetPlayerIdentifiers(src) or {}
  for _, kind in ipairs({ 'license:', 'license2:', 'fivem:' }) do
    for _, identifier in ipairs(identifiers) do
      if identifier:sub(1, #kind) == kind then return identifier end
    end
  end
  return nil
end

local function profileOf(src)
  if not storageOn then return nil end
  local key = playerKey(src)
  if key == nil then return nil end
  local profile = profiles[key]
  if type(profile) ~= 'table' then
    profiles[key] = newProfile()
    if not saveProfiles() then
      profiles[key] = nil
      return nil
    end
    profile = profiles[key]
  end
  return normalise(profile), key
end

local function notice(src, text, ok)
  TriggerClientEvent('kelvo:world:notice', src, text, ok ~= false)
end

local function playerName(src)
  local name = GetPlayerName(src)
  if name == nil or name == '' then return nil end
  return name
end

local function isConnected(id)
  for _, player in ipairs(GetPlayers()) do
    if tonumber(player) == id then return true end
  end
  return false
end

local function snapshotOf(src, profile)
  local players = {}
  for _, player in ipairs(GetPlayers()) do
    local id = tonumber(player)
    if id ~= nil and id ~= src then
      players[#players + 1] = { id = id, name = playerName(id) or ('Player ' .. id) }
    end
  end
  return {
    cash = profile.cash, snacks = profile.snacks, allWeapons = profile.allWeapons, armour = profile.armour,
    weapons = sortedKeys(profile.weapons), vehicles = sortedKeys(profile.vehicles), messages = profile.messages,
    players = players, settings = profile.settings, unlockAll = unlockAll(),
  }
end

local function sendSnapshot(src, restore, view)
  local profile = profileOf(src)
  if profile == nil then
    notice(src, UNAVAILABLE, false)
    return
  end
  TriggerClientEvent('kelvo:world:snapshot', src, snapshotOf(src, profile), restore == true, view)
end

-- Changes the profiles of `keys` with `change`, then writes the file; a
-- failed write puts every one of them back as it was.
local function commit(keys, failure, src)
  local before = {}
  for _, key in ipairs(keys) do before[key] = deepCopy(profiles[key]) end
  return function(change)
    change()
    if saveProfiles() then return true end
    for key, profile in pairs(before) do profiles[key] = profile end
    notice(src, failure, false)
    return false
  end
end

local function nearShop(src, kind)
  local shop = SHOPS[kind]
  if shop == nil then return false end
  local coords = GetEntityCoords(GetPlayerPed(src))
  if coords == nil then return false end
  local dx, dy, dz = coords.x - shop.x, coords.y - shop.y, coords.z - shop.z
  return dx * dx + dy * dy + dz * dz <= SHOP_RANGE_SQUARED
end

local function itemOf(kind, id)
  for _, item in ipairs(CATALOGUE[kind] or {}) do
    if item.id == id then return item end
  end
  return nil
end

local function shopData(kind, profile)
  local items = {}
  for _, item in ipairs(CATALOGUE[kind]) do
    local owned = (item.model and profile.vehicles[item.model] == true)
      or (item.weapon and profile.weapons[item.weapon] == true)
      or (item.grant == 'armour' and profile.armour)
    items[#items + 1] = { id = item.id, name = item.name, price = item.price, detail = item.detail, owned = owned == true }
  end
  return { kind = kind, title = SHOPS[kind].title, items = items, cash = profile.cash, free = unlockAll() }
end

local function on(name, handler)
  RegisterNetEvent('kelvo:world:' .. name)
  AddEventHandler('kelvo:world:' .. name, function(...)
    handler(source, ...)
  end)
end

on('requestProfile', function(src)
  sendSnapshot(src, true, nil)
end)

on('requestPhone', function(src)
  sendSnapshot(src, false, 'phone')
end)

on('requestShop', function(src, kind)
  if type(kind) ~= 'string' or not nearShop(src, kind) then return end
  local profile = profileOf(src)
  if profile == nil then return end
  TriggerClientEvent('kelvo:world:shop', src, shopData(kind, profile))
end)

on('purchase', function(src, kind, id)
  if type(kind) ~= 'string' or type(id) ~= 'string' or not nearShop(src, kind) then return end
  local item = itemOf(kind, id)
  if item == nil then return end
  local profile, key = profileOf(src)
  if profile == nil then return end
  if item.model and profile.vehicles[item.model] then return notice(src, 'Already in your garage.', false) end
  if item.weapon and profile.weapons[item.weapon] then return notice(src, 'Weapon already owned.', false) end
  if item.grant == 'armour' and profile.armour then return notice(src, 'Armour already owned.', false) end
  if item.grant == 'snack' and profile.snacks >= MAX_SNACKS then return notice(src, 'Snack bag is full.', false) end
  local price = unlockAll() and 0 or item.price
  if profile.cash < price then return notice(src, 'Not enough cash.', false) end
  local saved = commit({ key }, 'Could not save your purchase.', src)(function()
    profile.cash = profile.cash - price
    if item.model then profile.vehicles[item.model] = true end
    if item.weapon then profile.weapons[item.weapon] = true end
    if item.grant == 'armour' then profile.armour = true end
    if item.grant == 'snack' then profile.snacks = profile.snacks + 1 end
  end)
  if not saved then return end
  if item.weapon then TriggerClientEvent('kelvo:world:grantWeapon', src, item.weapon) end
  if item.grant == 'armour' then TriggerClientEvent('kelvo:world:armour', src) end
  notice(src, item.name .. ' purchased.', true)
  sendSnapshot(src, false, nil)
  local fresh = profileOf(src)
  if fresh then TriggerClientEvent('kelvo:world:shop', src, shopData(kind, fresh)) end
end)

on('claimWeapons', function(src)
  if not unlockAll() then return end
  local profile, key = profileOf(src)
  if profile == nil then return end
  if not commit({ key }, 'Could not save your loadout.', src)(function() profile.allWeapons = true end) then return end
  TriggerClientEvent('kelvo:world:grantAllWeapons', src)
  sendSnapshot(src, false, nil)
  notice(src, 'Weapons saved. They return after respawn.', true)
end)

on('setSetting', function(src, settingKey, enabled)
  if not unlockAll() or type(settingKey) ~= 'string' or not SETTING_KEYS[settingKey] or type(enabled) ~= 'boolean' then
    return
  end
  local profile, key = profileOf(src)
  if profile == nil then return end
  if not commit({ key }, 'Could not save this setting.', src)(function() profile.settings[settingKey] = enabled end) then
    return
  end
  sendSnapshot(src, false, nil)
  notice(src, 'Setting saved.', true)
end)

on('saveArmour', function(src)
  if not unlockAll() then return end
  local profile, key = profileOf(src)
  if profile == nil then return end
  if not commit({ key }, 'Could not save armour.', src)(function() profile.armour = true end) then return end
  sendSnapshot(src, false, nil)
end)

on('saveFreeplayVehicle', function(src, model)
  if not unlockAll() or not isModel(model) then return end
  local profile, key = profileOf(src)
  if profile == nil then return end
  if not profile.vehicles[model] and countKeys(profile.vehicles) >= MAX_GARAGE then
    return notice(src, 'Garage is full.', false)
  end
  if not commit({ key }, 'Could not save this vehicle.', src)(function() profile.vehicles[model] = true end) then
    return
  end
  sendSnapshot(src, false, nil)
end)

on('spawnOwnedVehicle', function(src, model)
  if not isModel(model) then return end
  local profile = profileOf(src)
  if profile == nil or not profile.vehicles[model] then return notice(src, 'Vehicle not in your garage.', false) end
  TriggerClientEvent('kelvo:world:spawnVehicle', src, model)
end)

on('useSnack', function(src)
  local profile, key = profileOf(src)
  if profile == nil or profile.snacks < 1 then return end
  if not commit({ key }, 'Could not save your inventory.', src)(function() profile.snacks = profile.snacks - 1 end) then
    return
  end
  TriggerClientEvent('kelvo:world:healSnack', src)
  sendSnapshot(src, false, nil)
end)

on('sendMessage', function(src, target, text)
  if type(target) ~= 'number' or target == src or not isConnected(target) or type(text) ~= 'string' then return end
  text = cutBytes(text:gsub('%c', ' '), MAX_MESSAGE_BYTES)
  if not text:match('%S') then return end
  local sender, senderKey = profileOf(src)
  local recipient, recipientKey = profileOf(target)
  if sender == nil or recipient == nil then return end
  local senderName = playerName(src) or 'Player'
  local message = { from = senderName, to = playerName(target) or 'Player', text = text, time = os.time() }
  local keys = senderKey == recipientKey and { senderKey } or { senderKey, recipientKey }
  local saved = commit(keys, 'Could not save your message.', src)(function()
    for _, profile in ipairs(senderKey == recipientKey and { sender } or { sender, recipient }) do
      profile.messages[#profile.messages + 1] = message
      while #profile.messages > MAX_MESSAGES do table.remove(profile.messages, 1) end
    end
  end)
  if not saved then return end
  sendSnapshot(src, false, nil)
  sendSnapshot(target, false, nil)
  notice(src, 'Message sent.', true)
  notice(target, 'New message from ' .. senderName, true)
end)

loadProfiles()
