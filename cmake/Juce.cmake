# JUCE 8 comes from outside the checkout, from one of two places:
#  - a JUCE 8 source tree: by default the one scripts/fetch-juce.sh unpacks
#    into the user's cache, or any tree named with -DMURKMOOR_JUCE_DIR=/path;
#  - JUCE installed on the system with its CMake package (Debian 13's
#    juce-modules-source, which brings juceaide built): -DMURKMOOR_SYSTEM_JUCE=ON,
#    and also taken when no tree is named and the cache holds none (JUCE's
#    package matches only an exact version, so none is asked; 8.x is checked).
include(${CMAKE_CURRENT_LIST_DIR}/Cache.cmake)

option(MURKMOOR_SYSTEM_JUCE "Build against the JUCE 8 installed on the system (its CMake package)" OFF)
set(MURKMOOR_JUCE_DIR "" CACHE PATH
    "JUCE 8 source tree to build against (empty: the one scripts/fetch-juce.sh unpacks into the cache)")

set(_murkmoor_juce_tree "${MURKMOOR_JUCE_DIR}")
if(_murkmoor_juce_tree STREQUAL "")
    set(_murkmoor_juce_tree "${MURKMOOR_CACHE_DIR}/juce-8.0.6")
endif()

set(_murkmoor_use_system_juce ${MURKMOOR_SYSTEM_JUCE})
if(NOT _murkmoor_use_system_juce AND MURKMOOR_JUCE_DIR STREQUAL "" AND NOT EXISTS "${_murkmoor_juce_tree}/CMakeLists.txt")
    find_package(JUCE CONFIG QUIET)
    set(_murkmoor_use_system_juce ${JUCE_FOUND})
endif()

if(_murkmoor_use_system_juce)
    if(NOT MURKMOOR_JUCE_DIR STREQUAL "")
        message(WARNING "MURKMOOR_SYSTEM_JUCE is ON: the JUCE tree ${MURKMOOR_JUCE_DIR} is not used.")
    endif()
    if(NOT JUCE_FOUND)
        # No version asked: JUCE's package accepts only an exact one; the check below wants 8.x.
        find_package(JUCE CONFIG)
    endif()
    if(NOT JUCE_FOUND)
        message(FATAL_ERROR
            "No JUCE 8 CMake package on this system.\n"
            "On Debian 13 install juce-modules-source (scripts/setup.sh does), or build against a source tree: "
            "-DMURKMOOR_SYSTEM_JUCE=OFF with scripts/fetch-juce.sh's tree or -DMURKMOOR_JUCE_DIR=/path/to/JUCE.")
    endif()
    set(MURKMOOR_JUCE_VERSION "${JUCE_VERSION}")
    set(_murkmoor_juce_origin "the system's CMake package ${JUCE_DIR}")
else()
    if(NOT EXISTS "${_murkmoor_juce_tree}/CMakeLists.txt")
        message(FATAL_ERROR
            "No JUCE tree at ${_murkmoor_juce_tree}.\n"
            "Run scripts/setup.sh to fetch JUCE 8.0.6, point -DMURKMOOR_JUCE_DIR at your own JUCE 8 tree, "
            "or install JUCE 8 with its CMake package and pass -DMURKMOOR_SYSTEM_JUCE=ON.")
    endif()
    file(STRINGS "${_murkmoor_juce_tree}/CMakeLists.txt" _juce_project_line REGEX "^project\\(JUCE VERSION")
    string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" MURKMOOR_JUCE_VERSION "${_juce_project_line}")
    set(_murkmoor_juce_origin "${_murkmoor_juce_tree}")
endif()

if(NOT MURKMOOR_JUCE_VERSION OR MURKMOOR_JUCE_VERSION VERSION_LESS 8.0 OR NOT MURKMOOR_JUCE_VERSION VERSION_LESS 9.0)
    message(FATAL_ERROR "MURKMOOR needs JUCE 8; ${_murkmoor_juce_origin} holds JUCE '${MURKMOOR_JUCE_VERSION}'.")
endif()
message(STATUS "Building against JUCE ${MURKMOOR_JUCE_VERSION} from ${_murkmoor_juce_origin}")

if(NOT _murkmoor_use_system_juce)
    add_subdirectory("${_murkmoor_juce_tree}" "${CMAKE_BINARY_DIR}/juce" EXCLUDE_FROM_ALL)
endif()

# A target that links a JUCE static library (shared plug-in code, or the
# hosting library) without compiling JUCE's module sources a second time:
# it takes the library's include paths, definitions and options directly.
function(murkmoor_expose_juce_target juce_target interface_name)
    add_library(${interface_name} INTERFACE)
    target_link_libraries(${interface_name} INTERFACE ${juce_target})
    target_include_directories(${interface_name} INTERFACE
        $<TARGET_PROPERTY:${juce_target},INCLUDE_DIRECTORIES>)
    target_compile_definitions(${interface_name} INTERFACE
        $<TARGET_PROPERTY:${juce_target},COMPILE_DEFINITIONS>)
    # Exact float comparisons are deliberate where the arithmetic is specified bit for bit.
    target_compile_options(${interface_name} INTERFACE
        $<TARGET_PROPERTY:${juce_target},COMPILE_OPTIONS> -Wno-float-equal)
endfunction()
