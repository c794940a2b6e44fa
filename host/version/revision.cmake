# Writes the source tree's git revision into OUT (a header defining
# KESTREL_GIT_REVISION), touching it only when the revision changed, so that
# every build knows the revision it was built from without rebuilding more.
execute_process(COMMAND git -C "${TOP}" describe --always --dirty --abbrev=12
                OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR revision STREQUAL "")
    set(revision "unknown")
endif()
set(text "// Written by revision.cmake at build time.\n#define KESTREL_GIT_REVISION \"${revision}\"\n")
set(old "")
if(EXISTS "${OUT}")
    file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
    file(WRITE "${OUT}" "${text}")
endif()
