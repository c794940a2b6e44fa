# The Kestrel application kit: builds applications for the Kestrel bootloader
# (linked for 0x00020020, with their own start-up) and runs them on the
# virtual board as tests. A project uses it in a few lines:
#
#   cmake_minimum_required(VERSION 3.20)
#   project(hello CXX)
#   find_package(KestrelApp REQUIRED)
#   kestrel_add_application(hello SOURCES hello.cpp TEST EXPECT "Hello")
#
# configured with the kit's toolchain file:
#   cmake -S . -B build --toolchain /path/to/kestrel/app/kestrel-toolchain.cmake
# (installed from the Debian package: /usr/share/KestrelApp/kestrel-toolchain.cmake)
#
# kestrel_add_application(NAME SOURCES file... [SEMIHOSTING] [COVERAGE] [STACK_SIZE bytes]
#     [RAM_ORIGIN address] [RAM_SIZE bytes] [IRQ_STACK_SIZE bytes] [FIQ_STACK_SIZE bytes]
#     [SVC_STACK_SIZE bytes] [ABORT_STACK_SIZE bytes] [UNDEFINED_STACK_SIZE bytes]
#     [TEST [EXPECT text | EXPECT_REGEX pattern]... [FAIL text]... [TIMEOUT seconds]
#           [SCENARIO file] [BOARD_ARGS option...]])
# builds NAME.elf, NAME.bin (the raw image to download) and NAME.map, and
# prints the memory used after the link. STACK_SIZE is main's stack (System
# mode, 16 KiB by default); the mode stacks default to 2 KiB for IRQ and
# Supervisor and 512 bytes for FIQ, Abort and Undefined. The build type sets the
# optimisation: Debug -Og -g, Release -O2, MinSizeRel -Os, RelWithDebInfo
# and none -O2 -g.
# SEMIHOSTING: main's result goes to the host through SYS_EXIT_EXTENDED, and
# the test runs the board with --semihosting, so it becomes the test's exit
# status. TEST registers a ctest that boots the bootloader on kestrel-board,
# lets it autoboot NAME and waits for the texts (in order) or a fail text,
# or runs the steps of a scenario file (kestrel-board --scenario), within
# TIMEOUT emulated seconds (default 10); BOARD_ARGS are more options of
# kestrel-board (all the words up to the next of TEST's keywords), passed in
# their place among EXPECT, FAIL and SCENARIO, so a step there (--press,
# --send) runs in the order the words are written.
# COVERAGE (or KESTREL_COVERAGE for every application) makes the test write
# the LCOV tracefile of the lines it ran to coverage/NAME.info in the build
# tree, and compiles NAME's sources with -g (line information; the same code).
include_guard(GLOBAL)
cmake_minimum_required(VERSION 3.20)

if(NOT CMAKE_SYSTEM_NAME STREQUAL "Generic" OR NOT CMAKE_SYSTEM_PROCESSOR STREQUAL "arm")
    message(FATAL_ERROR "The Kestrel application kit builds for the RM57L843 only: configure with "
        "--toolchain ${CMAKE_CURRENT_LIST_DIR}/kestrel-toolchain.cmake (in a new build directory)")
endif()
get_filename_component(KESTREL_APP_KIT_DIR "${CMAKE_CURRENT_LIST_DIR}" ABSOLUTE)
get_filename_component(_kestrel_top "${KESTREL_APP_KIT_DIR}/.." ABSOLUTE)
enable_language(C)
enable_language(CXX)
enable_language(ASM)

# The board and the bootloader beside the kit: those of the clone's build, or
# those of the package the kit came with (the kit in <prefix>/share/KestrelApp).
if(EXISTS "${_kestrel_top}/kestrel" AND EXISTS "${_kestrel_top}/app/KestrelAppConfig.cmake")
    set(_kestrel_board "${_kestrel_top}/build/host/kestrel-board")
    set(_kestrel_firmware "${_kestrel_top}/build/firmware/kestrel.elf")
else()
    get_filename_component(_kestrel_prefix "${KESTREL_APP_KIT_DIR}/../.." ABSOLUTE)
    set(_kestrel_board "${_kestrel_prefix}/bin/kestrel-board")
    set(_kestrel_firmware "${_kestrel_prefix}/share/kestrel/kestrel.elf")
endif()
set(KESTREL_BOARD "${_kestrel_board}" CACHE FILEPATH
    "kestrel-board, the virtual board the applications' tests run on")
set(KESTREL_FIRMWARE "${_kestrel_firmware}" CACHE FILEPATH
    "the bootloader image the virtual board boots")
option(KESTREL_COVERAGE "every application's test writes coverage/NAME.info (LCOV) in the build tree" OFF)
set(KESTREL_APP_LINKER_SCRIPT "${KESTREL_APP_KIT_DIR}/kestrel_app.ld")

# After CMake's own flags of the build type, so these decide.
set(_kestrel_app_cxx_options
    "$<IF:$<CONFIG:Debug>,-Og;-g,$<IF:$<CONFIG:Release>,-O2,$<IF:$<CONFIG:MinSizeRel>,-Os,-O2;-g>>>"
    -ffunction-sections -fdata-sections
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics>)

# The C library's system calls (console, heap): one archive member each, so
# an application takes only what it uses and may define its own instead.
if(NOT TARGET kestrel_app_runtime)
    add_library(kestrel_app_runtime STATIC
        "${KESTREL_APP_KIT_DIR}/src/app_fault.cpp"
        "${KESTREL_APP_KIT_DIR}/src/app_abort.cpp"
        "${KESTREL_APP_KIT_DIR}/src/app_new.cpp"
        "${KESTREL_APP_KIT_DIR}/src/sys_write.cpp"
        "${KESTREL_APP_KIT_DIR}/src/sys_read.cpp"
        "${KESTREL_APP_KIT_DIR}/src/sys_sbrk.cpp"
        "${KESTREL_APP_KIT_DIR}/src/sys_files.cpp")
    target_compile_options(kestrel_app_runtime PRIVATE ${_kestrel_app_cxx_options} -Wall -Wextra)
    target_include_directories(kestrel_app_runtime PUBLIC "${KESTREL_APP_KIT_DIR}/include")
endif()

enable_testing()

function(kestrel_add_application name)
    cmake_parse_arguments(PARSE_ARGV 1 KA "SEMIHOSTING;COVERAGE" "STACK_SIZE;RAM_ORIGIN;RAM_SIZE;IRQ_STACK_SIZE;FIQ_STACK_SIZE;SVC_STACK_SIZE;ABORT_STACK_SIZE;UNDEFINED_STACK_SIZE" "SOURCES;TEST")
    if(NOT KA_SOURCES)
        message(FATAL_ERROR "kestrel_add_application(${name}): no SOURCES")
    endif()
    if(KA_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "kestrel_add_application(${name}): unknown arguments ${KA_UNPARSED_ARGUMENTS}")
    endif()

    set(coverage "")
    if(KA_COVERAGE AND NOT "TEST" IN_LIST ARGN)
        message(FATAL_ERROR "kestrel_add_application(${name}): COVERAGE needs TEST (the test's run writes the tracefile)")
    elseif((KA_COVERAGE OR KESTREL_COVERAGE) AND "TEST" IN_LIST ARGN)
        set(coverage "${CMAKE_BINARY_DIR}/coverage/${name}.info")
    endif()

    add_executable(${name} ${KA_SOURCES} "${KESTREL_APP_KIT_DIR}/src/app_start.S")
    set_target_properties(${name} PROPERTIES SUFFIX ".elf" LINK_DEPENDS "${KESTREL_APP_LINKER_SCRIPT}")
    target_compile_options(${name} PRIVATE ${_kestrel_app_cxx_options})
    target_include_directories(${name} PRIVATE "${KESTREL_APP_KIT_DIR}/include")
    if(coverage)
        target_compile_options(${name} PRIVATE -g) # the tracefile needs the line table: the code is the same
    endif()
    if(KA_SEMIHOSTING)
        target_compile_definitions(${name} PRIVATE KESTREL_APP_SEMIHOSTING=1)
    endif()
    set(defsyms)
    foreach(opt STACK_SIZE RAM_ORIGIN RAM_SIZE IRQ_STACK_SIZE FIQ_STACK_SIZE SVC_STACK_SIZE ABORT_STACK_SIZE
            UNDEFINED_STACK_SIZE)
        if(DEFINED KA_${opt})
            list(APPEND defsyms "-Wl,--defsym=KESTREL_APP_${opt}=${KA_${opt}}")
        endif()
    endforeach()
    target_link_options(${name} PRIVATE
        -T "${KESTREL_APP_LINKER_SCRIPT}" -nostartfiles -Wl,--gc-sections -Wl,--orphan-handling=error
        "-Wl,-Map=$<TARGET_FILE_DIR:${name}>/${name}.map" -Wl,--print-memory-usage ${defsyms})
    # In one group with the C and C++ libraries, so that their calls into the
    # system reach the kit's members (g++ would move a plain -lc and -lm out
    # of the group, hence the linker's own spelling of newlib-nano's C library).
    target_link_libraries(${name} PRIVATE
        -Wl,--start-group kestrel_app_runtime -lstdc++ -Wl,-lm -Wl,-lc_nano -lgcc -Wl,--end-group)
    add_custom_command(TARGET ${name} POST_BUILD
        COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${name}> "$<TARGET_FILE_DIR:${name}>/${name}.bin"
        COMMAND "${CMAKE_COMMAND}" "-DNM=${CMAKE_NM}" "-DELF=$<TARGET_FILE:${name}>" "-DNAME=${name}"
                -P "${KESTREL_APP_KIT_DIR}/kestrel_ram_summary.cmake"
        VERBATIM)

    if("TEST" IN_LIST ARGN)
        _kestrel_add_application_test(${name} "${KA_SEMIHOSTING}" "${coverage}" ${KA_TEST})
    endif()
endfunction()

# The ctest of an application: its words in order, as the board's options;
# with `coverage` the path of its tracefile.
function(_kestrel_add_application_test name semihosting coverage)
    set(board_args)
    set(timeout 10)
    set(has_expectation FALSE)
    set(keywords EXPECT EXPECT_REGEX FAIL TIMEOUT SCENARIO BOARD_ARGS)
    set(words ${ARGN})
    list(LENGTH words n)
    set(i 0)
    while(i LESS n)
        list(GET words ${i} word)
        math(EXPR j "${i} + 1")
        if(word STREQUAL "BOARD_ARGS")
            # Every word up to the next keyword is the board's, in its place
            # among the others: a step there runs in the order it is written.
            while(j LESS n)
                list(GET words ${j} value)
                if(value IN_LIST keywords)
                    break()
                endif()
                list(APPEND board_args "${value}")
                math(EXPR j "${j} + 1")
            endwhile()
            set(i ${j})
            continue()
        endif()
        if(NOT j LESS n)
            message(FATAL_ERROR "kestrel_add_application(${name}): TEST ${word} needs a value")
        endif()
        list(GET words ${j} value)
        if(word STREQUAL "EXPECT")
            list(APPEND board_args --expect "${value}")
            set(has_expectation TRUE)
        elseif(word STREQUAL "EXPECT_REGEX")
            list(APPEND board_args --expect-regex "${value}")
            set(has_expectation TRUE)
        elseif(word STREQUAL "FAIL")
            list(APPEND board_args --fail "${value}")
        elseif(word STREQUAL "TIMEOUT")
            if(NOT value MATCHES "^([0-9]+|[0-9]*\\.[0-9]+)$" OR value MATCHES "^[0.]+$")
                message(FATAL_ERROR "kestrel_add_application(${name}): TEST TIMEOUT takes a number of "
                    "emulated seconds above 0, not '${value}'")
            endif()
            set(timeout "${value}")
        elseif(word STREQUAL "SCENARIO")
            get_filename_component(scenario "${value}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
            if(NOT EXISTS "${scenario}")
                message(FATAL_ERROR "kestrel_add_application(${name}): TEST SCENARIO ${value}: no such file (${scenario})")
            endif()
            # A step that waits for output or a pin can pass the test.
            file(STRINGS "${scenario}" waits REGEX "^[ \t]*(wait-serial|wait-serial-regex|expect-pin)[ \t]*:")
            if(waits)
                set(has_expectation TRUE)
            endif()
            list(APPEND board_args --scenario "${scenario}")
            set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${scenario}")
        else()
            message(FATAL_ERROR "kestrel_add_application(${name}): TEST takes EXPECT, EXPECT_REGEX, FAIL, TIMEOUT, "
                "SCENARIO and BOARD_ARGS, not ${word}")
        endif()
        math(EXPR i "${i} + 2")
    endwhile()
    # Without an expectation or main's result only the time limit ends the run: a test that cannot pass.
    if(NOT semihosting AND NOT has_expectation)
        message(FATAL_ERROR "kestrel_add_application(${name}): TEST needs an EXPECT or EXPECT_REGEX "
            "(or a SCENARIO that waits for something, or SEMIHOSTING, where main's result decides): "
            "without one it can only end at its time limit, as failed")
    endif()
    if(semihosting)
        list(APPEND board_args --semihosting)
    endif()
    if(coverage)
        get_filename_component(dir "${coverage}" DIRECTORY)
        file(MAKE_DIRECTORY "${dir}")
        list(APPEND board_args --coverage "${coverage}")
    endif()
    add_test(NAME ${name}
        COMMAND "${KESTREL_BOARD}" --firmware "${KESTREL_FIRMWARE}" --app $<TARGET_FILE:${name}>
                --timeout ${timeout} ${board_args})
endfunction()
