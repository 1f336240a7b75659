# The plug-in's code built again with sanitizers, for the test executables
# that need them. They live in the main build tree: a separate tree per
# sanitizer would configure JUCE and build its helper tool once more. Each
# library compiles MURKMOOR_PLUGIN_SOURCES and only the JUCE modules the
# processor and editor use, with MURKMOOR's own definitions and include paths.
#
# The plug-in's sources are optimised (-O1) because the tests run their
# signal path for many seconds; JUCE's modules, which take most of the
# compile time and little of the run time, are not (-O0 halves their build).
# The arithmetic does not depend on the optimisation level.

set(MURKMOOR_ASAN_FLAGS
    -fsanitize=address,undefined,float-cast-overflow
    -fno-sanitize-recover=all
    -fno-omit-frame-pointer)
set(MURKMOOR_TSAN_FLAGS
    -fsanitize=thread)

function(murkmoor_add_sanitized_plugin_code name)
    set(sources ${MURKMOOR_PLUGIN_SOURCES})
    list(TRANSFORM sources PREPEND "${PROJECT_SOURCE_DIR}/")

    add_library(${name}_sources OBJECT EXCLUDE_FROM_ALL ${sources})
    target_include_directories(${name}_sources PRIVATE $<TARGET_PROPERTY:MURKMOOR,INCLUDE_DIRECTORIES>)
    # Baseline code only: the AVX2 copy of the chain (cmake/ChainCode.cmake) is not built with sanitizers.
    target_compile_definitions(${name}_sources PRIVATE
        $<FILTER:$<TARGET_PROPERTY:MURKMOOR,COMPILE_DEFINITIONS>,EXCLUDE,^MURKMOOR_CHAIN_AVX2_COPY>)
    target_compile_options(${name}_sources PRIVATE ${ARGN} -O1 -g1)

    add_library(${name} STATIC EXCLUDE_FROM_ALL $<TARGET_OBJECTS:${name}_sources>)
    target_include_directories(${name} PUBLIC $<TARGET_PROPERTY:MURKMOOR,INCLUDE_DIRECTORIES>)
    target_compile_definitions(${name} PUBLIC
        $<FILTER:$<TARGET_PROPERTY:MURKMOOR,COMPILE_DEFINITIONS>,EXCLUDE,^MURKMOOR_CHAIN_AVX2_COPY>)
    target_compile_options(${name} PUBLIC ${ARGN} -g1 PRIVATE -O0)
    target_link_options(${name} PUBLIC ${ARGN})
    target_link_libraries(${name} PRIVATE
        juce::juce_audio_processors
        juce::juce_gui_basics
        juce::pkgconfig_JUCE_IMG_LINUX_DEPS)
endfunction()

murkmoor_add_sanitized_plugin_code(murkmoor_plugin_code_asan ${MURKMOOR_ASAN_FLAGS})
murkmoor_add_sanitized_plugin_code(murkmoor_plugin_code_tsan ${MURKMOOR_TSAN_FLAGS})
