# The man pages (from the programs' --help at build time), the install rules
# and the Debian package that ./kestrel package builds with CPack.

# A man page for each program, from its --help and --version (run by name,
# so that the page shows no build path).
find_program(HELP2MAN help2man REQUIRED)
set(MAN_PAGES)
foreach(program_name IN ITEMS
        "kestrel-board|run the Kestrel bootloader on a virtual LAUNCHXL2-RM57L board"
        "kestrel-load|flash, verify, dump and start applications through the Kestrel bootloader")
    string(REPLACE "|" ";" program_name "${program_name}")
    list(GET program_name 0 program)
    list(GET program_name 1 name)
    set(page "${CMAKE_BINARY_DIR}/man/${program}.1.gz")
    add_custom_command(OUTPUT "${page}"
        COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_BINARY_DIR}/man"
        COMMAND "${CMAKE_COMMAND}" -E env "PATH=$<TARGET_FILE_DIR:${program}>:$ENV{PATH}"
                "${HELP2MAN}" --no-info --no-discard-stderr "--name=${name}" --output "${CMAKE_BINARY_DIR}/man/${program}.1" ${program}
        COMMAND gzip -9nf "${CMAKE_BINARY_DIR}/man/${program}.1"
        DEPENDS ${program} VERBATIM)
    list(APPEND MAN_PAGES "${page}")
endforeach()
add_custom_target(kestrel-man ALL DEPENDS ${MAN_PAGES})

# The Debian package (./kestrel package): the programs, their man pages, the
# bootloader (the board's default --firmware once installed) and the
# application kit, found by find_package(KestrelApp) under the prefix.
install(TARGETS kestrel-board kestrel-load RUNTIME DESTINATION bin)
install(FILES ${MAN_PAGES} DESTINATION share/man/man1)
install(FILES "${KESTREL_FIRMWARE_DIR}/kestrel.elf" "${KESTREL_FIRMWARE_DIR}/kestrel.bin" DESTINATION share/kestrel)
install(FILES "${TOP}/app/KestrelAppConfig.cmake" "${TOP}/app/kestrel-toolchain.cmake" "${TOP}/app/kestrel_app.ld"
    "${TOP}/app/kestrel_ram_summary.cmake"
    "${TOP}/cmake/arm-none-eabi.cmake" DESTINATION share/KestrelApp)
install(DIRECTORY "${TOP}/app/include" "${TOP}/app/src" DESTINATION share/KestrelApp)
install(DIRECTORY "${TOP}/app/examples" DESTINATION share/doc/kestrel)
# The documents, with the README, so that its links into docs/ hold.
install(FILES "${TOP}/README.md" DESTINATION share/doc/kestrel)
install(DIRECTORY "${TOP}/docs" DESTINATION share/doc/kestrel)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrel)
set(CPACK_PACKAGE_VENDOR "Kestrel")
set(CPACK_PACKAGE_CONTACT "Kestrel developers <kestrel@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "serial bootloader for the RM57L843, its virtual board, loader and application kit")
set(CPACK_PACKAGE_DESCRIPTION "Kestrel is a serial (UART) bootloader for the RM57L843 (Cortex-R5F) on the
LAUNCHXL2-RM57L board. kestrel-board runs the bootloader's very image on a
virtual board (with a gdb server), kestrel-load flashes applications through
it over a serial port, and the application kit (find_package(KestrelApp))
builds applications and runs them as tests on the virtual board.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
# The programs need their shared libraries only; the kit needs CMake and the
# cross toolchain, and the board's console sends and receives files with lrzsz.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "cmake, gcc-arm-none-eabi, libnewlib-arm-none-eabi, libstdc++-arm-none-eabi-newlib, lrzsz")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gdb-multiarch, picocom")
include(CPack)
