# Helpers that keep each module's CMakeLists.txt to a few lines.
#
#   fs_module(NAME <target> SOURCES <files...> DEPS <targets...>)
#     A static library. Toolkit modules are named tools_<module> and join the aggregate `tools`;
#     service modules are named fs_<module> and join the aggregate `file_storage`.
#   fs_test(NAME <binary> SOURCES <files...> DEPS <targets...> [SERIAL] [EXCLUSIVE])
#     A GoogleTest binary registered with CTest (gtest_main linked). SERIAL keeps it from running
#     in parallel with other SERIAL tests (for tests that start servers or the binary); EXCLUSIVE
#     runs its tests alone (for tests that restart a shared server).

add_library(tools INTERFACE)
add_library(file_storage INTERFACE)

function(fs_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_library(${M_NAME} STATIC ${M_SOURCES})
  target_include_directories(${M_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${M_NAME} PUBLIC ${M_DEPS} Threads::Threads)
  if(M_NAME MATCHES "^tools_")
    target_link_libraries(tools INTERFACE ${M_NAME})
  else()
    target_link_libraries(file_storage INTERFACE ${M_NAME})
  endif()
endfunction()

function(fs_test)
  cmake_parse_arguments(T "SERIAL;EXCLUSIVE" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(lock "")
  if(T_SERIAL)
    set(lock RESOURCE_LOCK fs_serial)
  endif()
  if(T_EXCLUSIVE)
    set(lock RUN_SERIAL TRUE)
  endif()
  include(GoogleTest)
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600 ${lock}
    # One variable per property: a ";" inside a property value would split it into a list.
    ENVIRONMENT "FS_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    ENVIRONMENT_MODIFICATION "FS_BINARY_DIR=set:${PROJECT_BINARY_DIR}")
endfunction()

function(fs_add_module_directories root)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${root}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(list_file ${lists})
    get_filename_component(dir ${list_file} DIRECTORY)
    add_subdirectory(${dir})
  endforeach()
endfunction()
