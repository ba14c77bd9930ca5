#pragma once
// Starts the engine's program as a separate process for tests that play it as users do
// (two players over the loopback address, a host and its joiners), and waits on what those
// processes do: a line in a log, an exit. Nothing here waits on a window of wall-clock
// time: every wait ends at the event it waits for, and its limit only catches a hang.
//
//   const pid_t host = test::start_program({TALLOW_PROGRAM, "-lan", "host", port}, {}, log, home);
//   ASSERT_TRUE(test::wait_for_line(log, "hosting lobby", host)) << test::read_text_file(log);
//   EXPECT_EQ(test::wait_for_exit(host), 0);

#include "tests/support/run_command.h"

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tallow::test {

/// How long a wait lasts before it counts as a hang. A test that waits on an engine
/// process gets this long for each event, however loaded the machine: at a load of 45 on
/// 8 cores a process that takes ten seconds alone can take a minute. It bounds no speed,
/// and a passing run never comes near it.
constexpr std::chrono::seconds process_hang_limit{240};

/// Starts `arguments` (the program first) with its standard output and error going to
/// `log`, its settings and saves under `home` (home/config, home/data), headless video,
/// audio and device, and `extra` environment entries ("NAME=value") over those and the rest
/// of this process's environment, in `working_directory` when one is given. The process
/// id, or -1 when it could not start.
pid_t start_program(const std::vector<std::string> &arguments, const std::vector<std::string> &extra,
                    const std::string &log, const std::string &home, const std::string &working_directory = {});

/// Runs `arguments` as start_program starts them, to their end, and keeps what they
/// printed: the exit code (-1 for a signal, or a hang past the limit, which kills it) and
/// the output. The way a test runs the engine's programs once: however loaded the machine,
/// only a hang ends the run early.
CommandOutcome run_program(const std::vector<std::string> &arguments, const std::vector<std::string> &extra,
                           const std::string &home, const std::string &working_directory = {});

/// Waits for the process `pid` to end and reaps it. Its exit code; -1 when a signal ended
/// it, or when it still ran after `hang_limit` (it is killed then).
int wait_for_exit(pid_t pid, std::chrono::seconds hang_limit = process_hang_limit);

/// Calls `done` until it returns true. False when `process` (a started process, when
/// given) ended first, or after `hang_limit`.
bool wait_until(const std::function<bool()> &done, pid_t process = -1,
                std::chrono::seconds hang_limit = process_hang_limit);

/// Waits until the file at `log` holds `text`, calling `meanwhile` (when given) between
/// looks. False when `writer` (a started process, when given) ended without writing it, or
/// after `hang_limit`.
bool wait_for_line(const std::string &log, const std::string &text, pid_t writer = -1,
                   const std::function<void()> &meanwhile = {},
                   std::chrono::seconds hang_limit = process_hang_limit);

/// Whether the process `pid` has ended (it is not reaped: wait_for_exit still reads it).
bool has_ended(pid_t pid);

/// The whole file at `path`; empty when it cannot be read.
std::string read_text_file(const std::string &path);

} // namespace tallow::test
