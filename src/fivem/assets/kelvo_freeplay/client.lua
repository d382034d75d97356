-- Kelvo Freeplay, client side: the freeplay menu on F6 (vehicles with
-- previews, teleports, player settings, quick actions), the three shops on
-- the map, the phone on F7, and the player settings applied while the
-- host's switch kelvo_unlock_all is 1.

local RESOURCE = GetCurrentResourceName()

local VEHICLES = {
  { model = 'adder', name = 'Adder', category = 'Super' },
  { model = 'zentorno', name = 'Zentorno', category = 'Super' },
  { model = 't20', name = 'T20', category = 'Super' },
  { model = 'osiris', name = 'Osiris', category = 'Super' },
  { model = 'sultanrs', name = 'Sultan RS', category = 'Sports' },
  { model = 'elegy2', name = 'Elegy RH8', category = 'Sports' },
  { model = 'jester', name = 'Jester', category = 'Sports' },
  { model = 'comet2', name = 'Comet', category = 'Sports' },
  { model = 'banshee', name = 'Banshee', category = 'Sports' },
  { model = 'kuruma', name = 'Kuruma', category = 'Sports' },
  { model = 'buffalo', name = 'Buffalo', category = 'Street' },
  { model = 'futo', name = 'Futo', category = 'Street' },
  { model = 'dubsta', name = 'Dubsta', category = 'Off-road' },
  { model = 'sandking', name = 'Sandking XL', category = 'Off-road' },
  { model = 'insurgent', name = 'Insurgent', category = 'Off-road' },
  { model = 'bati', name = 'Bati 801', category = 'Bikes' },
  { model = 'hakuchou', name = 'Hakuchou', category = 'Bikes' },
  { model = 'buzzard', name = 'Buzzard', category = 'Aircraft' },
}

local DESTINATIONS = {
  { id = 'airport', name = 'Los Santos Airport', x = -1034.7, y = -2733.6, z = 13.8, heading = 329.0 },
  { id = 'military', name = 'Fort Zancudo', x = -2020.9, y = 3156.5, z = 32.8, heading = 59.0 },
  { id = 'sandy', name = 'Sandy Shores Airfield', x = 1742.0, y = 3270.0, z = 41.1, heading = 104.0 },
  { id = 'casino', name = 'Diamond Casino', x = 923.4, y = 47.5, z = 81.1, heading = 147.0 },
  { id = 'pier', name = 'Del Perro Pier', x = -1850.1, y = -1231.8, z = 13.0, heading = 140.0 },
  { id = 'paleto', name = 'Paleto Bay', x = -110.0, y = 6205.5, z = 31.0, heading = 42.0 },
  { id = 'chiliad', name = 'Mount Chiliad', x = 451.0, y = 5566.1, z = 806.2, heading = 270.0 },
  { id = 'city', name = 'Legion Square', x = 196.5, y = -933.4, z = 30.7, heading = 145.0 },
}

local SHOPS = {
  { kind = 'convenience', title = '24/7 Market', x = -47.6, y = -1757.0, z = 29.4, sprite = 52 },
  { kind = 'weapons', title = 'Ammu-Nation', x = 21.6, y = -1107.3, z = 29.8, sprite = 110 },
  { kind = 'vehicles', title = 'Vehicle showroom', x = -56.0, y = -1096.8, z = 26.4, sprite = 225 },
}

local SETTINGS = {
  { key = 'invincible', label = 'Invincible', detail = 'No damage while enabled' },
  { key = 'noWanted', label = 'No wanted level', detail = 'Police stars are removed' },
  { key = 'infiniteAmmo', label = 'Infinite magazine', detail = 'No reload required' },
  { key = 'fastRun', label = 'Fast run', detail = 'Run and sprint faster' },
  { key = 'superJump', label = 'Super jump', detail = 'Jump much higher' },
}

local ALL_WEAPONS = {
  'WEAPON_KNIFE', 'WEAPON_NIGHTSTICK', 'WEAPON_HAMMER', 'WEAPON_BAT', 'WEAPON_CROWBAR', 'WEAPON_GOLFCLUB',
  'WEAPON_BOTTLE', 'WEAPON_DAGGER', 'WEAPON_HATCHET', 'WEAPON_KNUCKLE', 'WEAPON_MACHETE', 'WEAPON_SWITCHBLADE',
  'WEAPON_POOLCUE', 'WEAPON_WRENCH', 'WEAPON_BATTLEAXE', 'WEAPON_STONE_HATCHET', 'WEAPON_PISTOL',
  'WEAPON_COMBATPISTOL', 'WEAPON_APPISTOL', 'WEAPON_PISTOL50', 'WEAPON_SNSPISTOL', 'WEAPON_HEAVYPISTOL',
  'WEAPON_VINTAGEPISTOL', 'WEAPON_MARKSMANPISTOL', 'WEAPON_REVOLVER', 'WEAPON_DOUBLEACTION', 'WEAPON_CERAMICPISTOL',
  'WEAPON_NAVYREVOLVER', 'WEAPON_GADGETPISTOL', 'WEAPON_MICROSMG', 'WEAPON_SMG', 'WEAPON_ASSAULTSMG',
  'WEAPON_COMBATPDW', 'WEAPON_MACHINEPISTOL', 'WEAPON_MINISMG', 'WEAPON_TECPISTOL', 'WEAPON_PUMPSHOTGUN',
  'WEAPON_SAWNOFFSHOTGUN', 'WEAPON_ASSAULTSHOTGUN', 'WEAPON_BULLPUPSHOTGUN', 'WEAPON_MUSKET', 'WEAPON_HEAVYSHOTGUN',
  'WEAPON_DBSHOTGUN', 'WEAPON_AUTOSHOTGUN', 'WEAPON_COMBATSHOTGUN', 'WEAPON_ASSAULTRIFLE', 'WEAPON_CARBINERIFLE',
  'WEAPON_ADVANCEDRIFLE', 'WEAPON_SPECIALCARBINE', 'WEAPON_BULLPUPRIFLE', 'WEAPON_COMPACTRIFLE',
  'WEAPON_MILITARYRIFLE', 'WEAPON_HEAVYRIFLE', 'WEAPON_TACTICALRIFLE', 'WEAPON_SERVICECARBINE', 'WEAPON_BATTLERIFLE',
  'WEAPON_MG', 'WEAPON_COMBATMG', 'WEAPON_GUSENBERG', 'WEAPON_SNIPERRIFLE', 'WEAPON_HEAVYSNIPER',
  'WEAPON_MARKSMANRIFLE', 'WEAPON_PRECISIONRIFLE', 'WEAPON_RPG', 'WEAPON_GRENADELAUNCHER', 'WEAPON_MINIGUN',
  'WEAPON_FIREWORK', 'WEAPON_RAILGUN', 'WEAPON_HOMINGLAUNCHER', 'WEAPON_COMPACTLAUNCHER', 'WEAPON_GRENADE',
  'WEAPON_STICKYBOMB', 'WEAPON_MOLOTOV', 'WEAPON_PROXMINE', 'WEAPON_PIPEBOMB', 'WEAPON_SMOKEGRENADE', 'WEAPON_FLARE',
}

local menuOpen = false
local view = nil
local snapshot = nil
local previewBusy = false
local applied = { ped = nil, invincible = nil, infiniteAmmo = nil, fastRun = nil }

local function unlockAll()
  return GetConvarInt('kelvo_unlock_all', 0) == 1
end

local function wanted(key)
  return unlockAll() and snapshot ~= nil and type(snapshot.settings) == 'table' and snapshot.settings[key] == true
end

local function notify(text, ok)
  if menuOpen then SendNUIMessage({ type = 'notice', text = text, ok = ok ~= false }) end
  TriggerEvent('chat:addMessage', { args = { 'Kelvo', text } })
end

local function openView(name, data)
  menuOpen = true
  view = name
  SetNuiFocus(true, true)
  SendNUIMessage({ type = 'open', view = name, data = data, profile = snapshot })
end

local function closeMenu()
  if not menuOpen then return end
  menuOpen = false
  view = nil
  SetNuiFocus(false, false)
  SendNUIMessage({ type = 'close' })
end

-- Settings ---------------------------------------------------------------

local function applySettings()
  if snapshot == nil then return end
  local ped = PlayerPedId()
  if applied.ped ~= ped then
    applied = { ped = ped, invincible = nil, infiniteAmmo = nil, fastRun = nil }
  end
  local function apply(key, value, fn)
    local last = applied[key]
    if last ~= value and (value or last) then
      fn(value)
      applied[key] = value
    end
  end
  apply('invincible', wanted('invincible'), function(on)
    SetPlayerInvincible(PlayerId(), on)
    SetEntityInvincible(ped, on)
  end)
  apply('infiniteAmmo', wanted('infiniteAmmo'), function(on) SetPedInfiniteAmmoClip(ped, on) end)
  apply('fastRun', wanted('fastRun'), function(on)
    local multiplier = on and 1.2 or 1.0
    SetRunSprintMultiplierForPlayer(PlayerId(), multiplier)
    SetSwimMultiplierForPlayer(PlayerId(), 1.0)
  end)
  if wanted('noWanted') then ClearPlayerWantedLevel(PlayerId()) end
end

CreateThread(function()
  while true do
    applySettings()
    Wait(1000)
  end
end)

CreateThread(function()
  while true do
    if wanted('superJump') or wanted('noWanted') then
      if wanted('superJump') then SetSuperJumpThisFrame(PlayerId()) end
      if wanted('noWanted') then ClearPlayerWantedLevel(PlayerId()) end
      Wait(0)
    else
      Wait(500)
    end
  end
end)

-- Weapons and vehicles ---------------------------------------------------

local function giveAllWeapons()
  local ped = PlayerPedId()
  for _, weapon in ipairs(ALL_WEAPONS) do GiveWeaponToPed(ped, GetHashKey(weapon), 999, false, false) end
end

local function spawnVehicle(model)
  if type(model) ~= 'string' then return false, 'Enter a vehicle model name.' end
  model = string.lower(model)
  if #model < 1 or #model > 40 or not model:match('^[%w_]+$') then return false, 'Enter a valid vehicle model name.' end
  local hash = GetHashKey(model)
  if not IsModelInCdimage(hash) or not IsModelAVehicle(hash) then
    return false, 'Vehicle not found. Check that its resource is enabled.'
  end
  RequestModel(hash)
  local waited = 0
  while not HasModelLoaded(hash) and waited < 10000 do
    Wait(50)
    waited = waited + 50
  end
  if not HasModelLoaded(hash) then return false, 'Vehicle could not be loaded.' end
  local ped = PlayerPedId()
  local coords = GetOffsetFromEntityInWorldCoords(ped, 0.0, 0.0, 0.0)
  local vehicle = CreateVehicle(hash, coords.x + 3.0, coords.y, coords.z, GetEntityHeading(ped), true, false)
  SetModelAsNoLongerNeeded(hash)
  if vehicle == 0 then return false, 'Vehicle could not be created.' end
  SetVehicleOnGroundProperly(vehicle)
  TaskWarpPedIntoVehicle(ped, vehicle, -1)
  return true, model .. ' ready.', model
end

local function teleport(id)
  local destination
  for _, d in ipairs(DESTINATIONS) do
    if d.id == id then destination = d end
  end
  if destination == nil then return false, 'Unknown destination.' end
  local ped = PlayerPedId()
  local vehicle = GetVehiclePedIsIn(ped, false)
  if vehicle ~= 0 and GetPedInVehicleSeat(vehicle, -1) ~= ped then
    return false, 'Only the driver can teleport a vehicle.'
  end
  local entity = vehicle ~= 0 and vehicle or ped
  DoScreenFadeOut(250)
  local waited = 0
  while not IsScreenFadedOut() and waited < 1000 do
    Wait(50)
    waited = waited + 50
  end
  FreezeEntityPosition(entity, true)
  SetEntityCoords(entity, destination.x, destination.y, destination.z, false, false, false, false)
  SetEntityHeading(entity, destination.heading)
  waited = 0
  while not HasCollisionLoadedAroundEntity(entity) and waited < 3000 do
    RequestCollisionAtCoord(destination.x, destination.y, destination.z)
    Wait(50)
    waited = waited + 50
  end
  if vehicle ~= 0 then
    SetVehicleOnGroundProperly(vehicle)
    SetVehicleEngineOn(vehicle, true, true, false)
  end
  FreezeEntityPosition(entity, false)
  DoScreenFadeIn(250)
  return true, 'Teleported to ' .. destination.name .. '.'
end

-- Vehicle previews --------------------------------------------------------

local function inCatalogue(model)
  for _, v in ipairs(VEHICLES) do
    if v.model == model then return true end
  end
  return false
end

local function capturePreview(model)
  if GetResourceState('kelvo_screenshot') ~= 'started' then return false, nil, 'Preview helper is not running.' end
  local hash = GetHashKey(model)
  if not IsModelInCdimage(hash) or not IsModelAVehicle(hash) then return false, nil, 'Vehicle is not installed.' end
  RequestModel(hash)
  local waited = 0
  while not HasModelLoaded(hash) and waited < 10000 do
    Wait(50)
    waited = waited + 50
  end
  if not HasModelLoaded(hash) then return false, nil, 'Vehicle model timed out.' end
  local x, y, z = -1035.0, -2710.0, 13.8
  SetFocusPosAndVel(x, y, z, 0.0, 0.0, 0.0)
  RequestCollisionAtCoord(x, y, z)
  Wait(150)
  local vehicle = CreateVehicle(hash, x, y, z, 155.0, false, false)
  SetModelAsNoLongerNeeded(hash)
  if vehicle == 0 then
    ClearFocus()
    return false, nil, 'Could not create preview.'
  end
  SetEntityAsMissionEntity(vehicle, true, true)
  SetVehicleOnGroundProperly(vehicle)
  SetVehicleCustomPrimaryColour(vehicle, 220, 225, 235)
  SetVehicleDirtLevel(vehicle, 0.0)
  FreezeEntityPosition(vehicle, true)
  waited = 0
  while not HasCollisionLoadedAroundEntity(vehicle) and waited < 2000 do
    Wait(50)
    waited = waited + 50
  end
  local minimum, maximum = GetModelDimensions(hash)
  local size = math.max(maximum.x - minimum.x, maximum.y - minimum.y)
  local d = math.max(7.5, 1.9 * size)
  local offset = GetOffsetFromEntityInWorldCoords(vehicle, 0.55 * d, d, 0.28 * d)
  local camera = CreateCamWithParams('DEFAULT_SCRIPTED_CAMERA', offset.x, offset.y, offset.z, 0.0, 0.0, 0.0, 45.0, false, 0)
  local target = GetOffsetFromEntityInWorldCoords(vehicle, 0.0, 0.0, 0.8)
  PointCamAtCoord(camera, target.x, target.y, target.z)
  SetCamActive(camera, true)
  RenderScriptCams(true, false, 0, true, true)

  local result = nil
  CreateThread(function()
    while result == nil do
      HideHudAndRadarThisFrame()
      Wait(0)
    end
  end)
  Wait(600)
  local deadline = GetGameTimer() + 7000
  local ok, err = pcall(function()
    exports['kelvo_screenshot']:requestScreenshot({ encoding = 'jpg', quality = 0.68 }, function(data)
      if result ~= nil then return end
      if type(data) == 'string' and data:sub(1, 11) == 'data:image/' then
        result = { true, data, nil }
      else
        result = { false, nil, 'Preview capture failed.' }
      end
    end)
  end)
  if not ok then result = { false, nil, tostring(err) } end
  while result == nil and GetGameTimer() < deadline do Wait(50) end
  if result == nil then result = { false, nil, 'Preview capture timed out.' } end

  RenderScriptCams(false, false, 0, true, true)
  DestroyCam(camera, false)
  DeleteEntity(vehicle)
  ClearFocus()
  return result[1], result[2], result[3]
end

-- Page callbacks -----------------------------------------------------------

local function callback(name, requirement, handler)
  RegisterNUICallback(name, function(body, cb)
    local allowed, refusal = requirement(body or {})
    if not allowed then
      cb({ ok = false, message = refusal })
      return
    end
    handler(body or {}, cb)
  end)
end

local function freeplay(refusal)
  return function()
    if view == 'freeplay' and unlockAll() then return true end
    return false, refusal or 'Freeplay is disabled.'
  end
end
local function inView(name)
  return function() return view == name, nil end
end

RegisterNUICallback('close', function(_, cb)
  closeMenu()
  cb({ ok = true })
end)

callback('spawnVehicle', freeplay(), function(body, cb)
  local ok, message, model = spawnVehicle(body.model)
  if ok then TriggerServerEvent('kelvo:world:saveFreeplayVehicle', model) end
  cb({ ok = ok, message = message })
end)

callback('captureVehicle', function(body)
  if view ~= 'freeplay' or not unlockAll() or previewBusy or type(body.model) ~= 'string' or not inCatalogue(body.model) then
    return false, 'Preview unavailable.'
  end
  return true
end, function(body, cb)
  previewBusy = true
  local ok, image, message = capturePreview(body.model)
  previewBusy = false
  cb({ ok = ok, image = image, message = message })
end)

callback('teleport', freeplay(), function(body, cb)
  local ok, message = teleport(body.id)
  cb({ ok = ok, message = message })
end)

callback('setSetting', function(body)
  if view ~= 'freeplay' or not unlockAll() or type(body.key) ~= 'string' or type(body.enabled) ~= 'boolean' then
    return false, 'Freeplay is disabled.'
  end
  return true
end, function(body, cb)
  TriggerServerEvent('kelvo:world:setSetting', body.key, body.enabled)
  cb({ ok = true, message = 'Saving setting...' })
end)

callback('allWeapons', freeplay(), function(_, cb)
  TriggerServerEvent('kelvo:world:claimWeapons')
  cb({ ok = true, message = 'Saving your weapons...' })
end)

callback('heal', freeplay(), function(_, cb)
  local ped = PlayerPedId()
  SetEntityHealth(ped, GetEntityMaxHealth(ped))
  SetPedArmour(ped, 100)
  ClearPlayerWantedLevel(PlayerId())
  TriggerServerEvent('kelvo:world:saveArmour')
  cb({ ok = true, message = 'Health and armour restored.' })
end)

callback('repair', freeplay(), function(_, cb)
  local vehicle = GetVehiclePedIsIn(PlayerPedId(), false)
  if vehicle == 0 then
    cb({ ok = false, message = 'Enter a vehicle first.' })
    return
  end
  SetVehicleFixed(vehicle)
  SetVehicleDirtLevel(vehicle, 0.0)
  cb({ ok = true, message = 'Vehicle repaired.' })
end)

callback('purchase', inView('shop'), function(body, cb)
  TriggerServerEvent('kelvo:world:purchase', body.kind, body.id)
  cb({ ok = true })
end)

callback('sendMessage', inView('phone'), function(body, cb)
  TriggerServerEvent('kelvo:world:sendMessage', tonumber(body.target), body.text)
  cb({ ok = true, message = 'Sending...' })
end)

callback('spawnOwned', inView('phone'), function(body, cb)
  TriggerServerEvent('kelvo:world:spawnOwnedVehicle', body.model)
  cb({ ok = true })
end)

callback('useSnack', inView('phone'), function(_, cb)
  TriggerServerEvent('kelvo:world:useSnack')
  cb({ ok = true })
end)

-- Commands and keys ---------------------------------------------------------

RegisterCommand('kelvomenu', function()
  if menuOpen then return closeMenu() end
  if not unlockAll() then return notify('Unlock all is disabled by the host.', false) end
  openView('freeplay', { vehicles = VEHICLES, destinations = DESTINATIONS, settings = SETTINGS })
end, false)
RegisterKeyMapping('kelvomenu', 'Open Kelvo Freeplay', 'keyboard', 'F6')

RegisterCommand('kelvophone', function()
  if menuOpen then return closeMenu() end
  TriggerServerEvent('kelvo:world:requestPhone')
end, false)
RegisterKeyMapping('kelvophone', 'Open Kelvo Phone', 'keyboard', 'F7')

-- Server events -------------------------------------------------------------

local function handler(name, fn)
  RegisterNetEvent('kelvo:world:' .. name)
  AddEventHandler('kelvo:world:' .. name, fn)
end

handler('snapshot', function(data, restore, openName)
  snapshot = data
  applySettings()
  if restore then
    SetTimeout(400, function()
      local ped = PlayerPedId()
      if snapshot.allWeapons then giveAllWeapons() end
      if snapshot.armour then SetPedArmour(ped, 100) end
      for _, weapon in ipairs(snapshot.weapons or {}) do GiveWeaponToPed(ped, GetHashKey(weapon), 250, false, false) end
    end)
  end
  if openName == 'phone' then
    openView('phone', nil)
  elseif menuOpen then
    SendNUIMessage({ type = 'profile', profile = snapshot })
  end
end)

handler('shop', function(data)
  if menuOpen and view == 'shop' then
    SendNUIMessage({ type = 'shop', data = data })
  else
    openView('shop', data)
  end
end)

handler('notice', function(text, ok) notify(text, ok) end)
handler('grantAllWeapons', function()
  if not IsEntityDead(PlayerPedId()) then giveAllWeapons() end
end)
handler('grantWeapon', function(weapon) GiveWeaponToPed(PlayerPedId(), GetHashKey(weapon), 250, false, false) end)
handler('armour', function() SetPedArmour(PlayerPedId(), 100) end)
handler('healSnack', function()
  local ped = PlayerPedId()
  SetEntityHealth(ped, math.min(GetEntityHealth(ped) + 40, GetEntityMaxHealth(ped)))
  notify('Snack used.', true)
end)
handler('spawnVehicle', function(model)
  local ok, message = spawnVehicle(model)
  notify(message, ok)
end)

AddEventHandler('playerSpawned', function()
  SetTimeout(1200, function() TriggerServerEvent('kelvo:world:requestProfile') end)
end)

AddEventHandler('onClientResourceStart', function(name)
  if name ~= RESOURCE then return end
  SetTimeout(1500, function() TriggerServerEvent('kelvo:world:requestProfile') end)
end)

AddEventHandler('onClientResourceStop', function(name)
  if name ~= RESOURCE then return end
  closeMenu()
  previewBusy = false
  RenderScriptCams(false, false, 0, true, true)
  ClearFocus()
  local ped = PlayerPedId()
  if applied.invincible then
    SetPlayerInvincible(PlayerId(), false)
    SetEntityInvincible(ped, false)
  end
  if applied.infiniteAmmo then SetPedInfiniteAmmoClip(ped, false) end
  if applied.fastRun then SetRunSprintMultiplierForPlayer(PlayerId(), 1.0) end
end)

-- Shops ---------------------------------------------------------------------

CreateThread(function()
  for _, shop in ipairs(SHOPS) do
    local blip = AddBlipForCoord(shop.x, shop.y, shop.z)
    SetBlipSprite(blip, shop.sprite)
    SetBlipScale(blip, 0.72)
    SetBlipAsShortRange(blip, true)
    BeginTextCommandSetBlipName('STRING')
    AddTextComponentSubstringPlayerName(shop.title)
    EndTextCommandSetBlipName(blip)
  end
  while true do
    local coords = GetEntityCoords(PlayerPedId())
    local near = false
    for _, shop in ipairs(SHOPS) do
      local distance = #(coords - vector3(shop.x, shop.y, shop.z))
      if distance < 18.0 then
        near = true
        DrawMarker(1, shop.x, shop.y, shop.z - 1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.6, 1.6, 0.4, 90, 200, 140, 140,
          false, false, 2, false, nil, nil, false)
        if distance < 2.4 and not menuOpen then
          BeginTextCommandDisplayHelp('STRING')
          AddTextComponentSubstringPlayerName('Press ~INPUT_CONTEXT~ to open ' .. shop.title)
          EndTextCommandDisplayHelp(0, false, true, -1)
          if IsControlJustReleased(0, 38) then TriggerServerEvent('kelvo:world:requestShop', shop.kind) end
        end
      end
    end
    Wait(near and 0 or 1000)
  end
end)
