// Default options of the sanitizer runtimes, built into the sanitized test
// executables so that ctest, test discovery and a developer's shell all run
// them alike. A variable such as ASAN_OPTIONS in the environment still wins.
// Every report ends the program with a failure.

#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options()
{
    return "halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1";
}

extern "C" const char* __ubsan_default_options()
{
    return "halt_on_error=1:print_stacktrace=1";
}
#endif

#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options()
{
    return "halt_on_error=1:second_deadlock_stack=1";
}
#endif
