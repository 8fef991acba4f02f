# The sources vokrec and vokexport share, as the static library
# vok_tools_common (its headers beside them). Each tool's CMakeLists
# includes this file, inside the project as in a build of the tool alone
# (cmake -S vokrec); the first include defines the target. It uses no part
# of the storage library.
if(NOT TARGET vok_tools_common)
  add_library(vok_tools_common STATIC ${CMAKE_CURRENT_LIST_DIR}/quiet_stdout.cpp)
  target_include_directories(vok_tools_common PUBLIC ${CMAKE_CURRENT_LIST_DIR})
endif()
