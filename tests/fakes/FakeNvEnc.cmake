# vandrel_link_fake_nvenc(<test target>): links the encoder library double (fake_nvcuvenc,
# built by tests/fakes) so that it is loaded when the test starts. The test's run path is
# set by hand with build/lib/fake ahead of build/lib: the real libnvcuvenc.so.1 in
# build/lib must never be the one the loader finds first.
#
# Include this file from any suite's CMakeLists.txt (the suites are added before
# tests/fakes; the target itself only has to exist when the build is generated):
#   include(${PROJECT_SOURCE_DIR}/tests/fakes/FakeNvEnc.cmake)
#   vandrel_link_fake_nvenc(my_test)
include_guard(GLOBAL)

function(vandrel_link_fake_nvenc target)
  target_link_libraries(${target} PRIVATE fake_nvcuvenc)
  set_target_properties(${target} PROPERTIES SKIP_BUILD_RPATH ON)
  target_link_options(${target} PRIVATE
    "LINKER:-rpath,${CMAKE_BINARY_DIR}/lib/fake:${CMAKE_BINARY_DIR}/lib")
endfunction()
