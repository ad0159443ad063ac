# The pass's policies and the services against a scripted kernel, and the
# parsers of what /proc and /sys say: milliseconds, no kernel needed.
add_executable(corepen_engine_tests
  platform/linux/scripted_kernel.cc platform/linux/scripted_session.cc
  platform/linux/threads_test.cc platform/linux/pass_test.cc platform/linux/fork_wait_test.cc
  platform/linux/after_walk_test.cc platform/linux/services_test.cc
  platform/linux/procfs_test.cc platform/linux/processors_test.cc platform/linux/cpu_set_test.cc)
target_link_libraries(corepen_engine_tests PRIVATE
  corepen_tool corepen_services corepen_proc GTest::gtest_main)
gtest_discover_tests(corepen_engine_tests PROPERTIES LABELS unit)

# The build that explains a run, beside the shipped one, for its system test.
add_executable(corepen_explaining tool/main.cc platform/linux/startup.cc)
corepen_machine_platform(corepen_platform_explaining proc_notes_explained.cc)
target_link_libraries(corepen_explaining PRIVATE corepen_tool corepen_platform_explaining)

# The real binary and the real kernel; each case in a PID namespace of its
# own, which takes root.
add_executable(corepen_system_tests
  tests/system/command_line_test.cc tests/system/machine_test.cc
  tests/system/moving_machine_test.cc)
target_include_directories(corepen_system_tests PRIVATE tests/system platform/linux)
target_compile_definitions(corepen_system_tests PRIVATE
  COREPEN_BINARY="$<TARGET_FILE:corepen>" HELPER_BINARY="$<TARGET_FILE:thread_helper>"
  EXPLAINING_BINARY="$<TARGET_FILE:corepen_explaining>")
target_link_libraries(corepen_system_tests PRIVATE GTest::gtest_main)
add_dependencies(corepen_system_tests corepen corepen_explaining thread_helper)
gtest_discover_tests(corepen_system_tests PROPERTIES LABELS system)

# The Linux layer on the real kernel, run as the first process of a
# namespace.
add_executable(corepen_linux_tests
  platform/linux/process_test.cc platform/linux/toolhelp_test.cc
  platform/linux/proc_kernel_test.cc platform/linux/linux_tests_main.cc)
target_include_directories(corepen_linux_tests PRIVATE tests/system)
target_compile_definitions(corepen_linux_tests PRIVATE
  HELPER_BINARY="$<TARGET_FILE:thread_helper>")
target_link_libraries(corepen_linux_tests PRIVATE
  corepen_tool corepen_platform GTest::gtest)
corepen_warnings(corepen_engine_tests corepen_system_tests corepen_linux_tests corepen_explaining)
add_dependencies(corepen_linux_tests thread_helper)
add_test(NAME linux_platform
  COMMAND unshare --pid --fork --mount-proc --kill-child $<TARGET_FILE:corepen_linux_tests>)
set_tests_properties(linux_platform PROPERTIES LABELS system)
# Outside a namespace of its own it refuses; were it not to, listing the
# tests runs none.
add_test(NAME linux_platform_refuses_outside_a_namespace
  COMMAND corepen_linux_tests --gtest_list_tests)
set_tests_properties(linux_platform_refuses_outside_a_namespace PROPERTIES
  LABELS unit PASS_REGULAR_EXPRESSION "sets every process it can see")
