# The warnings everything the project builds itself is compiled with; errors when NIMBREL_WERROR
# is on (the default only in a top-level build).
function(nimbrel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
    -Wno-sign-conversion $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>
    # GCC 12 reports overlapping copies inside libstdc++'s std::string at -O3 where there are
    # none (GCC bug 105329, "literal" + std::to_string(n) and the like); GCC 13 no longer does.
    $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-restrict>
    $<$<BOOL:${NIMBREL_WERROR}>:-Werror>)
endfunction()
