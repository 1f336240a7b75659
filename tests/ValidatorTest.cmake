# Runs Steinberg's VST3 validator with its extended tests on the built bundle.
#   cmake -DVALIDATOR=/path/to/validator -DBUNDLE=/path/to/MURKMOOR.vst3 -P ValidatorTest.cmake
#
# One failure is expected and accepted: JUCE reports the plug-in's single
# program, whose name is empty, and the validator requires every program to
# have a name. Any other failure, error, crash or missing summary fails.

foreach(var VALIDATOR BUNDLE)
    if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
        message(FATAL_ERROR "ValidatorTest.cmake needs -D${var}=...")
    endif()
endforeach()

if(NOT EXISTS "${VALIDATOR}")
    message(FATAL_ERROR "No VST3 validator at ${VALIDATOR}; run scripts/fetch-vst3-validator.sh (scripts/test.sh does).")
endif()
if(NOT IS_DIRECTORY "${BUNDLE}")
    message(FATAL_ERROR "No plug-in bundle at ${BUNDLE}")
endif()

# A hang in the plug-in must fail the test, with the output so far.
execute_process(
    COMMAND "${VALIDATOR}" -e "${BUNDLE}"
    TIMEOUT 600
    RESULT_VARIABLE exit_status
    OUTPUT_VARIABLE output
    ERROR_VARIABLE output)

set(accepted_test "Scan Programs")
set(accepted_error "ERROR: Programlist 000->Program 000: has no name!!!")

# Each test prints "[name]" (or "[name: description]"), its messages, then
# "[Succeeded]" or "[XXXXXXX Failed]". Square brackets and semicolons would
# confuse CMake's list splitting, so they are swapped for markers first.
string(REPLACE ";" "<semicolon>" escaped "${output}")
string(REPLACE "[" "<lb>" escaped "${escaped}")
string(REPLACE "]" "<rb>" escaped "${escaped}")
string(REGEX REPLACE "\r?\n" ";" lines "${escaped}")

set(current_test "")
set(current_errors "")
set(failed_tests "")
set(unexpected "")
set(succeeded 0)
set(summary_passed "")
set(summary_failed "")

foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line STREQUAL "<lb>Succeeded<rb>")
        math(EXPR succeeded "${succeeded} + 1")
        if(NOT current_errors STREQUAL "")
            list(APPEND unexpected "'${current_test}' succeeded but printed: ${current_errors}")
        endif()
        set(current_test "")
        set(current_errors "")
    elseif(line MATCHES "^<lb>X+ Failed<rb>$")
        list(APPEND failed_tests "${current_test}")
        if(current_test STREQUAL accepted_test AND current_errors STREQUAL accepted_error)
            # the expected one
        else()
            list(APPEND unexpected "'${current_test}' failed: ${current_errors}")
        endif()
        set(current_test "")
        set(current_errors "")
    elseif(line MATCHES "^<lb>(.+)<rb>$")
        if(NOT current_errors STREQUAL "")
            list(APPEND unexpected "'${current_test}' did not finish: ${current_errors}")
        endif()
        set(current_test "${CMAKE_MATCH_1}")
        set(current_errors "")
    elseif(line MATCHES "^(ERROR|Error)" OR line MATCHES "^Failed to" OR line MATCHES "[Ee]xception" OR line MATCHES "[Cc]rash")
        if(current_errors STREQUAL "")
            set(current_errors "${line}")
        else()
            set(current_errors "${current_errors} | ${line}")
        endif()
    elseif(line MATCHES "^Result: ([0-9]+) tests passed, ([0-9]+) tests failed$")
        set(summary_passed "${CMAKE_MATCH_1}")
        set(summary_failed "${CMAKE_MATCH_2}")
    endif()
endforeach()

list(LENGTH failed_tests failed_count)
set(problems "")

if(NOT exit_status MATCHES "^[0-9]+$")
    list(APPEND problems "the validator did not exit normally: ${exit_status}")
endif()
if(summary_passed STREQUAL "")
    list(APPEND problems "no 'Result: N tests passed, M tests failed' line")
else()
    if(NOT summary_passed EQUAL succeeded OR NOT summary_failed EQUAL failed_count)
        list(APPEND problems "the summary (${summary_passed} passed, ${summary_failed} failed) disagrees with the tests seen (${succeeded} passed, ${failed_count} failed)")
    endif()
    if(summary_passed LESS 100)
        list(APPEND problems "only ${summary_passed} tests passed; the extended run holds several hundred")
    endif()
endif()
if(NOT current_errors STREQUAL "")
    list(APPEND problems "errors outside any test: ${current_errors}")
endif()
if(failed_count GREATER 1 OR NOT unexpected STREQUAL "")
    list(APPEND problems ${unexpected})
endif()
if(failed_count EQUAL 0 AND NOT exit_status EQUAL 0)
    list(APPEND problems "no test failed, yet the validator exited with ${exit_status}")
endif()

if(NOT problems STREQUAL "")
    message("${output}")
    message("---- VST3 validator: unexpected results ----")
    foreach(p IN LISTS problems)
        string(REPLACE "<lb>" "[" p "${p}")
        string(REPLACE "<rb>" "]" p "${p}")
        string(REPLACE "<semicolon>" ";" p "${p}")
        message("  ${p}")
    endforeach()
    message(FATAL_ERROR "The VST3 validator found problems in ${BUNDLE}")
endif()

if(failed_count EQUAL 1)
    message("VST3 validator: ${succeeded} tests passed, 1 failed as expected ('${accepted_test}': the program has no name)")
else()
    message("VST3 validator: all ${succeeded} tests passed")
endif()
