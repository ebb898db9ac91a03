# The dependencies of a build that links them into the library: the Windows build, and the
# distribution build for Linux (NIMBREL_BUNDLED_DEPS). They are the static libraries that
# scripts/windows/build-deps.sh or scripts/dist/build-deps.sh built from Debian's source
# packages into that prefix, given the imported target names the Linux build gets from
# find_package, so that the rest of the build is the same.
set(deps ${NIMBREL_BUNDLED_DEPS})
foreach(lib curl sqlite3 utf8proc)
  if(NOT EXISTS ${deps}/lib/lib${lib}.a)
    message(FATAL_ERROR "${deps}/lib/lib${lib}.a is missing: run scripts/windows/build-deps.sh "
      "or scripts/dist/build-deps.sh")
  endif()
endforeach()

find_package(Threads REQUIRED)

if(WIN32)
  # libcurl over Windows' own TLS (Schannel).
  set(curl_libs ws2_32 crypt32 bcrypt secur32 advapi32 iphlpapi normaliz)
  set(boost_definitions BOOST_ALL_NO_LIB _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
  set(boost_libs ws2_32 mswsock)
  set(tls_archives "")
else()
  # libcurl over mbedTLS, linked in too.
  set(tls_archives ${deps}/lib/libmbedtls.a ${deps}/lib/libmbedx509.a ${deps}/lib/libmbedcrypto.a)
  set(curl_libs ${tls_archives} Threads::Threads)
  set(boost_definitions BOOST_ALL_NO_LIB)
  set(boost_libs "")
endif()
# What the static library needs besides itself, for the installed packages
# (cmake/NimbrelInstall.cmake installs the archives into <libdir>/nimbrel/): the archives in
# link order, then the system's libraries that they and the library's own Windows calls use.
set(NIMBREL_BUNDLED_ARCHIVES ${deps}/lib/libcurl.a ${tls_archives} ${deps}/lib/libsqlite3.a
  ${deps}/lib/libutf8proc.a)
if(WIN32)
  set(NIMBREL_BUNDLED_SYSTEM_LIBS ws2_32 crypt32 bcrypt secur32 advapi32 iphlpapi normaliz mswsock
    shell32 ole32 uuid)
else()
  set(NIMBREL_BUNDLED_SYSTEM_LIBS "")
endif()

add_library(CURL::libcurl STATIC IMPORTED GLOBAL)
set_target_properties(CURL::libcurl PROPERTIES IMPORTED_LOCATION ${deps}/lib/libcurl.a
  INTERFACE_INCLUDE_DIRECTORIES ${deps}/include INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "${curl_libs}")

add_library(SQLite::SQLite3 STATIC IMPORTED GLOBAL)
set_target_properties(SQLite::SQLite3 PROPERTIES IMPORTED_LOCATION ${deps}/lib/libsqlite3.a
  INTERFACE_INCLUDE_DIRECTORIES ${deps}/include)

add_library(PkgConfig::UTF8PROC STATIC IMPORTED GLOBAL)
set_target_properties(PkgConfig::UTF8PROC PROPERTIES IMPORTED_LOCATION ${deps}/lib/libutf8proc.a
  INTERFACE_INCLUDE_DIRECTORIES ${deps}/include INTERFACE_COMPILE_DEFINITIONS UTF8PROC_STATIC)

# Boost.JSON and Boost.URL header-only: their sources are compiled into the library once
# (src/platform/bundled/BoostSources.cpp).
foreach(component json url)
  add_library(Boost::${component} INTERFACE IMPORTED GLOBAL)
  set_target_properties(Boost::${component} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${deps}/include
    INTERFACE_COMPILE_DEFINITIONS "${boost_definitions}"
    INTERFACE_LINK_LIBRARIES "${boost_libs}")
endforeach()

# Every function and datum in a section of its own, so that the linker keeps only what the
# library calls (--gc-sections, below) of the library and of what it links in.
add_compile_options(-ffunction-sections -fdata-sections)
if(WIN32)
  # libstdc++, libgcc and winpthreads linked in: nimbrel.dll and the test programs need no DLL
  # beyond Windows' own.
  add_link_options(-static)
endif()
