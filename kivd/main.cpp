// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// kivd: the host reference daemon behind the "kivd" binder service.
#include <android/log.h>
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/ProcessState.h>
#include <fcntl.h>
#include <getopt.h>
#include <kivc/kivc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "BoundedNumber.h"
#include "HostServing.h"
#include "KivdService.h"
#include "Limits.h"
#include "OneLine.h"
#include "Playback.h"
#include "Properties.h"
#include "ServiceDirectory.h"
#include "Supervisor.h"
#include "Utf8.h"

namespace {

constexpr const char* kTag = "kivd";
constexpr int kExitRegistration = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoThread = 3;

struct Options {
    std::string name = kivc::kServiceName;
    std::string propsFile;
    int readyFd = -1;
    std::string scenarioFile;
    double speed = 1;
    long restartAfterMs = -1;  // no supervisor
    bool startOnOpen = false;
    int stallMs = 0;  // 0: the server's own (HOST_BINDER_STALL_MS, else 10 s)
    int threads = kivd::KivdService::kDefaultThreads;
};

void printUsage(FILE* to) {
    fprintf(to,
            "Usage: kivd [--props FILE] [--name NAME] [--ready-fd N] [--stall-ms MS]\n"
            "            [--threads N]\n"
            "   or: kivd [OPTION]... --scenario FILE [SCENARIO OPTION]...\n"
            "   or: kivd --help | --version\n"
            "Serves the kivd binder service until SIGTERM or SIGINT.\n"
            "\n"
            "Options:\n"
            "  --props FILE   load properties from FILE, lines name.property=value\n"
            "  --name NAME    register as NAME instead of kivd: a plain service name of\n"
            "                 UTF-8 without control bytes, '/' or a leading '.'\n"
            "  --ready-fd N   once serving, write one byte to descriptor N and close it\n"
            "  --stall-ms MS  drop a client that leaves a request unfinished or a reply\n"
            "                 untaken for MS milliseconds (1 to 3600000; default\n"
            "                 HOST_BINDER_STALL_MS, else 10000)\n"
            "  --threads N    serve on at most N threads (1 to %d, default %d): each\n"
            "                 connection with calls keeps one of its own; the others\n"
            "                 wait for a thread to come free\n"
            "  --scenario FILE  play the timeline of events and faults in FILE\n"
            "  -h, --help     show this text\n"
            "  --version      show the version\n"
            "\n"
            "Scenario options (with --scenario only):\n"
            "  --speed X      play it X times faster (X above 0, decimals allowed)\n"
            "  --start-on-open  start its clock at the first event pipe handed out\n"
            "  --restart-after MS  start again MS milliseconds after an exit step\n"
            "\n"
            "Prints \"kivd: ready\" when serving. Exit codes: 0 stopped by a signal,\n"
            "1 registration failed, 2 bad arguments, properties file or scenario,\n"
            "3 no serving thread could be started (a scenario's exit step ends it\n"
            "with its own code).\n"
            "\n"
            "The service is a socket named NAME in the service directory, shared with\n"
            "its clients: $HOST_BINDER_DIR, else $XDG_RUNTIME_DIR/binder, else\n"
            "/tmp/binder-<euid>. It is created with mode 0700 and must belong to you.\n"
            "This process would use: %s\n",
            kivd::KivdService::kMaxThreads, kivd::KivdService::kDefaultThreads,
            kivd::serviceDirectory().c_str());
}

// A bad command line: the problem was said; where to read more.
int badUsage() {
    fprintf(stderr, "Try 'kivd --help' for more information.\n");
    return kExitUsage;
}

// Empty when `name` is text a service name may hold; otherwise why not. The
// host binder layer's rules for names (nameProblem) come on top.
std::string nameTextProblem(const std::string& name) {
    if (auto offset = common::invalidUtf8At(name)) {
        return "a service name must be UTF-8: not valid at byte offset " + std::to_string(*offset);
    }
    for (size_t i = 0; i < name.size(); ++i) {
        const auto byte = static_cast<unsigned char>(name[i]);
        if (byte < 0x20 || byte == 0x7f) {
            return "a service name cannot hold control bytes: " +
                   common::oneLine(name.substr(i, 1)) + " at byte offset " + std::to_string(i);
        }
    }
    return "";
}

bool parseFd(const char* text, int* out) {
    char* end = nullptr;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 0 || value > 1 << 20) return false;
    if (fcntl(static_cast<int>(value), F_GETFD) < 0) return false;
    *out = static_cast<int>(value);
    return true;
}

// 0 to go on, otherwise the exit code.
int parseOptions(int argc, char** argv, Options* options) {
    static const option kLong[] = {
        {"props", required_argument, nullptr, 'p'},
        {"name", required_argument, nullptr, 'n'},
        {"ready-fd", required_argument, nullptr, 'r'},
        {"scenario", required_argument, nullptr, 's'},
        {"speed", required_argument, nullptr, 'x'},
        {"restart-after", required_argument, nullptr, 'a'},
        {"start-on-open", no_argument, nullptr, 'o'},
        {"stall-ms", required_argument, nullptr, 'S'},
        {"threads", required_argument, nullptr, 'T'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    int opt;
    while ((opt = getopt_long(argc, argv, "h", kLong, nullptr)) != -1) {
        switch (opt) {
            case 'p':
                options->propsFile = optarg;
                break;
            case 'n':
                options->name = optarg;
                if (std::string problem = nameTextProblem(options->name); !problem.empty()) {
                    fprintf(stderr, "kivd: --name: %s\n", problem.c_str());
                    return kExitUsage;
                }
                break;
            case 'r':
                if (!parseFd(optarg, &options->readyFd)) {
                    fprintf(stderr, "kivd: --ready-fd: '%s' is no open descriptor\n", optarg);
                    return kExitUsage;
                }
                break;
            case 's':
                options->scenarioFile = optarg;
                break;
            case 'o':
                options->startOnOpen = true;
                break;
            case 'x':
            case 'a': {
                char* end = nullptr;
                double value = strtod(optarg, &end);
                bool isSpeed = opt == 'x';
                if (end == optarg || *end != '\0' || !std::isfinite(value) ||
                    (isSpeed ? value <= 0 || value > 1e6
                             : value < 0 || value > 600000 || value != std::floor(value))) {
                    fprintf(stderr, "kivd: %s: '%s' is no %s\n",
                            isSpeed ? "--speed" : "--restart-after", optarg,
                            isSpeed ? "factor above 0" : "number of milliseconds up to 600000");
                    return kExitUsage;
                }
                if (isSpeed) {
                    options->speed = value;
                } else {
                    options->restartAfterMs = static_cast<long>(value);
                }
                break;
            }
            case 'S': {
                // The same rule as the server's HOST_BINDER_STALL_MS, which has the default.
                const std::optional<int> ms = common::parseBounded(optarg, 1, common::kMaxStallMs);
                if (!ms) {
                    fprintf(stderr, "kivd: --stall-ms: '%s' is not 1 to %d\n", optarg,
                            common::kMaxStallMs);
                    return kExitUsage;
                }
                options->stallMs = *ms;
                break;
            }
            case 'T': {
                const std::optional<int> threads =
                    common::parseBounded(optarg, 1, kivd::KivdService::kMaxThreads);
                if (!threads) {
                    fprintf(stderr, "kivd: --threads: '%s' is not 1 to %d\n", optarg,
                            kivd::KivdService::kMaxThreads);
                    return kExitUsage;
                }
                options->threads = *threads;
                break;
            }
            case 'h':
                printUsage(stdout);
                exit(0);
            case 'V':
                printf("kivd (libkivc) %s\n", KIVC_VERSION_STRING);
                exit(0);
            default:
                return badUsage();  // getopt has said what is wrong
        }
    }
    if (optind < argc) {
        fprintf(stderr, "kivd: unexpected argument '%s'\n", argv[optind]);
        return badUsage();
    }
    if (options->scenarioFile.empty() &&
        (options->speed != 1 || options->restartAfterMs >= 0 || options->startOnOpen)) {
        fprintf(stderr, "kivd: --speed, --start-on-open and --restart-after need --scenario\n");
        return kExitUsage;
    }
    return 0;
}

void announceReady(int readyFd) {
    printf("kivd: ready\n");
    fflush(stdout);
    if (readyFd >= 0) {
        const char byte = 'R';
        ssize_t n;
        do {
            n = write(readyFd, &byte, 1);
        } while (n < 0 && errno == EINTR);
        close(readyFd);
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (int code = parseOptions(argc, argv, &options)) return code;

    // Blocked before any thread starts, so that only the sigwait below takes them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Readers of event pipes may go at any time; the write tells us by EPIPE.
    signal(SIGPIPE, SIG_IGN);

    kivd::Properties props;
    if (!options.propsFile.empty()) {
        std::string error;
        if (!kivd::loadPropsFile(options.propsFile, &props, &error)) {
            fprintf(stderr, "kivd: bad properties file: %s\n", error.c_str());
            return kExitUsage;
        }
    }
    size_t propCount = props.size();
    kivd::Scenario scenario;
    if (!options.scenarioFile.empty()) {
        std::string error;
        if (!kivd::loadForPlayback(options.scenarioFile, options.speed, &scenario, &error)) {
            fprintf(stderr, "kivd: bad scenario: %s\n", error.c_str());
            return kExitUsage;
        }
    }
    const std::string nameProblem = kivd::nameProblem(options.name);
    if (!nameProblem.empty()) {
        fprintf(stderr, "kivd: --name: %s\n", nameProblem.c_str());
        return kExitUsage;
    }
    // Said here in one line, before the service manager would log it too.
    const std::string dir = kivd::serviceDirectory();
    const std::string dirProblem = kivd::directoryProblem(dir);
    if (!dirProblem.empty()) {
        fprintf(stderr, "kivd: %s\n", dirProblem.c_str());
        return kExitRegistration;
    }

    static kivd::ResumePoint firstStart;
    kivd::ResumePoint* resume = &firstStart;
    if (options.restartAfterMs >= 0) {
        resume = kivd::superviseRestarts(static_cast<uint32_t>(options.restartAfterMs),
                                         &options.readyFd);
    }

    // Read by the host binder's server when it starts; a device's driver has
    // no such limit and nothing reads it there.
    if (options.stallMs > 0) {
        setenv("HOST_BINDER_STALL_MS", std::to_string(options.stallMs).c_str(), 1);
    }
    android::sp<android::IServiceManager> sm = android::defaultServiceManager();
    if (sm == nullptr) {
        fprintf(stderr, "kivd: no usable service directory at %s\n", dir.c_str());
        return kExitRegistration;
    }
    // Never released: pool threads may still hold it while the process exits,
    // and the last release must not race with them.
    static kivd::KivdService* const service = [&props] {
        auto* s = new kivd::KivdService(std::move(props));
        s->incStrong(s);
        return s;
    }();
    kivd::Timeline* timeline =
        options.scenarioFile.empty()
            ? nullptr
            : kivd::startPlayback(service, std::move(scenario), options.speed, options.startOnOpen,
                                  resume);
    android::status_t err = sm->addService(android::String16(options.name.c_str()),
                                           android::sp<android::IBinder>(service));
    if (err != android::NO_ERROR) {
        fprintf(stderr, "kivd: cannot register '%s' in %s: %s\n",
                common::oneLine(options.name).c_str(), dir.c_str(),
                kivd::registrationProblem(err, dir, options.name).c_str());
        return kExitRegistration;
    }
    android::ProcessState::self()->setThreadPoolMaxThreadCount(
        static_cast<size_t>(options.threads));
    android::ProcessState::self()->startThreadPool();
    // With no thread to serve, every client would wait for good.
    if (kivd::servingThreads() == 0) {
        fprintf(stderr, "kivd: cannot serve '%s': no serving thread could be started\n",
                common::oneLine(options.name).c_str());
        android::IPCThreadState::self()->stopProcess();
        return kExitNoThread;
    }
    __android_log_print(ANDROID_LOG_INFO, kTag, "started: service %s in %s, %zu properties",
                        options.name.c_str(), dir.c_str(), propCount);

    // The pool threads serve; this thread only waits for the stop (a thread
    // fewer to start where threads are scarce), so a signal that comes right
    // after readiness cannot be missed.
    announceReady(options.readyFd);
    int sig = 0;
    while (sigwait(&stopSignals, &sig) != 0) {
    }
    __android_log_print(ANDROID_LOG_INFO, kTag, "stopping on signal %d", sig);
    service->shutdown();
    android::IPCThreadState::self()->stopProcess();
    if (timeline != nullptr) timeline->stop();
    __android_log_print(ANDROID_LOG_INFO, kTag, "stopped");
    return 0;
}
