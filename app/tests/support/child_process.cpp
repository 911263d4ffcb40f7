/*
 * Starts the running test binary again and carries text lines back from it over a pipe.
 * spawn_child gives the new process the write end as kReportFd and keeps the read end in
 * Child::read_fd; report writes there from inside the child, and read_lines collects the lines in
 * the parent.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <filesystem>

extern char** environ;

namespace ledora::test {

void report(const std::string& line) {
    std::string text = line + "\n";
    (void)!::write(kReportFd, text.data(), text.size());
}

Child spawn_child(const std::string& test, const std::vector<std::string>& variables) {
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the new program, except the copy made at
    // kReportFd; a stray write end would keep the pipe from ending.
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], kReportFd);
    // The child's own test output would only clutter the parent's.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    for (const auto& v : variables) env_text.push_back(v);
    std::vector<char*> envp;
    // Pointers are taken once env_text is full, since its growth would move the strings.
    for (auto& t : env_text) envp.push_back(t.data());
    envp.push_back(nullptr);
    std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=" + test;
    char* argv[] = {exe.data(), filter.data(), nullptr};
    Child child;
    if (posix_spawn(&child.pid, exe.c_str(), &actions, nullptr, argv, envp.data()) != 0) child.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    child.read_fd = fds[0];
    return child;
}

std::vector<std::string> read_lines(int fd, std::string& pending, bool until_ready) {
    std::vector<std::string> out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        size_t nl;
        bool ready = false;
        while ((nl = pending.find('\n')) != std::string::npos) {
            out.push_back(pending.substr(0, nl));
            if (out.back() == "READY") ready = true;
            pending.erase(0, nl + 1);
        }
        // A read of "a\nREADY\nb" returns "a" and "READY" and leaves "b" in `pending`.
        if (until_ready && ready) break;
    }
    return out;
}

}  // namespace ledora::test
