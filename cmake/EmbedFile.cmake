# cmake -DINPUT=file -DOUTPUT=file.cpp -DSYMBOL=name -P EmbedFile.cmake
#
# Writes a C++ source defining the bytes of INPUT as `extern "C" const unsigned char SYMBOL[]`
# and their count as `SYMBOL_size`, so that a file kept as itself in the tree (the status
# page's HTML) is compiled into the program. Run at build time: editing INPUT rebuilds.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
# Sixteen bytes a line.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT} by cmake/EmbedFile.cmake; do not edit.\n"
  "#include <cstddef>\n"
  "extern \"C\" const unsigned char ${SYMBOL}[] = {\n${bytes}0x00};\n"
  "extern \"C\" const std::size_t ${SYMBOL}_size = ${size};\n")
# Only a changed file is replaced, so that an unchanged page compiles nothing again.
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
