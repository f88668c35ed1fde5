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
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "BoundedNumber.h"
#include "CallLog.h"
#include "Expectations.h"
#include "HostServing.h"
#include "KivdService.h"
#include "Limits.h"
#include "OneLine.h"
#include "ParentPipe.h"
#include "Playback.h"
#include "Properties.h"
#include "ServiceDirectory.h"
#include "StopSignalSet.h"
#include "Supervisor.h"
#include "Utf8.h"

namespace {

constexpr const char* kTag = "kivd";
constexpr int kExitRegistration = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoThread = 3;
// The highest descriptor number an option may name.
constexpr int kMaxOptionFd = 1 << 20;
// How much faster than written --speed may play a scenario.
constexpr double kMaxSpeed = 1e6;

struct Options {
    std::string name = kivc::kServiceName;
    std::string propsFile;
    int readyFd = -1;
    int parentFd = -1;
    std::string scenarioFile;
    double speed = 1;
    std::optional<uint32_t> restartAfterMs;  // with a supervisor only
    bool startOnOpen = false;
    int stallMs = 0;  // 0: the server's own (HOST_BINDER_STALL_MS, else 10 s)
    std::string callsFile;
    int callsFd = -1;  // --calls FILE opened, or --calls-fd N
    int threads = kivd::KivdService::kDefaultThreads;
};

void printUsage(FILE* to) {
    fprintf(to,
            "Usage: kivd [--props FILE] [--name NAME] [--ready-fd N] [--stall-ms MS]\n"
            "            [--calls FILE | --calls-fd N] [--threads N]\n"
            "   or: kivd [OPTION]... --scenario FILE [SCENARIO OPTION]...\n"
            "   or: kivd --help | --version\n"
            "Serves the kivd binder service until SIGTERM or SIGINT.\n"
            "\n"
            "Options:\n"
            "  --props FILE   load properties from FILE, lines name.property=value\n"
            "  --name NAME    register as NAME instead of kivd: a plain service name of\n"
            "                 UTF-8 without control bytes, '/' or a leading '.'\n"
            "  --ready-fd N   once serving, write one byte to descriptor N and close it\n"
            "  --parent-fd N  stop as on SIGTERM once descriptor N reaches its end\n"
            "  --stall-ms MS  drop a client that leaves a request unfinished or a reply\n"
            "                 untaken for MS milliseconds (1 to %d; default\n"
            "                 HOST_BINDER_STALL_MS, else 10000)\n"
            "  --calls FILE   append a JSON line for every call to FILE (made 0600)\n"
            "  --calls-fd N   write those lines to descriptor N instead\n"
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
            "1 registration failed, 2 bad arguments, properties file or scenario\n"
            "(a scenario's exit step ends it with its own code), 3 no serving thread\n"
            "could be started, 4 stopped by a signal or an end step while an\n"
            "expectation of the scenario was missed or violated (the verdict on\n"
            "standard output says which).\n"
            "\n"
            "The service is a socket named NAME in the service directory, shared with\n"
            "its clients: $HOST_BINDER_DIR, else $XDG_RUNTIME_DIR/binder, else\n"
            "/tmp/binder-<euid>. It is created with mode 0700 and must belong to you.\n"
            "This process would use: %s\n",
            common::kMaxStallMs, kivd::KivdService::kMaxThreads, kivd::KivdService::kDefaultThreads,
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

// What an option does with its argument (null for an option without one):
// false, once it said why on standard error, for an argument it refuses.
// `option` is the option's long name, without its dashes.
using TakeOption = bool (*)(const char* option, const char* arg, Options* options);

bool takeProps(const char*, const char* arg, Options* options) {
    options->propsFile = arg;
    return true;
}

bool takeName(const char* option, const char* arg, Options* options) {
    options->name = arg;
    const std::string problem = nameTextProblem(options->name);
    if (problem.empty()) return true;
    fprintf(stderr, "kivd: --%s: %s\n", option, problem.c_str());
    return false;
}

bool takeDescriptor(const char* option, const char* arg, int* out) {
    const std::optional<int> fd = common::parseBounded(arg, 0, kMaxOptionFd);
    if (!fd || fcntl(*fd, F_GETFD) < 0) {
        fprintf(stderr, "kivd: --%s: '%s' is no open descriptor\n", option, arg);
        return false;
    }
    *out = *fd;
    return true;
}

bool takeReadyFd(const char* option, const char* arg, Options* options) {
    return takeDescriptor(option, arg, &options->readyFd);
}

bool takeParentFd(const char* option, const char* arg, Options* options) {
    return takeDescriptor(option, arg, &options->parentFd);
}

bool takeCallsFd(const char* option, const char* arg, Options* options) {
    return takeDescriptor(option, arg, &options->callsFd);
}

bool takeCalls(const char*, const char* arg, Options* options) {
    options->callsFile = arg;
    return true;
}

bool takeScenario(const char*, const char* arg, Options* options) {
    options->scenarioFile = arg;
    return true;
}

bool takeSpeed(const char* option, const char* arg, Options* options) {
    const std::optional<double> speed = common::parseBounded(arg, 0.0, kMaxSpeed);
    if (!speed || *speed <= 0) {
        fprintf(stderr, "kivd: --%s: '%s' is no factor above 0\n", option, arg);
        return false;
    }
    options->speed = *speed;
    return true;
}

bool takeStartOnOpen(const char*, const char*, Options* options) {
    options->startOnOpen = true;
    return true;
}

bool takeRestartAfter(const char* option, const char* arg, Options* options) {
    options->restartAfterMs = common::parseBounded<uint32_t>(arg, 0, common::kMaxSleepMs);
    if (!options->restartAfterMs) {
        fprintf(stderr, "kivd: --%s: '%s' is no number of milliseconds up to %u\n", option, arg,
                common::kMaxSleepMs);
        return false;
    }
    return true;
}

bool takeInRange(const char* option, const char* arg, int min, int max, int* out) {
    const std::optional<int> value = common::parseBounded(arg, min, max);
    if (!value) {
        fprintf(stderr, "kivd: --%s: '%s' is not %d to %d\n", option, arg, min, max);
        return false;
    }
    *out = *value;
    return true;
}

bool takeStallMs(const char* option, const char* arg, Options* options) {
    // The same rule as the server's HOST_BINDER_STALL_MS, which has the default.
    return takeInRange(option, arg, 1, common::kMaxStallMs, &options->stallMs);
}

bool takeThreads(const char* option, const char* arg, Options* options) {
    return takeInRange(option, arg, 1, kivd::KivdService::kMaxThreads, &options->threads);
}

[[noreturn]] bool showHelp(const char*, const char*, Options*) {
    printUsage(stdout);
    exit(0);
}

[[noreturn]] bool showVersion(const char*, const char*, Options*) {
    printf("kivd (libkivc) %s\n", KIVC_VERSION_STRING);
    exit(0);
}

struct OptionRule {
    const char* name;
    int argument;    // getopt's no_argument or required_argument
    char shortName;  // 0 for a long option only
    TakeOption take;
};

constexpr OptionRule kOptionRules[] = {
    {"props", required_argument, 0, takeProps},
    {"name", required_argument, 0, takeName},
    {"ready-fd", required_argument, 0, takeReadyFd},
    {"parent-fd", required_argument, 0, takeParentFd},
    {"scenario", required_argument, 0, takeScenario},
    {"speed", required_argument, 0, takeSpeed},
    {"restart-after", required_argument, 0, takeRestartAfter},
    {"start-on-open", no_argument, 0, takeStartOnOpen},
    {"stall-ms", required_argument, 0, takeStallMs},
    {"calls", required_argument, 0, takeCalls},
    {"calls-fd", required_argument, 0, takeCallsFd},
    {"threads", required_argument, 0, takeThreads},
    {"help", no_argument, 'h', showHelp},
    {"version", no_argument, 0, showVersion},
};

// What getopt_long returns for kOptionRules[i]: its short name, or for a
// long option only its index above any character's value.
int getoptValue(size_t i) {
    return kOptionRules[i].shortName != 0 ? kOptionRules[i].shortName : 256 + static_cast<int>(i);
}

// getopt_long's view of kOptionRules: the short options and the long ones.
struct GetoptTables {
    std::string shortOptions;
    std::vector<option> longOptions;
};

GetoptTables getoptTables() {
    GetoptTables tables;
    for (size_t i = 0; i < std::size(kOptionRules); ++i) {
        const OptionRule& rule = kOptionRules[i];
        if (rule.shortName != 0) {
            tables.shortOptions += rule.shortName;
            if (rule.argument == required_argument) tables.shortOptions += ':';
        }
        tables.longOptions.push_back({rule.name, rule.argument, nullptr, getoptValue(i)});
    }
    tables.longOptions.push_back({nullptr, 0, nullptr, 0});
    return tables;
}

// The rule behind what getopt_long returned; null for what it refused.
const OptionRule* ruleOf(int opt) {
    for (size_t i = 0; i < std::size(kOptionRules); ++i) {
        if (opt == getoptValue(i)) return &kOptionRules[i];
    }
    return nullptr;
}

// 0 when the options go together, otherwise the exit code, the reason said.
int checkCombinations(const Options& options) {
    if (options.scenarioFile.empty() &&
        (options.speed != 1 || options.restartAfterMs || options.startOnOpen)) {
        fprintf(stderr, "kivd: --speed, --start-on-open and --restart-after need --scenario\n");
        return kExitUsage;
    }
    if (options.callsFd >= 0 && options.callsFd == options.readyFd) {
        // Written after the ready byte closed it: into whatever takes its number next.
        fprintf(stderr, "kivd: --calls-fd and --ready-fd name the same descriptor\n");
        return kExitUsage;
    }
    if (!options.callsFile.empty() && options.callsFd >= 0) {
        fprintf(stderr, "kivd: --calls and --calls-fd: one call log at most\n");
        return kExitUsage;
    }
    return 0;
}

// --calls FILE as the call log's descriptor: 0, or the exit code once said why.
int openCallsFile(Options* options) {
    // Appended to by every daemon a supervisor starts, and by later runs.
    int fd = open(options->callsFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY,
                  0600);
    if (fd >= 0 && fd <= STDERR_FILENO) {
        // A standard stream kivd was started without: what kivd prints
        // must not land in the log.
        const int high = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        close(fd);
        fd = high;
    }
    if (fd < 0) {
        fprintf(stderr, "kivd: --calls: cannot open '%s': %s\n",
                common::oneLine(options->callsFile).c_str(), strerror(errno));
        return kExitUsage;
    }
    options->callsFd = fd;
    return 0;
}

// 0 to go on, otherwise the exit code.
int parseOptions(int argc, char** argv, Options* options) {
    const GetoptTables tables = getoptTables();
    int opt;
    while ((opt = getopt_long(argc, argv, tables.shortOptions.c_str(), tables.longOptions.data(),
                              nullptr)) != -1) {
        const OptionRule* rule = ruleOf(opt);
        if (rule == nullptr) return badUsage();  // getopt has said what is wrong
        if (!rule->take(rule->name, optarg, options)) return kExitUsage;
    }
    if (optind < argc) {
        fprintf(stderr, "kivd: unexpected argument '%s'\n", argv[optind]);
        return badUsage();
    }
    if (int code = checkCombinations(*options)) return code;
    return options->callsFile.empty() ? 0 : openCallsFile(options);
}

// Before any thread starts: the stop signals blocked, so that only the
// sigwait of waitForStop takes them, and SIGPIPE ignored.
sigset_t blockStopSignals() {
    const sigset_t stops = common::stopSignals();
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    // Readers of event pipes may go at any time; the write tells us by EPIPE.
    signal(SIGPIPE, SIG_IGN);
    return stops;
}

// What the daemon starts with: the properties file's and the scenario's.
struct Inputs {
    kivd::Properties props;
    kivd::Scenario scenario;
};

// 0 once the files of --props and --scenario are read, otherwise the exit
// code, the reason said.
int loadInputs(const Options& options, Inputs* inputs) {
    std::string error;
    if (!options.propsFile.empty() &&
        !kivd::loadPropsFile(options.propsFile, &inputs->props, &error)) {
        fprintf(stderr, "kivd: bad properties file: %s\n", error.c_str());
        return kExitUsage;
    }
    if (!options.scenarioFile.empty() &&
        !kivd::loadForPlayback(options.scenarioFile, options.speed, &inputs->scenario, &error)) {
        fprintf(stderr, "kivd: bad scenario: %s\n", error.c_str());
        return kExitUsage;
    }
    return 0;
}

// 0 when `name` may be registered in `dir`, otherwise the exit code, the
// reason said here in one line, before the service manager would log it too.
int checkPlace(const std::string& name, const std::string& dir) {
    const std::string nameProblem = kivd::nameProblem(name);
    if (!nameProblem.empty()) {
        fprintf(stderr, "kivd: --name: %s\n", nameProblem.c_str());
        return kExitUsage;
    }
    const std::string dirProblem = kivd::directoryProblem(dir);
    if (!dirProblem.empty()) {
        fprintf(stderr, "kivd: %s\n", dirProblem.c_str());
        return kExitRegistration;
    }
    return 0;
}

// What one daemon runs with. Held in static storage and never destroyed,
// like the service: pool threads may judge, log and answer calls while the
// process exits.
struct Daemon {
    kivd::Expectations* expectations = nullptr;
    kivd::ResumePoint* resume = nullptr;
    kivd::CallLog* callLog = nullptr;
    kivd::KivdService* service = nullptr;
    kivd::Timeline* timeline = nullptr;  // with a scenario only
};

// The expectations, the supervisor of --restart-after (which forks: this
// returns in the daemon), the call log and the watch on --parent-fd.
void startDaemon(Options* options, const kivd::CallLog::Origin& origin,
                 const kivd::Scenario& scenario, Daemon* daemon) {
    static kivd::ResumePoint firstStart;
    daemon->expectations = new kivd::Expectations(scenario);
    daemon->resume = &firstStart;
    if (options->restartAfterMs) {
        daemon->resume = kivd::superviseRestarts(*options->restartAfterMs, &options->readyFd,
                                                 daemon->expectations);
    }
    if (options->callsFd >= 0) {
        kivd::CallLog::Origin started = origin;
        started.start = ++daemon->resume->starts;
        daemon->callLog = new kivd::CallLog(options->callsFd, started);
    }
    // The process started as kivd: with --restart-after, the supervisor.
    if (options->parentFd >= 0) kivd::stopAtEndOf(options->parentFd, origin.kivdPid);
}

// The service with its observers and, with a scenario, its timeline playing.
void makeService(const Options& options, Inputs* inputs, Daemon* daemon) {
    // Never released: pool threads may still hold it while the process exits,
    // and the last release must not race with them.
    daemon->service = new kivd::KivdService(std::move(inputs->props));
    daemon->service->incStrong(daemon->service);
    if (daemon->callLog != nullptr) daemon->service->logCalls(daemon->callLog);
    if (!daemon->expectations->empty()) daemon->service->observeCalls(daemon->expectations);
    if (options.scenarioFile.empty()) return;
    daemon->timeline = kivd::startPlayback(daemon->service, std::move(inputs->scenario),
                                           options.speed, options.startOnOpen, daemon->resume,
                                           daemon->expectations, daemon->callLog);
}

// 0 once the service is registered and its threads serve, otherwise the
// exit code, the reason said.
int serve(const Options& options, const std::string& dir, Inputs* inputs, Daemon* daemon) {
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
    const size_t propCount = inputs->props.size();
    makeService(options, inputs, daemon);
    android::status_t err = sm->addService(android::String16(options.name.c_str()),
                                           android::sp<android::IBinder>(daemon->service));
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

// Says ready, waits for a stop signal, stops the daemon and returns its
// exit code. The pool threads serve; this thread only waits for the stop (a
// thread fewer to start where threads are scarce), so a signal that comes
// right after readiness cannot be missed.
int waitForStop(const Options& options, const sigset_t& stops, const Daemon& daemon) {
    announceReady(options.readyFd);
    int sig = 0;
    while (sigwait(&stops, &sig) != 0) {
    }
    __android_log_print(ANDROID_LOG_INFO, kTag, "stopping on signal %d", sig);
    daemon.service->shutdown();
    android::IPCThreadState::self()->stopProcess();
    if (daemon.timeline != nullptr) daemon.timeline->stop();
    if (daemon.callLog != nullptr) daemon.callLog->flush(kivd::CallLog::kEndPatience);
    __android_log_print(ANDROID_LOG_INFO, kTag, "stopped");
    // With --restart-after the supervisor says the verdict, over every start.
    if (daemon.expectations->empty() || options.restartAfterMs) return 0;
    return daemon.expectations->finish(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const kivd::CallLog::Origin origin{1, getpid(), std::chrono::steady_clock::now()};
    Options options;
    if (int code = parseOptions(argc, argv, &options)) return code;
    const sigset_t stops = blockStopSignals();
    Inputs inputs;
    if (int code = loadInputs(options, &inputs)) return code;
    const std::string dir = kivd::serviceDirectory();
    if (int code = checkPlace(options.name, dir)) return code;

    static Daemon daemon;
    startDaemon(&options, origin, inputs.scenario, &daemon);
    if (int code = serve(options, dir, &inputs, &daemon)) return code;
    return waitForStop(options, stops, daemon);
}
