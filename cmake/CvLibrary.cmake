# cv_library(<target> <folder> <deps...>)
# A static library made of every .cpp/.h directly in <folder>; new units are
# picked up without editing this file.
function(cv_library target folder)
  file(GLOB _src CONFIGURE_DEPENDS
       "${CMAKE_SOURCE_DIR}/${folder}/*.cpp" "${CMAKE_SOURCE_DIR}/${folder}/*.h")
  list(FILTER _src EXCLUDE REGEX "/main\\.cpp$")
  if(NOT _src)
    set(_stub "${CMAKE_BINARY_DIR}/empty/${target}.cpp")
    file(WRITE "${_stub}" "// ${folder} has no units yet\n")
    list(APPEND _src "${_stub}")
  endif()
  add_library(${target} STATIC ${_src})
  target_include_directories(${target} PUBLIC "${CMAKE_SOURCE_DIR}")
  target_link_libraries(${target} PUBLIC ${ARGN})
  target_compile_definitions(${target} PUBLIC CV_VERSION_TEXT="${PROJECT_VERSION}")
  set_target_properties(${target} PROPERTIES LINK_INTERFACE_MULTIPLICITY 4)
endfunction()
