# AddressSanitizer and UndefinedBehaviorSanitizer over every target. The page
# extension runs inside WebKit's own (uninstrumented) web process, so the
# runtime is the shared one: the end-to-end harness preloads it into the
# program it starts, and the web process inherits that.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "QUILLON_SANITIZE needs clang (CC=clang CXX=clang++)")
endif()

set(QUILLON_SANITIZER_FLAGS
  -fsanitize=address,undefined,float-cast-overflow
  -fno-sanitize-recover=undefined,float-cast-overflow
  # Library code built without our type information (the script engine's own
  # shared pointers) fails the dynamic-type check although it is sound.
  -fno-sanitize=vptr
  -fno-omit-frame-pointer
  -shared-libsan)
add_compile_options(${QUILLON_SANITIZER_FLAGS})
add_link_options(${QUILLON_SANITIZER_FLAGS})

execute_process(
  COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libclang_rt.asan-${CMAKE_SYSTEM_PROCESSOR}.so
  OUTPUT_VARIABLE QUILLON_SANITIZER_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT EXISTS "${QUILLON_SANITIZER_RUNTIME}")
  message(FATAL_ERROR "no shared AddressSanitizer runtime found (${QUILLON_SANITIZER_RUNTIME})")
endif()
add_compile_definitions(QUILLON_SANITIZER_RUNTIME="${QUILLON_SANITIZER_RUNTIME}")
# Programs find the shared runtime where the compiler keeps it.
get_filename_component(QUILLON_SANITIZER_RUNTIME_DIR "${QUILLON_SANITIZER_RUNTIME}" DIRECTORY)
list(APPEND CMAKE_BUILD_RPATH "${QUILLON_SANITIZER_RUNTIME_DIR}")
