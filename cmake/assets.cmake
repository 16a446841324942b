# The embedded front end: tv_asset_pack turns web/dist (the output of
# `npm run build` in web/) into a C++ source compiled into tv_config. Without a
# web/dist the table is empty, so the native build never waits for the front end.

add_library(tv_asset_packer STATIC "${PROJECT_SOURCE_DIR}/tools/asset_pack/packer.cpp")
target_include_directories(tv_asset_packer PUBLIC "${PROJECT_SOURCE_DIR}/tools")
target_link_libraries(tv_asset_packer PUBLIC tv_support PkgConfig::BROTLI)

add_executable(tv_asset_pack "${PROJECT_SOURCE_DIR}/tools/asset_pack/main.cpp")
target_link_libraries(tv_asset_pack PRIVATE tv_asset_packer)

set(TOVARINDLE_WEB_DIST "${PROJECT_SOURCE_DIR}/web/dist" CACHE PATH "The front end's build output to embed")
# Re-globbed at every build, so a new front-end build (new hashed names) is picked up.
file(GLOB_RECURSE _dist_files CONFIGURE_DEPENDS "${TOVARINDLE_WEB_DIST}/*")
set(_generated "${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp")
add_custom_command(
  OUTPUT "${_generated}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_BINARY_DIR}/generated"
  COMMAND tv_asset_pack "${TOVARINDLE_WEB_DIST}" "${_generated}"
  DEPENDS tv_asset_pack ${_dist_files}
  COMMENT "Embedding the front end from ${TOVARINDLE_WEB_DIST}"
  VERBATIM)
target_sources(tv_config PRIVATE "${_generated}")
target_link_libraries(tv_config PUBLIC PkgConfig::BROTLI)
