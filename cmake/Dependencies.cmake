# Every outside library the program links, gathered in one interface target.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenGL REQUIRED)

pkg_check_modules(SDL2 REQUIRED IMPORTED_TARGET sdl2)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(FREETYPE REQUIRED IMPORTED_TARGET freetype2)
pkg_check_modules(HARFBUZZ REQUIRED IMPORTED_TARGET harfbuzz)
pkg_check_modules(RSVG REQUIRED IMPORTED_TARGET librsvg-2.0 cairo)
pkg_check_modules(FONTCONFIG REQUIRED IMPORTED_TARGET fontconfig)
pkg_check_modules(EPOXY REQUIRED IMPORTED_TARGET epoxy)
pkg_check_modules(ENET REQUIRED IMPORTED_TARGET libenet)
pkg_check_modules(OPENSSL REQUIRED IMPORTED_TARGET libcrypto)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)

# DuckDB: the pinned C API that scripts/setup unpacks into its cache folder.
set(DUCKDB_ROOT "$ENV{DUCKDB_ROOT}" CACHE PATH "Folder holding include/duckdb.h and lib/libduckdb.so")
find_path(DUCKDB_INCLUDE_DIR duckdb.h PATHS ${DUCKDB_ROOT}/include NO_DEFAULT_PATH)
find_library(DUCKDB_LIBRARY duckdb PATHS ${DUCKDB_ROOT}/lib NO_DEFAULT_PATH)
if(NOT DUCKDB_INCLUDE_DIR OR NOT DUCKDB_LIBRARY)
  message(FATAL_ERROR "DuckDB not found under '${DUCKDB_ROOT}': run ./scripts/setup and pass -DDUCKDB_ROOT")
endif()
add_library(duckdb SHARED IMPORTED)
set_target_properties(duckdb PROPERTIES IMPORTED_LOCATION ${DUCKDB_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${DUCKDB_INCLUDE_DIR})
set(CMAKE_BUILD_RPATH ${DUCKDB_ROOT}/lib)
set(CMAKE_INSTALL_RPATH ${DUCKDB_ROOT}/lib)

add_library(brindlecot_deps INTERFACE)
target_link_libraries(brindlecot_deps INTERFACE
  PkgConfig::SDL2 PkgConfig::SQLITE3 PkgConfig::FREETYPE PkgConfig::HARFBUZZ PkgConfig::RSVG
  PkgConfig::FONTCONFIG PkgConfig::EPOXY PkgConfig::ENET PkgConfig::OPENSSL PkgConfig::SODIUM
  OpenGL::GL duckdb Threads::Threads ${CMAKE_DL_LIBS})
# Symbol names in crash reports come from the dynamic symbol table.
target_link_options(brindlecot_deps INTERFACE -rdynamic)
