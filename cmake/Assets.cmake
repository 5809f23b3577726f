# Front-end assets: every file under frontend/ plus the three libraries, as
# published by npm, at the paths the page loads them from. Each is stored as
# one Brotli stream. Also the window's icons and the desktop entry.
set(KV_FRONTEND_DIR ${CMAKE_SOURCE_DIR}/frontend)
set(KV_NODE_MODULES ${CMAKE_SOURCE_DIR}/node_modules)

file(GLOB_RECURSE KV_FRONTEND_FILES CONFIGURE_DEPENDS ${KV_FRONTEND_DIR}/*)
# Editor leftovers and hidden files are not part of the page.
list(FILTER KV_FRONTEND_FILES EXCLUDE REGEX "/\\.[^/]*$|~$|\\.(tmp|swp|orig|bak)$")
list(SORT KV_FRONTEND_FILES)

set(KV_LIBRARY_ASSETS
  "/assets/js/bootstrap.bundle.min.js=${KV_NODE_MODULES}/bootstrap/dist/js/bootstrap.bundle.min.js"
  "/assets/css/adminlte.min.css=${KV_NODE_MODULES}/admin-lte/dist/css/adminlte.min.css"
  "/assets/js/adminlte.min.js=${KV_NODE_MODULES}/admin-lte/dist/js/adminlte.min.js"
  "/assets/css/bootstrap-icons.min.css=${KV_NODE_MODULES}/bootstrap-icons/font/bootstrap-icons.min.css"
  "/assets/css/fonts/bootstrap-icons.woff=${KV_NODE_MODULES}/bootstrap-icons/font/fonts/bootstrap-icons.woff"
  "/assets/css/fonts/bootstrap-icons.woff2=${KV_NODE_MODULES}/bootstrap-icons/font/fonts/bootstrap-icons.woff2")
set(KV_LIBRARY_ENTRIES "")
foreach(entry ${KV_LIBRARY_ASSETS})
  string(REGEX REPLACE "^[^=]*=" "" library_file "${entry}")
  if(NOT EXISTS "${library_file}")
    message(FATAL_ERROR "${library_file} is missing: run scripts/install-deps.sh (npm ci)")
  endif()
  list(APPEND KV_LIBRARY_ENTRIES "as=${entry}")
endforeach()

# Rewritten only when the set of files changes, so a removed file leaves the table.
string(REPLACE ";" "\n" KV_ASSET_LIST "${KV_FRONTEND_FILES};${KV_LIBRARY_ASSETS}")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/gen/assets.list CONTENT "${KV_ASSET_LIST}\n")

kv_embed(OUTPUT ${CMAKE_BINARY_DIR}/gen/embedded_assets.cpp
         SYMBOL assets BASE ${KV_FRONTEND_DIR} BROTLI
         FILES ${KV_FRONTEND_FILES}
         PREFIXED ${KV_LIBRARY_ENTRIES}
         DEPENDS ${CMAKE_BINARY_DIR}/gen/assets.list)

# The window's icon (all sizes), kept in the program so it needs no install.
set(KV_ICON_SIZES 16 24 32 48 64 128 256)
set(KV_ICON_FILES "")
foreach(size ${KV_ICON_SIZES})
  list(APPEND KV_ICON_FILES ${CMAKE_SOURCE_DIR}/packaging/icons/${size}x${size}.png)
endforeach()
kv_embed(OUTPUT ${CMAKE_BINARY_DIR}/gen/embedded_icons.cpp
         SYMBOL icons BASE ${CMAKE_SOURCE_DIR}/packaging/icons
         FILES ${KV_ICON_FILES})

set(KV_ASSET_SOURCES ${CMAKE_BINARY_DIR}/gen/embedded_assets.cpp ${CMAKE_BINARY_DIR}/gen/embedded_icons.cpp)

# Desktop integration in place of the Windows icon and version resources.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/com.kestrova.desktop.desktop DESTINATION share/applications)
foreach(size ${KV_ICON_SIZES})
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/icons/${size}x${size}.png
          DESTINATION share/icons/hicolor/${size}x${size}/apps RENAME com.kestrova.desktop.png)
endforeach()
