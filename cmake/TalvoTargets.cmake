# talvo_library(NAME DEPS...): one static library per subsystem folder. Sources are
# every .cpp beside the CMakeLists; headers live beside them and are included as
# "<subsystem>/<Header>.h" from the src root.
function(talvo_library name)
    file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    add_library(${name} STATIC ${_sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARGN})
endfunction()

# talvo_tests(LIBS...): every *_test.cpp in the calling folder becomes its own test
# executable, so one unit's tests build and fail independently of the others.
function(talvo_tests)
    get_filename_component(_sub ${CMAKE_CURRENT_SOURCE_DIR} NAME)
    file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
    foreach(_src ${_tests})
        get_filename_component(_name ${_src} NAME_WE)
        set(_target ${_sub}_${_name})
        add_executable(${_target} ${_src})
        target_link_libraries(${_target} PRIVATE talvo_test_support ${ARGN} GTest::gtest
                                                 GTest::gmock GTest::gtest_main)
        gtest_discover_tests(${_target} DISCOVERY_TIMEOUT 60
                             PROPERTIES TIMEOUT 120 LABELS ${_sub})
    endforeach()
endfunction()
