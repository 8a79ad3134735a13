# Writes the bytes of INPUT as a C++ array into OUTPUT: the child
# supervisor's program, carried inside the library that starts it.
file(READ "${INPUT}" bytes HEX)
string(LENGTH "${bytes}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${bytes}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.new"
  "// Written by common/os/supervisor/embed.cmake from the built program.\n"
  "#include <cstddef>\n\n"
  "namespace brackmoor::common::os::detail {\n"
  "extern const unsigned char kChildSupervisorImage[];\n"
  "extern const std::size_t kChildSupervisorImageSize;\n"
  "alignas(16) const unsigned char kChildSupervisorImage[] = {\n${bytes}};\n"
  "const std::size_t kChildSupervisorImageSize = ${size};\n"
  "}  // namespace brackmoor::common::os::detail\n")
file(RENAME "${OUTPUT}.new" "${OUTPUT}")
