# Writes a C++ source defining one byte array with the contents of a file.
#   cmake -DINPUT=... -DOUTPUT=... -DSYMBOL=... -DTRAILER="0xFF,0x00" -P embed.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
if(TRAILER)
  set(bytes "${bytes}\n${TRAILER}")
endif()
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT} at build time; do not edit.\n"
  "#include <cstdint>\n"
  "extern const uint8_t ${SYMBOL}[];\n"
  "extern const uint32_t ${SYMBOL}Length;\n"
  "const uint8_t ${SYMBOL}[] = {\n${bytes}\n};\n"
  "const uint32_t ${SYMBOL}Length = ${size};\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
