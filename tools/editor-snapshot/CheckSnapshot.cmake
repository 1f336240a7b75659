# Runs the snapshot program and checks that it wrote a PNG of the editor's
# default size, 480 × 482. Called by ctest with -DSNAPSHOT=<program> -DOUTPUT=<png>.
file(REMOVE "${OUTPUT}")
execute_process(COMMAND "${SNAPSHOT}" "${OUTPUT}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${SNAPSHOT} failed: ${status}")
endif()
if(NOT EXISTS "${OUTPUT}")
    message(FATAL_ERROR "${SNAPSHOT} wrote no ${OUTPUT}")
endif()

# Signature (8 bytes), IHDR length and type (8), then width and height (4 each, big-endian).
file(READ "${OUTPUT}" header LIMIT 24 HEX)
string(SUBSTRING "${header}" 0 16 signature)
string(SUBSTRING "${header}" 24 8 chunk)
string(SUBSTRING "${header}" 32 8 width)
string(SUBSTRING "${header}" 40 8 height)
if(NOT signature STREQUAL "89504e470d0a1a0a" OR NOT chunk STREQUAL "49484452")
    message(FATAL_ERROR "${OUTPUT} is not a PNG")
endif()
if(NOT width STREQUAL "000001e0" OR NOT height STREQUAL "000001e2")
    message(FATAL_ERROR "${OUTPUT} is 0x${width} x 0x${height}, not 480 x 482")
endif()
