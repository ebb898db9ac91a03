# libnimbrel for 64-bit Windows, as the SDK zip holds it: find_package(nimbrel CONFIG REQUIRED)
# with the zip's folder on CMAKE_PREFIX_PATH. It gives one target, nimbrel::nimbrel_shared:
# bin/nimbrel.dll with the headers and the import library for the compiler at hand,
# lib/nimbrel.lib for MSVC and clang-cl (the C interface), lib/libnimbrel.dll.a for MinGW-w64
# (the C interface, and the C++ one for programs built with the same MinGW-w64 GCC). Ship
# bin/nimbrel.dll beside the program.
get_filename_component(_nimbrel_root "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(NOT TARGET nimbrel::nimbrel_shared)
  if(MSVC)
    set(_nimbrel_implib "${_nimbrel_root}/lib/nimbrel.lib")
  else()
    set(_nimbrel_implib "${_nimbrel_root}/lib/libnimbrel.dll.a")
  endif()
  add_library(nimbrel::nimbrel_shared SHARED IMPORTED)
  set_target_properties(nimbrel::nimbrel_shared PROPERTIES
    IMPORTED_LOCATION "${_nimbrel_root}/bin/nimbrel.dll"
    IMPORTED_IMPLIB "${_nimbrel_implib}"
    INTERFACE_INCLUDE_DIRECTORIES "${_nimbrel_root}/include")
  unset(_nimbrel_implib)
endif()
set(nimbrel_DLL "${_nimbrel_root}/bin/nimbrel.dll")
unset(_nimbrel_root)
