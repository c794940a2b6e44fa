# Toolchain file of the Kestrel application kit: the firmware's cross
# compiler and flags (Cortex-R5, ARM state, VFPv3-D16 hard float), and, in a
# clone, where find_package(KestrelApp) finds the kit. Installed from the
# Debian package, the cross toolchain's file lies beside this one and
# find_package finds the kit under the prefix by itself.
if(EXISTS "${CMAKE_CURRENT_LIST_DIR}/arm-none-eabi.cmake")
    include("${CMAKE_CURRENT_LIST_DIR}/arm-none-eabi.cmake")
else()
    include("${CMAKE_CURRENT_LIST_DIR}/../cmake/arm-none-eabi.cmake")
    set(KestrelApp_DIR "${CMAKE_CURRENT_LIST_DIR}" CACHE PATH "the Kestrel application kit")
endif()
