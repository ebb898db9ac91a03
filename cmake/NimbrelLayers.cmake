# The library's layers, one object library each (nimbrel_<layer>, from src/<layer>/), built
# into the one static and the one shared library. A layer names the layers it may use, and
# the build holds it to them: with NIMBREL_CHECK_LAYERS, each layer is linked with
# --no-undefined into a shared library of its own (nimbrel_check_<layer>) from its objects and
# those of the layers below it that it may use, and nothing else. A call into a layer above,
# or beside, is then an undefined symbol and fails the build. tests/layers checks the
# includes against the same edges.
#
# What differs between systems lives in a port folder of the layer, src/<layer>/<port>/, behind
# a header of the layer that every port implements; the build takes the files of the port it
# builds for (NIMBREL_PORT) and no other's. A new port is a folder, its keyword here, and its
# list in each layer that has ports.
#
#   nimbrel_layer(<layer> SOURCES <file>... [POSIX <file>...] [WINDOWS <file>...]
#                 [USES <layer>...])
set_property(GLOBAL PROPERTY NIMBREL_LAYERS "")
if(WIN32)
  set(NIMBREL_PORT windows)
else()
  set(NIMBREL_PORT posix)
endif()

function(nimbrel_layer layer)
  cmake_parse_arguments(PARSE_ARGV 1 L "" "" "SOURCES;POSIX;WINDOWS;USES")
  set(target nimbrel_${layer})
  string(TOUPPER ${NIMBREL_PORT} port)
  add_library(${target} OBJECT ${L_SOURCES} ${L_${port}})
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON POSITION_INDEPENDENT_CODE ON)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/include
    ${PROJECT_BINARY_DIR}/include ${PROJECT_SOURCE_DIR}/src)
  target_compile_definitions(${target} PRIVATE BOOST_ASIO_NO_DEPRECATED NIMBREL_BUILDING_LIBRARY)
  target_link_libraries(${target} PRIVATE ${NIMBREL_DEPS})
  nimbrel_warnings(${target})

  # The layers it may use, directly or through one it uses.
  set(reach ${layer})
  foreach(used IN LISTS L_USES)
    if(NOT TARGET nimbrel_${used})
      message(FATAL_ERROR "layer ${layer} uses ${used}, which is not defined before it")
    endif()
    target_link_libraries(${target} PUBLIC nimbrel_${used})
    get_property(below GLOBAL PROPERTY NIMBREL_REACH_${used})
    list(APPEND reach ${below})
  endforeach()
  list(REMOVE_DUPLICATES reach)
  set_property(GLOBAL PROPERTY NIMBREL_REACH_${layer} ${reach})
  set_property(GLOBAL APPEND PROPERTY NIMBREL_LAYERS ${layer})

  if(NIMBREL_CHECK_LAYERS)
    set(objects "")
    foreach(l IN LISTS reach)
      list(APPEND objects $<TARGET_OBJECTS:nimbrel_${l}>)
    endforeach()
    add_library(nimbrel_check_${layer} SHARED ${objects})
    # The library's version script too: the C layer gives its functions symbol versions.
    target_link_options(nimbrel_check_${layer} PRIVATE -Wl,--no-undefined
      -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/nimbrel.map)
    target_link_libraries(nimbrel_check_${layer} PRIVATE ${NIMBREL_DEPS})
  endif()
endfunction()
