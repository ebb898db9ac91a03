# The dependencies of a Windows build (see cmake/toolchains/mingw-w64.cmake): the static libraries
# that scripts/windows/build-deps.sh cross-built into NIMBREL_WINDOWS_DEPS, under the imported
# target names the Linux build gets from find_package, so that the rest of the build is the same.
set(deps ${NIMBREL_WINDOWS_DEPS})
foreach(lib curl sqlite3 utf8proc)
  if(NOT EXISTS ${deps}/lib/lib${lib}.a)
    message(FATAL_ERROR "${deps}/lib/lib${lib}.a is missing: run scripts/windows/build-deps.sh")
  endif()
endforeach()

find_package(Threads REQUIRED)

add_library(CURL::libcurl STATIC IMPORTED GLOBAL)
set_target_properties(CURL::libcurl PROPERTIES IMPORTED_LOCATION ${deps}/lib/libcurl.a
  INTERFACE_INCLUDE_DIRECTORIES ${deps}/include INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;bcrypt;secur32;advapi32;iphlpapi;normaliz")

add_library(SQLite::SQLite3 STATIC IMPORTED GLOBAL)
set_target_properties(SQLite::SQLite3 PROPERTIES IMPORTED_LOCATION ${deps}/lib/libsqlite3.a
  INTERFACE_INCLUDE_DIRECTORIES ${deps}/include)

add_library(PkgConfig::UTF8PROC STATIC IMPORTED GLOBAL)
set_target_properties(PkgConfig::UTF8PROC PROPERTIES IMPORTED_LOCATION ${deps}/lib/libutf8proc.a
  INTERFACE_INCLUDE_DIRECTORIES ${deps}/include INTERFACE_COMPILE_DEFINITIONS UTF8PROC_STATIC)

# Boost.JSON and Boost.URL header-only: their sources are compiled into the library once
# (src/platform/windows/BoostSources.cpp).
foreach(component json url)
  add_library(Boost::${component} INTERFACE IMPORTED GLOBAL)
  set_target_properties(Boost::${component} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${deps}/include
    INTERFACE_COMPILE_DEFINITIONS "BOOST_ALL_NO_LIB;_WIN32_WINNT=0x0A00;WIN32_LEAN_AND_MEAN;NOMINMAX"
    INTERFACE_LINK_LIBRARIES "ws2_32;mswsock")
endforeach()

# libstdc++, libgcc and winpthreads linked in: nimbrel.dll and the test programs need no DLL
# beyond Windows' own.
add_link_options(-static)
