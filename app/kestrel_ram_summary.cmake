# Prints after an application's link how its RAM is used: the linker's own
# summary counts the stacks at the top of the region and so always reads full.
# Run as: cmake -DNM=... -DELF=... -DNAME=... -P kestrel_ram_summary.cmake
execute_process(COMMAND "${NM}" "${ELF}" OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NAME}: ${NM} could not read ${ELF}")
endif()
foreach(sym __data_start__ __bss_end__ __heap_start__ __heap_end__ __app_stack_top__)
    if(NOT symbols MATCHES "([0-9a-fA-F]+) [A-Za-z] ${sym}\n")
        message(FATAL_ERROR "${NAME}: ${ELF} has no symbol ${sym} (not linked with the kit's script?)")
    endif()
    math(EXPR ${sym} "0x${CMAKE_MATCH_1}")
endforeach()
math(EXPR variables "${__bss_end__} - ${__data_start__}")
math(EXPR heap "${__heap_end__} - ${__heap_start__}")
math(EXPR stacks "${__app_stack_top__} - ${__heap_end__}")
message("${NAME}: RAM: ${variables} B of variables (.data, .bss), ${stacks} B of stacks, ${heap} B left for the heap")
