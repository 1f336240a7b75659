# The output must follow the written float arithmetic bit for bit: no fused
# multiply-adds, no fast-math, and the C library's own single-precision
# transcendental functions at run time (a compiler's constant folding rounds
# differently from the library by an ulp now and then).
add_compile_options(
    -ffp-contract=off
    -fno-fast-math
    -fno-builtin-sinf
    -fno-builtin-tanf
    -fno-builtin-tanhf
    -fno-builtin-expf
    -fno-builtin-powf
    -fno-builtin-exp2f)

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
    set(CMAKE_C_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
    set(CMAKE_CXX_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
endif()
