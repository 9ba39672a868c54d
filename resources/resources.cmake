# The Windows resources of korvel-setup.exe: the version resource and the emblem as an icon group.
# Included by the top-level CMakeLists.txt after all targets exist.
if(NOT WIN32 OR NOT TARGET korvel-setup)
  return()
endif()
enable_language(RC)

if(NOT KORVEL_RELEASE MATCHES "^[0-9]+$" OR KORVEL_RELEASE GREATER 65535)
  message(FATAL_ERROR "KORVEL_RELEASE must be a number from 0 to 65535 (got '${KORVEL_RELEASE}')")
endif()
math(EXPR KORVEL_RC_RELEASE "${KORVEL_RELEASE}")  # drops leading zeros

set(korvel_icon_dir ${CMAKE_CURRENT_LIST_DIR}/icons)
set(KORVEL_RC_ICONS "")
set(KORVEL_RC_ICON_ENTRIES "")
set(korvel_icon_files "")
set(korvel_icon_id 1)
foreach(size 256 128 64 48 32 24 16)
  set(png ${korvel_icon_dir}/emblem-${size}.png)
  file(SIZE ${png} bytes)
  math(EXPR side "${size} % 256")
  math(EXPR width_height "${side} + ${side} * 256")
  string(APPEND KORVEL_RC_ICONS "${korvel_icon_id} 3 \"${png}\"\n")
  string(APPEND KORVEL_RC_ICON_ENTRIES "  ${width_height}, 0, 1, 32, ${bytes}L, ${korvel_icon_id},\n")
  list(APPEND korvel_icon_files ${png})
  math(EXPR korvel_icon_id "${korvel_icon_id} + 1")
endforeach()
string(REGEX REPLACE ",\n$" "" KORVEL_RC_ICON_ENTRIES "${KORVEL_RC_ICON_ENTRIES}")
# The sizes above are read when configuring: a re-rendered icon reconfigures.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${korvel_icon_files})

set(korvel_rc ${CMAKE_BINARY_DIR}/resources/korvel-setup.rc)
configure_file(${CMAKE_CURRENT_LIST_DIR}/korvel-setup.rc.in ${korvel_rc} @ONLY)
set_source_files_properties(${korvel_rc} PROPERTIES OBJECT_DEPENDS "${korvel_icon_files}")
target_sources(korvel-setup PRIVATE ${korvel_rc})
