// Tests that run this test binary again as a child process: the child runs
// the one test named, sees the variables given, and reports on a pipe, one
// line a report, while the parent watches it, kills it or waits for it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace ledora::test {

// Where a child writes its reports.
inline constexpr int kReportFd = 3;

// One report line from the child (one short write: the pipe delivers it
// whole or not at all).
void report(const std::string& line);

struct Child {
    pid_t pid = -1;
    int read_fd = -1;
};

// Runs this test binary again with only `test` selected and the variables
// given; its report pipe on descriptor kReportFd, its own output discarded.
Child spawn_child(const std::string& test, const std::vector<std::string>& variables);

// Reads the child's report lines until the pipe ends, or, with
// `until_ready`, until a line "READY" has come. A line not yet ended stays
// in `pending`.
std::vector<std::string> read_lines(int fd, std::string& pending, bool until_ready);

}  // namespace ledora::test
