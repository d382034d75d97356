# The FiveM feature's own two server resources: text assets of the build,
# embedded into the program as one generated source of the feature's
# library, in the order they are written.
set(KELVO_FIVEM_ASSETS
  kelvo_screenshot/fxmanifest.lua
  kelvo_screenshot/client.js
  kelvo_screenshot/ui.html
  kelvo_screenshot/LICENSE
  kelvo_screenshot/THREE_LICENSE
  kelvo_freeplay/fxmanifest.lua
  kelvo_freeplay/client.lua
  kelvo_freeplay/server.lua
  kelvo_freeplay/ui/index.html)
set(kelvo_fivem_assets_dir ${CMAKE_CURRENT_LIST_DIR})
set(kelvo_fivem_assets_out ${CMAKE_BINARY_DIR}/generated/fivem/builtin_assets.cpp)
set(kelvo_fivem_assets_inputs "")
foreach(asset IN LISTS KELVO_FIVEM_ASSETS)
  list(APPEND kelvo_fivem_assets_inputs ${kelvo_fivem_assets_dir}/${asset})
endforeach()
string(REPLACE ";" "," kelvo_fivem_assets_list "${KELVO_FIVEM_ASSETS}")
add_custom_command(
  OUTPUT ${kelvo_fivem_assets_out}
  COMMAND ${CMAKE_COMMAND} -DOUT=${kelvo_fivem_assets_out} -DDIR=${kelvo_fivem_assets_dir}
          -DFILES=${kelvo_fivem_assets_list} -P ${kelvo_fivem_assets_dir}/embed.cmake
  DEPENDS ${kelvo_fivem_assets_inputs} ${kelvo_fivem_assets_dir}/embed.cmake
  COMMENT "Embedding the FiveM resources"
  VERBATIM)
target_sources(kelvo_fivem PRIVATE ${kelvo_fivem_assets_out})
