# Writes VOK_WEB_OUT, a C++ source with each file VOK_WEB_NAMES of
# VOK_WEB_DIR as a string literal of its bytes (every byte an \x escape,
# so that any byte stands as it is), and the table of them that
# web/web_files.cpp looks names up in. Run by CMake at build time:
#   cmake -DVOK_WEB_DIR=... -DVOK_WEB_NAMES=a;b -DVOK_WEB_OUT=... -P embed.cmake
set(out "// Generated from the files in web/ by web/embed.cmake: do not edit.\n")
string(APPEND out "#include \"web/web_files.h\"\n\nnamespace vok::web {\nnamespace {\n")
set(table "")
set(index 0)
foreach(name IN LISTS VOK_WEB_NAMES)
  file(READ ${VOK_WEB_DIR}/${name} hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  # 32 bytes to a line of the literal.
  string(REGEX REPLACE "(................................................................)" "\\1\"\n\"" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" hex "${hex}")
  string(APPEND out "// ${name}, ${size} bytes\nconstexpr char kFile${index}[] =\n\"${hex}\";\n")
  string(APPEND table "    {\"${name}\", {kFile${index}, ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND out "}  // namespace\n\nextern const Embedded kEmbedded[];\nextern const size_t kEmbeddedCount;\n")
string(APPEND out "const Embedded kEmbedded[] = {\n${table}};\n")
string(APPEND out "const size_t kEmbeddedCount = ${index};\n\n}  // namespace vok::web\n")
# Written only when it differs, so that an unchanged file rebuilds nothing.
set(old "")
if(EXISTS ${VOK_WEB_OUT})
  file(READ ${VOK_WEB_OUT} old)
endif()
if(NOT old STREQUAL out)
  file(WRITE ${VOK_WEB_OUT} "${out}")
endif()
