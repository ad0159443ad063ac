// Runs a shell script as the first process of a fresh PID namespace with its
// own /proc, then reads back where every thread there may run; and what the
// system tests expect of such runs.
#ifndef COREPEN_TESTS_SYSTEM_NAMESPACE_RUN_H
#define COREPEN_TESTS_SYSTEM_NAMESPACE_RUN_H

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "linux_testing.h"

struct Thread {
  int pid, tid, uid;
  unsigned long long mask;
};

struct NamespaceRun {
  int status = -1;              // the tool's exit status
  std::string printed;          // its standard output
  std::string errors;           // its standard error
  std::vector<Thread> threads;  // every thread in the namespace, after it
};

// `script` runs under /bin/sh with $COREPEN and $HELPER naming the binaries;
// its last command is the tool's run whose output and status are kept.
inline NamespaceRun RunInNamespace(const std::string& script) {
  char dir_template[] = "/tmp/corepen-system-XXXXXX";
  const char* dir = mkdtemp(dir_template);
  NamespaceRun run;
  if (!dir) {
    ADD_FAILURE() << "no temporary directory";
    return run;
  }
  std::string out = std::string(dir) + "/out", err = std::string(dir) + "/err",
              status = std::string(dir) + "/status", report = std::string(dir) + "/report",
              body = std::string(dir) + "/script";
  std::ofstream(body) << "COREPEN=" COREPEN_BINARY "\nHELPER=" HELPER_BINARY
                      << "\nEXPLAINING=" EXPLAINING_BINARY "\n"
                      << script << " >" << out << " 2>" << err << "\necho $? >" << status
                      << "\n$HELPER report >" << report << "\n";
  std::string command = "unshare --pid --fork --mount-proc --kill-child /bin/sh " + body;
  int code = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(code) && WEXITSTATUS(code) == 0) << command << ": " << code;
  run.printed = ReadFile(out);
  run.errors = ReadFile(err);
  run.status = std::atoi(ReadFile(status).c_str());
  std::istringstream lines(ReadFile(report));
  Thread thread;
  while (lines >> thread.pid >> thread.tid >> thread.uid >> std::hex >> thread.mask >> std::dec)
    run.threads.push_back(thread);
  EXPECT_FALSE(run.threads.empty()) << "no report from the namespace";
  EXPECT_EQ(0, std::system(("rm -rf " + std::string(dir)).c_str()));
  return run;
}

// Status 0, nothing printed, and every thread on `mask`.
inline void ExpectConfined(const NamespaceRun& run, unsigned long long mask,
                           const std::string& what = "") {
  EXPECT_EQ(0, run.status) << what;
  EXPECT_EQ("", run.printed) << what;
  for (const Thread& thread : run.threads)
    EXPECT_EQ(mask, thread.mask) << what << ": pid " << thread.pid << " tid " << thread.tid;
}

// The mask the namespace's processes start with: the test's own.
inline unsigned long long InitialMask() {
  cpu_set_t set;
  EXPECT_EQ(0, sched_getaffinity(0, sizeof set, &set));
  unsigned long long mask = 0;
  for (int cpu = 0; cpu < 64; cpu++)
    if (CPU_ISSET(cpu, &set)) mask |= 1ull << cpu;
  return mask;
}

// A processor this machine has, other than processor 0.
inline int SecondProcessor() {
  unsigned long long online = OnlineMask();
  for (int cpu = 1; cpu < 32; cpu++)
    if (online >> cpu & 1) return cpu;
  ADD_FAILURE() << "these cases need a machine with two processors";
  return 0;
}

// A processor number from 0 to 31 that this machine lacks.
inline int AbsentProcessor() {
  unsigned long long online = OnlineMask();
  for (int cpu = 31; cpu >= 0; cpu--)
    if (!(online >> cpu & 1)) return cpu;
  ADD_FAILURE() << "this case needs a machine with fewer than 32 processors";
  return 0;
}

inline std::string Hex(unsigned long long mask) {
  char text[32];
  std::snprintf(text, sizeof text, "%llx", mask);
  return text;
}

inline std::string Warning(int number) {
  return "Processor ID: " + std::to_string(number) + " is not valid, and will be ignored.\n";
}

// Runs the tool `runs` times each way between processor 0 and another,
// checking after each run that no thread in the namespace is left behind,
// but those of the processes whose pids $ASIDE holds; what it prints is the
// tool's and the stragglers'. `from_both`: before each run, a run puts every
// thread back on both processors.
inline std::string Alternately(int runs, bool from_both = false) {
  std::string cpu = std::to_string(SecondProcessor());
  std::string back = from_both ? "$COREPEN 0 " + cpu + " >/dev/null; " : "";
  return "i=0; while [ $i -lt " + std::to_string(runs) + " ]; do " + back +
         "$COREPEN 0 && $HELPER check 1 $ASIDE || echo run $i; " + back + "$COREPEN " + cpu +
         " && $HELPER check " + Hex(1ull << SecondProcessor()) +
         " $ASIDE || echo run $i; i=$((i+1)); done";
}

#endif
