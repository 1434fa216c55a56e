# One static library per folder: every *.cc that is not a test, a bench or a
# program entry goes into it. Tests sit beside their module as *_test.cc and
# are gathered into one test program per folder.
function(korvane_library name dir)
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cc)
  list(FILTER sources EXCLUDE REGEX "(_test|_bench|_main)\\.cc$")
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARGN})
  else()
    # A folder whose modules are still to come links as nothing.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
endfunction()

# Test programs are labelled: "unit" tests also run under the sanitizers.
function(korvane_tests name dir label)
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*_test.cc)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main GTest::gmock ${ARGN})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS ${label})
endfunction()

# The package-kind marker of a program (platform/package_marker.h): the
# tree's KORVANE_PACKAGE_KIND, or the kind named after the target.
function(korvane_package_kind target)
  set(kind ${KORVANE_PACKAGE_KIND})
  if(ARGC GREATER 1)
    set(kind ${ARGV1})
  endif()
  string(TOUPPER "${kind}" upper)
  target_compile_definitions(${target} PRIVATE KORVANE_PACKAGE_KIND_${upper}=1)
endfunction()
