# The compiler and linker settings of everything built from these sources: the project's own
# trees, and the programs scripts/vornbuild builds (cmake/program). VORN_ROOT is the source
# root; VORN_WIN32 says whether the tree is the Windows one.
get_filename_component(VORN_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  set(VORN_WIN32 ON)
else()
  set(VORN_WIN32 OFF)
endif()

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS ON)
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo)
endif()
add_compile_options(-Wall -Wextra)
# Floating point in SSE2 registers, which every processor the Windows target runs on has: each
# operation rounds once to a double, where the x87 unit, at its extended precision, may round
# twice. Without vectorisation, which would otherwise merge the interpreter's adjacent stores
# of registers into slower vector stores.
add_compile_options(-msse2 -mfpmath=sse -fno-tree-vectorize)

if(VORN_WIN32)
  add_compile_definitions(_WIN32_WINNT=0x0602 WINVER=0x0602 UNICODE _UNICODE)
  add_link_options(-static)
  # What the Windows tree delivers carries no path of the machine it was built on, and two
  # checkouts build the same bytes: objects name their sources relative to the source and build
  # directories (in debug information and __FILE__), and executables carry no link time.
  add_compile_options(-ffile-prefix-map=${VORN_ROOT}=. -ffile-prefix-map=${CMAKE_BINARY_DIR}=.)
  add_link_options(-Wl,--no-insert-timestamp)
else()
  # Position-dependent code, as in the Windows tree: on i386, position independence takes a
  # register from the interpreter and a call from every function that reaches a global.
  add_compile_options(-fno-pie)
  add_link_options(-no-pie)
endif()
