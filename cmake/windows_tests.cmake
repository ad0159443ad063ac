# Under Wine, in one throwaway prefix made for this test run and removed
# after it: the exe can only reach that prefix's Windows processes.
set(wine_prefix ${CMAKE_BINARY_DIR}/wineprefix)
set(wine_environment WINEPREFIX=${wine_prefix} WINEDEBUG=-all
    "WINEDLLOVERRIDES=mscoree,mshtml=")
add_test(NAME wine_prefix_create
  COMMAND sh -c "wineserver -k 2>/dev/null; rm -rf '${wine_prefix}' && wineboot --init && wineserver -w")
add_test(NAME wine_prefix_remove
  COMMAND sh -c "wineserver -k 2>/dev/null; rm -rf '${wine_prefix}'")
set_tests_properties(wine_prefix_create PROPERTIES FIXTURES_SETUP wine)
set_tests_properties(wine_prefix_remove PROPERTIES FIXTURES_CLEANUP wine)

add_test(NAME windows_unit COMMAND corepen_unit_tests)

# The tool over the Windows layer over the scripted machine.
add_executable(corepen_windows_layer_tests platform/windows/newcomers_test.cc
  platform/fake/fake_platform.cc platform/fake/bind_windows.cc
  platform/fake/bind_windows_layer.cc)
target_include_directories(corepen_windows_layer_tests PRIVATE platform/fake)
target_link_libraries(corepen_windows_layer_tests PRIVATE
  corepen_tool corepen_windows_layer GTest::gmock GTest::gtest_main)
target_link_options(corepen_windows_layer_tests PRIVATE -static)
corepen_warnings(corepen_windows_layer_tests)
add_test(NAME windows_layer COMMAND corepen_windows_layer_tests)

add_executable(win_helper tests/windows/win_helper.cc)
# A process of many threads needs more than 2 GiB of address space under
# Wine, which keeps a large stack of its own for each thread.
target_link_options(win_helper PRIVATE -static -Wl,--large-address-aware)
corepen_warnings(win_helper)
foreach(case usage confine absent rejected win98)
  add_test(NAME windows_end_to_end_${case}
    COMMAND ${CMAKE_SOURCE_DIR}/tests/windows/end_to_end.sh
            $<TARGET_FILE:corepen> $<TARGET_FILE:win_helper> ${case})
  list(APPEND windows_tests windows_end_to_end_${case})
endforeach()

# The same helper as a 64-bit program, for a 64-bit process among the
# 32-bit ones: built with mingw-w64's x86-64 compiler.
find_program(COREPEN_CXX64 x86_64-w64-mingw32-g++-posix REQUIRED)
set(win_helper64 ${CMAKE_CURRENT_BINARY_DIR}/win_helper64.exe)
add_custom_command(OUTPUT ${win_helper64}
  COMMAND ${COREPEN_CXX64} -std=c++20 -O2 -static -o ${win_helper64}
          ${CMAKE_SOURCE_DIR}/tests/windows/win_helper.cc
  DEPENDS ${CMAKE_SOURCE_DIR}/tests/windows/win_helper.cc)
add_custom_target(win_helper64 ALL DEPENDS ${win_helper64})

# Processes born during a run: a spawner, three chains of processes, both
# with a 64-bit process making threads on a loaded machine; and a process
# of many threads.
foreach(load spawner chains loaded many)
  add_test(NAME windows_newcomers_${load}
    COMMAND ${CMAKE_SOURCE_DIR}/tests/windows/newcomers.sh
            $<TARGET_FILE:corepen> $<TARGET_FILE:win_helper> ${load} 10 ${win_helper64})
  list(APPEND windows_tests windows_newcomers_${load})
endforeach()

# The exe needs nothing beside it: kernel32 and the C runtime Windows ships,
# and of those only functions that 98/Me and 2000 export.
add_test(NAME windows_imports
  COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP} -DEXE=$<TARGET_FILE:corepen>
          -P ${CMAKE_SOURCE_DIR}/cmake/check_imports.cmake)
add_test(NAME windows_import_allowlist
  COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP} -DEXE=$<TARGET_FILE:corepen>
          -DALLOWED=${CMAKE_SOURCE_DIR}/cmake/windows_imports.txt
          -P ${CMAKE_SOURCE_DIR}/cmake/check_imports.cmake)

set_tests_properties(wine_prefix_create wine_prefix_remove windows_unit windows_layer
  windows_imports windows_import_allowlist ${windows_tests} PROPERTIES
  LABELS windows ENVIRONMENT "${wine_environment}")
set_tests_properties(windows_unit windows_layer ${windows_tests} PROPERTIES
  FIXTURES_REQUIRED wine)
set_tests_properties(wine_prefix_create wine_prefix_remove ${windows_tests}
  PROPERTIES TIMEOUT 300)
