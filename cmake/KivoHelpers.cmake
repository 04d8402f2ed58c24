# Warnings for our own sources only: generated Qt code trips -Wshadow and friends.
function(kivo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
endfunction()

# kivo_add_test(NAME <name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>] [TIMEOUT <s>] [SERIAL])
# SERIAL runs each case alone: for tests that drive outside programs (the interop peer) whose own
# time-outs a fully loaded machine can outlast.
# One GoogleTest executable, its cases discovered at test time (discovery at build time would run
# Qt binaries without the test environment).
function(kivo_add_test)
  cmake_parse_arguments(T "SERIAL" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  kivo_warnings(${T_NAME})
  target_include_directories(${T_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # A sanitized build runs several times slower than the normal one: its limits scale alike.
  if(KIVO_TEST_TIMEOUT_SCALE)
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * ${KIVO_TEST_TIMEOUT_SCALE}")
  endif()
  # An empty value would be dropped from the property list and shift the pairs after it.
  # Tests find the tree through compile definitions: a list-valued ENVIRONMENT does not survive
  # gtest_discover_tests' property forwarding.
  target_compile_definitions(${T_NAME} PRIVATE KIVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}" KIVO_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set(props ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${T_NAME}
    TEST_PREFIX "${T_NAME}."
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
endfunction()

# Adds every direct sub-folder of `dir` that has a CMakeLists.txt, in name order, so an area can add
# its folder without touching the CMakeLists.txt above it.
function(kivo_add_subfolders dir)
  file(GLOB children LIST_DIRECTORIES true ${dir}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
