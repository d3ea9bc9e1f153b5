# Writes a C++ source that defines a file's bytes as an array (cmake -P, with INPUT, OUTPUT,
# NAMESPACE and NAME set): `const uint8_t NAME[]` and `const size_t NAMESize`.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT} by cmake/embed_bytes.cmake: do not edit.\n#include <cstddef>\n#include <cstdint>\nnamespace ${NAMESPACE} {\nextern const uint8_t ${NAME}[];\nextern const size_t ${NAME}Size;\nconst uint8_t ${NAME}[] = {${bytes}};\nconst size_t ${NAME}Size = ${size};\n}\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
