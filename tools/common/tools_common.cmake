# The sources vokrec and vokexport share, as the static library
# vok_tools_common (its headers beside them). Each tool's CMakeLists
# includes this file, inside the project as in a build of the tool alone
# (cmake -S vokrec); the first include defines the target. It uses no part
# of the storage library but its host root.
#
# The tools name the card and the unit's identity file by the host root's
# own rule (root/root.h, "$VOK_ROOT" in front of the fixed path): inside the
# project through the vok_root target, in a build alone through the
# package's vok::vok_root and the header from this source tree.
if(NOT TARGET vok_tools_common)
  add_library(vok_tools_common STATIC ${CMAKE_CURRENT_LIST_DIR}/quiet_stdout.cpp)
  target_include_directories(vok_tools_common PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  if(TARGET vok_root)
    target_link_libraries(vok_tools_common PUBLIC vok_root)
  else()
    target_include_directories(vok_tools_common PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../..)
    target_link_libraries(vok_tools_common PUBLIC vok::vok_root)
  endif()
endif()
