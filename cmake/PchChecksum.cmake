# Writes <gch>.sum, the digest of the prefix header as the compiler preprocesses it. The compiler cache hashes
# this file instead of the precompiled header itself (with the `pch_external_checksum` option): GCC's output
# is not reproducible (three builds of one header gave three different files), so hashing it would miss the
# cache in every new clone.
#   cmake -DCXX=<compiler> -DSTD=<-std flag> -DHEADER=<prefix header> -DGCH=<its .gch> -P PchChecksum.cmake
# The flags (definitions, sanitizers) of the header and of the objects built on it are in those objects' own
# cache keys: the digest only has to change when a header's text does.
execute_process(
  COMMAND "${CXX}" ${STD} -w -E -P -x c++-header "${HEADER}"
  OUTPUT_FILE "${GCH}.sum.in"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "PchChecksum: preprocessing ${HEADER} failed")
endif()
file(SHA256 "${GCH}.sum.in" digest)
file(REMOVE "${GCH}.sum.in")
file(WRITE "${GCH}.sum" "${digest}\n")
