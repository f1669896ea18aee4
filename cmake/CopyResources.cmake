# resources/Info.json goes to the bundle's root, everything else to Resources/,
# keeping executable bits (install scripts are started directly).
file(REMOVE_RECURSE "${DST}/Resources")
file(MAKE_DIRECTORY "${DST}/Resources")
file(COPY "${SRC}/Info.json" DESTINATION "${DST}")
file(GLOB entries LIST_DIRECTORIES true "${SRC}/*")
foreach(entry ${entries})
  get_filename_component(name "${entry}" NAME)
  if(NOT name STREQUAL "Info.json")
    file(COPY "${entry}" DESTINATION "${DST}/Resources" USE_SOURCE_PERMISSIONS)
  endif()
endforeach()
