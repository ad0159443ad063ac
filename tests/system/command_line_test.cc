// The Linux binary's command line and output, on the real kernel. Every
// case runs in a fresh PID namespace with its own /proc, so the tool can
// only reach the processes that the case starts there.
#include <string>

#include <gtest/gtest.h>

#include "namespace_run.h"

namespace {

const char kUsage[] =
    "Argument 1-n: Processor IDs, #( 0 - 31 supported)\n\nExample: Corepen 0 1\n\n";

TEST(CorepenCommandLine, PrintsUsageWithoutWordsAndChangesNothing) {
  NamespaceRun run = RunInNamespace("$HELPER spawn 4 >/dev/null && $COREPEN");
  EXPECT_EQ(1, run.status);
  EXPECT_EQ(kUsage, run.printed);
  for (const Thread& thread : run.threads) EXPECT_EQ(InitialMask(), thread.mask);
}

TEST(CorepenCommandLine, WarnsOfAbsentProcessorsInWordOrder) {
  int cpu = SecondProcessor();
  int absent = AbsentProcessor();
  NamespaceRun run = RunInNamespace(
      "$HELPER spawn 3 >/dev/null && $COREPEN " + std::to_string(absent) + " x " +
      std::to_string(cpu + 32) + " " + std::to_string(absent - 32) + " ' +" +
      std::to_string(cpu) + "'");
  EXPECT_EQ(0, run.status);
  EXPECT_EQ(Warning(absent) + Warning(absent - 32), run.printed);
  for (const Thread& thread : run.threads) EXPECT_EQ(1ull | 1ull << cpu, thread.mask);
}

TEST(CorepenCommandLine, ChangesNothingWhenEveryNumberIsRejected) {
  int absent = AbsentProcessor();
  NamespaceRun run = RunInNamespace("$HELPER spawn 5 >/dev/null && $COREPEN " +
                                    std::to_string(absent));
  EXPECT_EQ(0, run.status);
  EXPECT_EQ(Warning(absent), run.printed);
  for (const Thread& thread : run.threads) EXPECT_EQ(InitialMask(), thread.mask);
}

// The warning for a word of digits, by the conversion rules, or "" if it
// is accepted.
std::string ExpectedFor(const std::string& word, unsigned long long online) {
  uint32_t value = 0;
  for (char digit : word) value = value * 10 + static_cast<uint32_t>(digit - '0');
  return online >> (value & 31) & 1 ? "" : Warning(static_cast<int32_t>(value));
}

TEST(CorepenCommandLine, TakesHugeCommandLines) {
  unsigned long long online = OnlineMask();
  int absent = AbsentProcessor();
  std::string expected;
  for (int i = 0; i < 100000; i++)
    if (i % 3 == 2) expected += Warning(absent);
  NamespaceRun many = RunInNamespace(
      "$HELPER spawn 2 >/dev/null && $COREPEN $(awk 'BEGIN { for (i = 0; i < 100000; i++) "
      "print (i % 3 == 0 ? \"0\" : i % 3 == 1 ? \"1\" : \"" + std::to_string(absent) + "\") }')");
  EXPECT_EQ(0, many.status);
  EXPECT_TRUE(expected == many.printed) << "warnings differ; got " << many.printed.size()
                                        << " bytes, want " << expected.size();
  for (const Thread& thread : many.threads) EXPECT_EQ(online & 3, thread.mask);

  // The longest word Linux passes: 128 KiB with its terminating zero.
  const size_t longest = 128 * 1024 - 1;
  std::string sevens(longest, '7');
  std::string zeros_then_absent = std::string(longest - 2, '0') + std::to_string(absent + 32);
  NamespaceRun longest_run = RunInNamespace(
      "$HELPER spawn 2 >/dev/null && $COREPEN $(head -c " + std::to_string(longest) +
      " /dev/zero | tr '\\0' 7) $(printf '%0" + std::to_string(longest) + "d' " +
      std::to_string(absent + 32) + ")");
  EXPECT_EQ(0, longest_run.status);
  EXPECT_EQ(ExpectedFor(sevens, online) + ExpectedFor(zeros_then_absent, online),
            longest_run.printed);
}

// The reader of a pipe has gone before the warning is written; standard
// output closed; a full device.
TEST(CorepenCommandLine, RunsOnWhateverItsOutputIs) {
  int cpu = SecondProcessor();
  std::string words = std::to_string(AbsentProcessor()) + " " + std::to_string(cpu);
  for (std::string how : {"{ sleep 0.2; $COREPEN " + words + "; echo $? >$status; } | true",
                          "{ $COREPEN " + words + " >&-; echo $? >$status; }",
                          "{ $COREPEN " + words + " >/dev/full; echo $? >$status; }"}) {
    NamespaceRun run = RunInNamespace("status=$(mktemp) && $HELPER spawn 4 >/dev/null && " + how +
                                      "; (exit $(cat $status; rm -f $status))");
    ExpectConfined(run, 1ull << cpu, how);
  }
}

// The build that explains a run prints and returns what the shipped one
// does, and tells on standard error what it looked at, waited for and why
// it stopped.
TEST(CorepenExplaining, TellsItsDecisionsOnStandardErrorOnly) {
  int cpu = SecondProcessor();
  NamespaceRun run = RunInNamespace(
      "$HELPER idle 20 && $HELPER pspawner 200 100000 300 >/dev/null && sleep 0.1 && "
      "$EXPLAINING " + std::to_string(AbsentProcessor()) + " " + std::to_string(cpu));
  EXPECT_EQ(0, run.status);
  EXPECT_EQ(Warning(AbsentProcessor()), run.printed);
  EXPECT_NE(std::string::npos, run.errors.find("walk: ")) << run.errors;
  EXPECT_NE(std::string::npos, run.errors.find("stop: ")) << run.errors;
}

}  // namespace
