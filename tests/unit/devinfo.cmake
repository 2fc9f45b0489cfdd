# Device information reads and label write against a hand-made middleware table.
kx_add_test(devinfo_reader_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/devinfo/DeviceInfoReaderTest.cpp
    LIBS kx_monitor kx_token kx_platform kx_text
    LABELS unit devinfo)
