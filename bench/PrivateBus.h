// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// A dbus-daemon of this program's own: a configuration in a directory the
// caller gives (a bus socket there, every user's messages allowed), started
// without forking, its address read from the descriptor it prints it on.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

namespace kivbench {

// Writes a bus configuration into the given directory, spawns dbus-daemon on it and keeps the
// child's pid and the address it prints. start() blocks until a whole line has arrived, the pipe
// ends or the deadline passes, and address() stays empty until then. If the spawn worked but no
// address came, the object still owns the child, and the destructor ends it as it does after a
// successful start.
class PrivateBus {
public:
    PrivateBus() = default;
    ~PrivateBus() {
        if (mPid > 0) {
            kill(mPid, SIGTERM);
            waitpid(mPid, nullptr, 0);
        }
    }
    // A copy would hold the same pid, and both destructors would signal and wait for it.
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // Empty when the bus is up, else why it is not.
    std::string start(const std::string& dir) {
        const std::string config = dir + "/bus.conf";
        {
            std::ofstream out(config);
            out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                   "1.0//EN\"\n \"http://www.freedesktop.org/standards/dbus/1.0/"
                   "busconfig.dtd\">\n"
                   "<busconfig>\n  <type>session</type>\n  <listen>unix:path="
                << dir
                << "/bus</listen>\n  <auth>EXTERNAL</auth>\n"
                   "  <policy context=\"default\">\n"
                   "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                   "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n"
                   "  </policy>\n</busconfig>\n";
            // The flush brings a write error out here, and the end of the block closes the file
            // before the daemon reads it.
            if (!out.flush()) return "cannot write " + config;
        }
        int address[2];
        if (pipe2(address, O_CLOEXEC) != 0) return std::string("pipe: ") + strerror(errno);
        const std::string configArg = "--config-file=" + config;
        const char* argv[] = {"dbus-daemon", configArg.c_str(),   "--nofork", "--nopidfile",
                              "--nosyslog",  "--print-address=3", nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The copy on descriptor 3 lacks the close-on-exec flag, so it outlives the exec and
        // matches --print-address=3.
        posix_spawn_file_actions_adddup2(&actions, address[1], 3);
        const int err = posix_spawnp(&mPid, "dbus-daemon", &actions, nullptr,
                                     const_cast<char* const*>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        // With this end left open, a daemon that exits without printing would give no end of file,
        // and readLine() would wait out its deadline.
        close(address[1]);
        if (err != 0) {
            // Keeps the destructor from signalling a pid that was never started.
            mPid = -1;
            close(address[0]);
            return std::string("cannot run dbus-daemon: ") + strerror(err);
        }
        mAddress = readLine(address[0]);
        close(address[0]);
        return mAddress.empty() ? "dbus-daemon printed no address" : "";
    }

    const std::string& address() const { return mAddress; }

private:
    // The first line, within a generous deadline.
    static std::string readLine(int fd) {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (line.find('\n') == std::string::npos) {
            // Worked out anew each round, so a line in pieces gets no extra time: after 15
            // seconds, poll waits at most 5000 ms.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p = {fd, POLLIN, 0};
            char buf[256];
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) return "";
            const ssize_t n = read(fd, buf, sizeof(buf));
            if (n <= 0) return "";
            line.append(buf, static_cast<size_t>(n));
        }
        return line.substr(0, line.find('\n'));
    }

    pid_t mPid = -1;
    std::string mAddress;
};

}  // namespace kivbench
