# Assembles the bundle's Info.json and Resources/ from resources/.
file(GLOB_RECURSE QUILLON_RESOURCE_FILES CONFIGURE_DEPENDS
     LIST_DIRECTORIES false "${CMAKE_SOURCE_DIR}/resources/*")
add_custom_command(
  OUTPUT "${QUILLON_BUNDLE_DIR}/Info.json" "${CMAKE_BINARY_DIR}/bundle-resources.stamp"
  COMMAND ${CMAKE_COMMAND} -DSRC=${CMAKE_SOURCE_DIR}/resources -DDST=${QUILLON_BUNDLE_DIR}
          -P ${CMAKE_SOURCE_DIR}/cmake/CopyResources.cmake
  COMMAND ${CMAKE_COMMAND} -E touch "${CMAKE_BINARY_DIR}/bundle-resources.stamp"
  DEPENDS ${QUILLON_RESOURCE_FILES} ${CMAKE_SOURCE_DIR}/cmake/CopyResources.cmake
  COMMENT "Assembling Quillon.app resources")
add_custom_target(bundle-resources ALL
  DEPENDS "${QUILLON_BUNDLE_DIR}/Info.json" "${CMAKE_BINARY_DIR}/bundle-resources.stamp")
