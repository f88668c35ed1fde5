// A program run by a test with its standard streams on pipes, and the line
// helpers for what it prints.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kivtest {

using Lines = std::vector<std::string>;

Lines splitLines(const std::string& text);
// Whether `expected` appear in `lines` in this order, other lines between.
bool inOrder(const Lines& lines, const Lines& expected);
bool hasLine(const Lines& lines, const std::string& line);

class Process {
public:
    Process(const std::string& program, const Lines& args);
    ~Process();  // SIGKILL when still running
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    void write(const std::string& text);
    void closeInput();
    // Reads standard output until it holds `line`; false at the deadline.
    bool waitForLine(const std::string& line);
    // The exit status (128 + N for signal N) once it ended and both outputs
    // closed; a failure and SIGKILL at the deadline.
    int wait();
    void signal(int sig);
    pid_t pid() const { return mPid; }
    const std::string& out() const { return mStdout; }
    const std::string& err() const { return mStderr; }

private:
    // Reads what the outputs hold, waiting up to `ms`; false once both ended.
    bool pump(int ms);

    pid_t mPid = -1;
    int mIn = -1, mOut = -1, mErr = -1;
    std::string mStdout, mStderr;
};

}  // namespace kivtest
