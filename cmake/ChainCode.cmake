# The chain's DSP code a second time, compiled with AVX2, beside the baseline
# x86-64 code in the shared-code target MURKMOOR; source/dsp/ChainCode.cpp
# picks one of the two when the plug-in is loaded.
#
# Compiling the same inline functions twice with different flags would let
# the linker keep one copy of each (ours, JUCE's, the standard library's) for
# both paths, and AVX2 code could run on a CPU without it. So the AVX2 units
# become one relocatable object, their COMDAT groups dissolved, in which every
# defined function except the entry points chaincode::avx2::* is made local:
# calls from the AVX2 code bind to its own copies, and nothing outside can
# bind to them. Data stays global (and weak, one copy of each kept): it does
# not depend on the instruction set.
# What the AVX2 code leaves undefined (sinfArray, JUCE's and the C++
# library's out-of-line functions) binds to the one baseline definition.
#
# Run as a script (cmake -P) it does the localizing (MODE=localize) and the
# check of the result that the tests run (MODE=check).

set(MURKMOOR_CHAIN_ENTRY_PREFIX "_ZN9chaincode4avx2")

# Defined symbols of an object, by the nm at NM: the global functions into
# ${global}, the local ones into ${local}, the global data into ${data}.
function(murkmoor_defined_symbols object global local data)
    execute_process(COMMAND "${NM}" --defined-only "${object}"
                    OUTPUT_VARIABLE listing RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "${NM} failed on ${object}")
    endif()
    string(REPLACE "\n" ";" lines "${listing}")
    set(g "")
    set(l "")
    set(d "")
    foreach(line IN LISTS lines)
        # T and t: text; W: weak, not an object (inline functions); i: indirect functions.
        # Data: B, D, R, G, S (sized by section), V (weak objects), u (unique: inline variables).
        if(line MATCHES "^[0-9a-fA-F]+ ([TWi]) (.+)$")
            list(APPEND g "${CMAKE_MATCH_2}")
        elseif(line MATCHES "^[0-9a-fA-F]+ ([tw]) (.+)$")
            list(APPEND l "${CMAKE_MATCH_2}")
        elseif(line MATCHES "^[0-9a-fA-F]+ ([BDRGSVu]) (.+)$")
            list(APPEND d "${CMAKE_MATCH_2}")
        endif()
    endforeach()
    set(${global} "${g}" PARENT_SCOPE)
    set(${local} "${l}" PARENT_SCOPE)
    set(${data} "${d}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
    murkmoor_defined_symbols("${INPUT}" global local data)
    set(entries "")
    set(others "")
    foreach(symbol IN LISTS global)
        string(FIND "${symbol}" "${MURKMOOR_CHAIN_ENTRY_PREFIX}" at)
        if(at EQUAL 0)
            list(APPEND entries "${symbol}")
        else()
            list(APPEND others "${symbol}")
        endif()
    endforeach()

    if(MODE STREQUAL "localize")
        # Data defined by both copies (inline variables, once in COMDAT
        # groups) becomes weak, so that the link keeps one of each.
        string(REPLACE ";" "\n" names "${others}")
        file(WRITE "${OUTPUT}.local-symbols" "${names}\n")
        string(REPLACE ";" "\n" names "${data}")
        file(WRITE "${OUTPUT}.weak-symbols" "${names}\n")
        execute_process(COMMAND "${OBJCOPY}" "--localize-symbols=${OUTPUT}.local-symbols"
                                "--weaken-symbols=${OUTPUT}.weak-symbols" "${INPUT}" "${OUTPUT}"
                        RESULT_VARIABLE failed)
        if(failed)
            message(FATAL_ERROR "${OBJCOPY} could not localize the AVX2 code's functions")
        endif()
        return()
    endif()

    # MODE=check: the entry points are the only global functions.
    list(LENGTH entries entryCount)
    list(LENGTH others otherCount)
    list(LENGTH local localCount)
    if(otherCount GREATER 0)
        list(SUBLIST others 0 10 shown)
        string(REPLACE ";" "\n  " shown "${shown}")
        message(FATAL_ERROR "${otherCount} AVX2 functions are global besides the entry points, e.g.\n  ${shown}")
    endif()
    if(NOT entryCount EQUAL ${ENTRIES})
        message(FATAL_ERROR "expected ${ENTRIES} global entry points ${MURKMOOR_CHAIN_ENTRY_PREFIX}*, found ${entryCount}")
    endif()

    # The units' initialisers (the standard streams' from JUCE's headers, and
    # any namespace-scope value computed at load) run when the plug-in is
    # loaded, on any CPU, before the choice: they must hold no AVX instruction.
    execute_process(COMMAND "${OBJDUMP}" -d --no-show-raw-insn -j .text.startup "${INPUT}"
                    OUTPUT_VARIABLE startup ERROR_VARIABLE ignored RESULT_VARIABLE failed)
    execute_process(COMMAND "${OBJDUMP}" -h "${INPUT}" OUTPUT_VARIABLE sections RESULT_VARIABLE sectionsFailed)
    if(sectionsFailed OR NOT sections MATCHES "\\.text")
        message(FATAL_ERROR "${OBJDUMP} could not list the sections of ${INPUT}")
    endif()
    if(sections MATCHES "\\.(init_array|ctors|preinit_array)" AND (failed OR NOT startup MATCHES "_GLOBAL__sub_I"))
        message(FATAL_ERROR "the AVX2 code has initialisers outside .text.startup")
    endif()
    string(REGEX MATCHALL "[^\n]*(%ymm|\tv[a-z0-9]+ )[^\n]*" avx "${startup}")
    if(avx)
        string(REPLACE ";" "\n  " avx "${avx}")
        message(FATAL_ERROR "the AVX2 code's load-time initialisers use AVX:\n  ${avx}")
    endif()
    message(STATUS "AVX2 code: ${entryCount} global entry points, ${localCount} local functions, initialisers without AVX")
    return()
endif()

# murkmoor_add_avx2_chain_code(SOURCES...): the AVX2 copy of those sources,
# linked into MURKMOOR, on x86-64 only. Sets MURKMOOR_CHAIN_AVX2_OBJECT to
# the combined object ("" where there is none).
function(murkmoor_add_avx2_chain_code)
    set(MURKMOOR_CHAIN_AVX2_OBJECT "" PARENT_SCOPE)
    if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
        return()
    endif()

    # The same flags and definitions as MURKMOOR's own units, plus AVX2 and
    # the namespace of the entry points. No FMA: every product and sum stays
    # the one written (and -ffp-contract=off stays).
    add_library(murkmoor_chain_avx2_units OBJECT ${ARGN})
    target_include_directories(murkmoor_chain_avx2_units PRIVATE $<TARGET_PROPERTY:MURKMOOR,INCLUDE_DIRECTORIES>)
    target_compile_definitions(murkmoor_chain_avx2_units PRIVATE $<TARGET_PROPERTY:MURKMOOR,COMPILE_DEFINITIONS>
                                                                 MURKMOOR_CHAIN_ISA=avx2)
    target_compile_options(murkmoor_chain_avx2_units PRIVATE $<TARGET_PROPERTY:MURKMOOR,COMPILE_OPTIONS> -mavx2 -mno-fma)
    foreach(property CXX_VISIBILITY_PRESET VISIBILITY_INLINES_HIDDEN)
        get_target_property(value MURKMOOR ${property})
        if(value)
            set_target_properties(murkmoor_chain_avx2_units PROPERTIES ${property} "${value}")
        endif()
    endforeach()
    # The shared code goes into the plug-in's shared objects.
    set_target_properties(murkmoor_chain_avx2_units PROPERTIES POSITION_INDEPENDENT_CODE ON)

    # The compiler driver links (GNU ld behind both compilers' drivers):
    # --force-group-allocation turns the COMDAT groups into plain sections,
    # which a later link cannot swap for the baseline's groups of the same name.
    set(combined "${CMAKE_BINARY_DIR}/murkmoor_chain_avx2_combined.o")
    set(object "${CMAKE_BINARY_DIR}/murkmoor_chain_avx2.o")
    add_custom_command(
        OUTPUT "${object}"
        COMMAND ${CMAKE_CXX_COMPILER} -r -nostdlib -Wl,--force-group-allocation -o "${combined}"
                $<TARGET_OBJECTS:murkmoor_chain_avx2_units>
        COMMAND ${CMAKE_COMMAND} -DMODE=localize -DNM=${CMAKE_NM} -DOBJCOPY=${CMAKE_OBJCOPY}
                -DINPUT=${combined} -DOUTPUT=${object} -P "${CMAKE_CURRENT_FUNCTION_LIST_FILE}"
        DEPENDS murkmoor_chain_avx2_units $<TARGET_OBJECTS:murkmoor_chain_avx2_units> "${CMAKE_CURRENT_FUNCTION_LIST_FILE}"
        COMMENT "Linking the AVX2 chain code into one object with local functions"
        COMMAND_EXPAND_LISTS
        VERBATIM)
    set_source_files_properties("${object}" PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
    target_sources(MURKMOOR PRIVATE "${object}")
    # For ChainCode.cpp's table; the sanitizer builds leave it out and run the baseline code.
    target_compile_definitions(MURKMOOR PRIVATE MURKMOOR_CHAIN_AVX2_COPY=1)
    set(MURKMOOR_CHAIN_AVX2_OBJECT "${object}" PARENT_SCOPE)
endfunction()

# A test that the built AVX2 object has no global function but its entry points.
function(murkmoor_add_avx2_chain_code_test)
    if(MURKMOOR_CHAIN_AVX2_OBJECT)
        add_test(NAME ChainCode.Avx2FunctionsAreLocal
            COMMAND ${CMAKE_COMMAND} -DMODE=check -DNM=${CMAKE_NM} -DOBJDUMP=${CMAKE_OBJDUMP} -DENTRIES=6
                    -DINPUT=${MURKMOOR_CHAIN_AVX2_OBJECT} -P "${PROJECT_SOURCE_DIR}/cmake/ChainCode.cmake")
        set_tests_properties(ChainCode.Avx2FunctionsAreLocal PROPERTIES LABELS unit)
    endif()
endfunction()
