# JUCE 8 comes from outside the checkout: by default the tree that
# scripts/fetch-juce.sh unpacks into the user's cache, or any JUCE 8 tree
# named with -DMURKMOOR_JUCE_DIR=/path/to/JUCE.
if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(_murkmoor_cache "$ENV{XDG_CACHE_HOME}/murkmoor")
else()
    set(_murkmoor_cache "$ENV{HOME}/.cache/murkmoor")
endif()
if(DEFINED ENV{MURKMOOR_CACHE} AND NOT "$ENV{MURKMOOR_CACHE}" STREQUAL "")
    set(_murkmoor_cache "$ENV{MURKMOOR_CACHE}")
endif()

set(MURKMOOR_JUCE_DIR "${_murkmoor_cache}/juce-8.0.6" CACHE PATH "JUCE 8 source tree to build against")

if(NOT EXISTS "${MURKMOOR_JUCE_DIR}/CMakeLists.txt")
    message(FATAL_ERROR
        "No JUCE tree at ${MURKMOOR_JUCE_DIR}.\n"
        "Run scripts/setup.sh to fetch JUCE 8.0.6, or point -DMURKMOOR_JUCE_DIR at your own JUCE 8 tree.")
endif()

file(STRINGS "${MURKMOOR_JUCE_DIR}/CMakeLists.txt" _juce_project_line REGEX "^project\\(JUCE VERSION")
string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" MURKMOOR_JUCE_VERSION "${_juce_project_line}")
if(NOT MURKMOOR_JUCE_VERSION OR MURKMOOR_JUCE_VERSION VERSION_LESS 8.0)
    message(FATAL_ERROR "MURKMOOR needs JUCE 8; ${MURKMOOR_JUCE_DIR} holds JUCE '${MURKMOOR_JUCE_VERSION}'.")
endif()
message(STATUS "Building against JUCE ${MURKMOOR_JUCE_VERSION} at ${MURKMOOR_JUCE_DIR}")

add_subdirectory("${MURKMOOR_JUCE_DIR}" "${CMAKE_BINARY_DIR}/juce" EXCLUDE_FROM_ALL)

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
