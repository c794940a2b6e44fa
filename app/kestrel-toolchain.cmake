# Toolchain file of the Kestrel application kit: the firmware's cross
# compiler and flags (Cortex-R5, ARM state, VFPv3-D16 hard float), and where
# find_package(KestrelApp) finds the kit.
include("${CMAKE_CURRENT_LIST_DIR}/../cmake/arm-none-eabi.cmake")
set(KestrelApp_DIR "${CMAKE_CURRENT_LIST_DIR}" CACHE PATH "the Kestrel application kit")
