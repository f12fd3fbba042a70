# Shared precompiled headers. A header is made once by a small owner target and reused by the targets that
# compile with the same flags. The compiler cache keys it by the digest PchChecksum.cmake writes beside it
# (`<owner>_sum` writes it; a target that reuses the header depends on that target so the digest exists before
# its first object compiles).

# orv_add_pch(<owner> <anchor source> [EXECUTABLE] LINK <targets...> HEADERS <headers...>): an object library
# `<owner>` (an executable with EXECUTABLE, for headers that executables' objects reuse: their code model
# differs) whose only source is the anchor, linked to LINK (for their definitions and include folders),
# precompiling HEADERS, and the target `<owner>_sum` that writes the digest.
function(orv_add_pch owner anchor)
  cmake_parse_arguments(PARSE_ARGV 2 arg "EXECUTABLE" "" "LINK;HEADERS")
  if(arg_EXECUTABLE)
    add_executable(${owner} ${anchor})
  else()
    add_library(${owner} OBJECT ${anchor})
  endif()
  target_link_libraries(${owner} PRIVATE ${arg_LINK})
  target_precompile_headers(${owner} PRIVATE ${arg_HEADERS})
  set(pch_dir ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${owner}.dir)
  add_custom_command(
    OUTPUT ${pch_dir}/cmake_pch.hxx.gch.sum
    COMMAND ${CMAKE_COMMAND} -DCXX=${CMAKE_CXX_COMPILER} -DSTD=-std=c++23
            -DHEADER=${pch_dir}/cmake_pch.hxx -DGCH=${pch_dir}/cmake_pch.hxx.gch
            -P ${PROJECT_SOURCE_DIR}/cmake/PchChecksum.cmake
    DEPENDS ${pch_dir}/cmake_pch.hxx.gch ${PROJECT_SOURCE_DIR}/cmake/PchChecksum.cmake
    COMMENT "Digest of the precompiled header of ${owner}"
    VERBATIM)
  add_custom_target(${owner}_sum DEPENDS ${pch_dir}/cmake_pch.hxx.gch.sum)
endfunction()

# orv_use_pch(<target> <owner>): compile <target> on <owner>'s precompiled header.
function(orv_use_pch target owner)
  target_precompile_headers(${target} REUSE_FROM ${owner})
  add_dependencies(${target} ${owner}_sum)
endfunction()
