# Bit-reproducible Windows programs: two builds of one commit, in any two folders and at any two
# times, give the same bytes (scripts/check-reproducible builds a second time and compares).
# The version label comes from the commit (src/version), never from the clock.

# No build folder or source folder in the objects: __FILE__, assertion texts and any debug
# information name files relative to the source or build tree.
add_compile_options(
  "-ffile-prefix-map=${CMAKE_SOURCE_DIR}/="
  "-ffile-prefix-map=${CMAKE_BINARY_DIR}/=")

# No link time in the PE header (ld stamps the clock there by default).
add_link_options(-Wl,--no-insert-timestamp)

# Archive members without owner, group, mode or time (ar's D mode), so a library built twice is
# the same file and anything that looks into it sees no clock.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcD <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qD <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_FINISH "<CMAKE_RANLIB> -D <TARGET>")
endforeach()
