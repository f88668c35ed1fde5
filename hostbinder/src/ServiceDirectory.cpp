// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "ServiceDirectory.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utils/String8.h>

#include <atomic>

#include "PerProcess.h"
#include "Sys.h"

namespace android {
namespace hostbinder {

namespace {

// Picks, opens and vets the one directory that holds a user's service sockets, and maps service
// names to socket paths inside it. A path comes from serviceDirectory; ServiceDirectory::open
// turns it into a descriptor, checks owner and mode on that descriptor and keeps it for the
// object's life, so later lookups go through the checked directory even if the path is renamed or
// replaced. Refusals come back as full sentences that name the cause and a remedy. The free
// functions near the end answer the same questions for diagnosis, without creating anything.
constexpr const char* kProcFd = "/proc/self/fd/";
// sizeof counts the terminating NUL, hence the -1. A changed prefix shifts how many bytes of a
// socket path are left for the name, so the limit has to change with it.
static_assert(sizeof("/proc/self/fd/") - 1 == 14, "the name limit counts this prefix");

// The mask leaves at most four octal digits, so the text and its NUL take 5 of the 8 bytes; 0755
// gives "0755".
std::string octalMode(mode_t mode) {
    char buf[8];
    snprintf(buf, sizeof(buf), "%04o", static_cast<unsigned>(mode & 07777));
    return buf;
}

// A symbolic link is reported only if the mode came from a call that does not follow links, as in
// openProblem.
std::string kindOf(mode_t mode) {
    if (S_ISREG(mode)) return "a regular file";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "an unknown kind of file";
}

// Text that came from elsewhere, quoted so that it cannot break a log line.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    // The unsigned type matters: with a signed char, bytes from 0x80 up would compare below 0x20
    // and be escaped, while here UTF-8 text passes through unchanged.
    for (unsigned char c : text) {
        // The backslash is escaped too, so a newline (\n in the output) differs from a typed
        // backslash and n (\\n).
        if (c == '\\' || c == '"') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            // Exactly enough for a backslash, x, two hex digits and the NUL: byte 0x1b becomes
            // \x1b.
            char buf[5];
            snprintf(buf, sizeof(buf), "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Expects a path without trailing slashes: "/run/binder" gives "binder", but "/run/binder/" would
// give an empty string, and so does "/".
std::string lastComponent(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The parent as the path names it; only for messages and for predicting
// whether the directory could be created.
std::string parentOf(const std::string& path) {
    // "/run/binder" gives "/run", "/binder" gives "/" and a bare "binder" gives ".".
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// What setServiceDirectory chose; null for the environment's choice.
std::atomic<const std::string*> gChosenDirectory{nullptr};

// Begins with "or" because it is always appended to another remedy.
const char* kElsewhere = "or set HOST_BINDER_DIR to a directory of your own";

std::string refused(const std::string& path, const std::string& why, const std::string& fix) {
    return "service directory " + path + " refused: " + why + "; " + fix;
}

std::string missingParent(const std::string& path) {
    const std::string parent = parentOf(path);
    return "service directory " + path + " cannot be created: its parent " + parent +
           " does not exist; create it (mkdir -p " + parent + ") " + kElsewhere;
}

// Why `path` could not be opened as a directory (`err` from open).
std::string openProblem(const std::string& path, int err) {
    struct stat st;
    // Only these two errors can mean that something other than a directory stands at the path. The
    // lstat looks again after the failed open, so what it finds may have changed; if it is neither
    // a link nor another non-directory, the general message below is used.
    if ((err == -ELOOP || err == -ENOTDIR) && sys::lstatPath(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
            std::string target;
            std::string to =
                sys::readLink(path.c_str(), &target) == 0 ? " (to " + target + ")" : "";
            return refused(path, "it is a symbolic link" + to,
                           "set HOST_BINDER_DIR to the directory itself");
        }
        if (!S_ISDIR(st.st_mode)) {
            return refused(path, "it is " + kindOf(st.st_mode) + ", not a directory",
                           std::string("remove it, ") + kElsewhere);
        }
    }
    return "service directory " + path + " cannot be opened: " + strerror(-err) + "; " +
           "check the permissions of its parents, " + kElsewhere;
}

// The checks on what was opened: owner, and that nobody else may write to it.
std::string statProblem(const std::string& path, const struct stat& st) {
    if (!S_ISDIR(st.st_mode)) {
        return refused(path, "it is " + kindOf(st.st_mode) + ", not a directory",
                       std::string("remove it, ") + kElsewhere);
    }
    // The owner is checked before the mode, since the chmod advised for a bad mode works only for
    // the owner. Even a directory owned by root is refused when this process runs as another user.
    const uid_t me = sys::effectiveUid();
    if (st.st_uid != me) {
        return refused(path,
                       "it belongs to uid " + std::to_string(st.st_uid) +
                           ", not to this user (uid " + std::to_string(me) + ")",
                       "use a directory of your own (HOST_BINDER_DIR), or chown " +
                           std::to_string(me) + " " + path);
    }
    // Only the write bits count: 0755 passes, as 0755 & 022 is 0, while 0775 leaves 020 and is
    // refused.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return refused(path,
                       "it is writable by group or others (mode " + octalMode(st.st_mode) + ")",
                       "make it private: chmod 700 " + path);
    }
    return "";
}

}  // namespace

// The first source that is set wins: this process's own choice, HOST_BINDER_DIR, XDG_RUNTIME_DIR,
// then a path in /tmp. An environment variable set to the empty string counts as unset. The path
// is returned unchecked; open does the checking. `why` may be null.
std::string serviceDirectory(std::string* why) {
    auto because = [why](const char* text) {
        if (why != nullptr) *why = text;
    };
    if (const std::string* chosen = gChosenDirectory.load(std::memory_order_acquire)) {
        because("set by this process");
        return *chosen;
    }
    const char* dir = getenv("HOST_BINDER_DIR");
    if (dir != nullptr && dir[0] != '\0') {
        because("from HOST_BINDER_DIR");
        return dir;
    }
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] != '\0') {
        because("from XDG_RUNTIME_DIR");
        return std::string(runtime) + "/binder";
    }
    because("the default: neither HOST_BINDER_DIR nor XDG_RUNTIME_DIR is set");
    // The uid keeps users apart in the shared /tmp: uid 1000 gets /tmp/binder-1000.
    return "/tmp/binder-" + std::to_string(sys::effectiveUid());
}

// An empty `dir` goes back to the environment's choice. The exchange releases the finished string
// to the acquire load in serviceDirectory.
void setServiceDirectory(const std::string& dir) {
    const std::string* chosen = dir.empty() ? nullptr : new std::string(dir);
    const std::string* previous = gChosenDirectory.exchange(chosen, std::memory_order_acq_rel);
    // Not deleted here: another thread in serviceDirectory may have loaded this pointer and still
    // be copying the string, as no lock covers the read.
    if (previous != nullptr) abandon(previous);
}

// Keeps a lone "/" and leaves an empty string empty; "/run/binder//" becomes "/run/binder". With a
// slash left at the end, lookups would follow a symbolic link in the last place, and lastComponent
// would find nothing.
std::string stripTrailingSlashes(const std::string& dir) {
    size_t end = dir.size();
    while (end > 1 && dir[end - 1] == '/') --end;
    return dir.substr(0, end);
}

// NAME_NOT_FOUND means only that the directory is missing and `create` is false; `*problem` is
// left alone then. Every other failure is PERMISSION_DENIED with `*problem` set. `*out` changes
// only on success.
status_t ServiceDirectory::open(const std::string& dir, bool create,
                                std::shared_ptr<const ServiceDirectory>* out,
                                std::string* problem) {
    const std::string path = stripTrailingSlashes(dir);
    if (path.empty()) {
        *problem = "the service directory's path is empty; set HOST_BINDER_DIR to a directory";
        return PERMISSION_DENIED;
    }
    const std::string last = lastComponent(path);
    if (last == "." || last == "..") {
        *problem = refused(path, "its last component is '" + last + "'",
                           "name the directory itself in HOST_BINDER_DIR");
        return PERMISSION_DENIED;
    }

    bool created = false;
    int fd = sys::openDirectory(path.c_str());
    if (fd == -ENOENT && create) {
        // mkdir makes only the last component, so ENOENT here means that the parent is missing.
        int err = sys::makeDirectory(path.c_str(), 0700);
        if (err == -ENOENT) {
            *problem = missingParent(path);
            return PERMISSION_DENIED;
        }
        if (err != 0 && err != -EEXIST) {  // EEXIST: another process made it meanwhile
            *problem = "service directory " + path + " cannot be created: " + strerror(-err) +
                       "; create it with mode 700, " + kElsewhere;
            return PERMISSION_DENIED;
        }
        // Stays false when another process won the race, so the mode of a directory made elsewhere
        // is judged below but never altered.
        created = err == 0;
        fd = sys::openDirectory(path.c_str());
    }
    if (fd == -ENOENT && !create) return NAME_NOT_FOUND;
    if (fd < 0) {
        *problem = openProblem(path, fd);
        return PERMISSION_DENIED;
    }

    struct stat st;
    // The checks look at the open descriptor, not the path, so what is checked is what will be
    // used, whatever the path leads to by then.
    int err = sys::statFd(fd, &st);
    // What was made here may differ from 0700 only by the umask; make it exact.
    if (err == 0 && created && st.st_uid == sys::effectiveUid() && (st.st_mode & 07777) != 0700 &&
        sys::changeModeFd(fd, 0700) == 0) {
        // Read again so that statProblem judges the new mode; if the chmod failed, it judges the
        // one read before.
        err = sys::statFd(fd, &st);
    }
    std::string why = err != 0
                          ? "service directory " + path + " cannot be examined: " + strerror(-err)
                          : statProblem(path, st);
    if (!why.empty()) {
        // No object owns the descriptor yet, so it has to be closed here.
        sys::closeFd(fd);
        *problem = why;
        return PERMISSION_DENIED;
    }
    out->reset(new ServiceDirectory(fd, path, st.st_dev, st.st_ino));
    return NO_ERROR;
}

// Takes over `fd`, which the destructor closes.
ServiceDirectory::ServiceDirectory(int fd, std::string path, dev_t dev, ino_t ino)
    : mFd(fd), mPath(std::move(path)), mDev(dev), mIno(ino) {}

ServiceDirectory::~ServiceDirectory() { sys::closeFd(mFd); }

// With descriptor 7, "foo" becomes /proc/self/fd/7/foo, which the kernel resolves through the open
// directory. The path is good only in this process and while this object lives.
std::string ServiceDirectory::socketPath(const std::string& name) const {
    return kProcFd + std::to_string(mFd) + "/" + name;
}

// An open descriptor keeps its inode, so a mismatch means the number was closed behind this
// object's back and perhaps reused. It does not tell whether mPath still leads here.
bool ServiceDirectory::unchanged() const {
    struct stat st;
    return sys::statFd(mFd, &st) == 0 && st.st_dev == mDev && st.st_ino == mIno;
}

// Goes by file type alone, so stale sockets are listed too. Dot names are skipped, as
// serviceNameProblem allows none; an entry that vanishes before its stat is left out.
std::vector<std::string> ServiceDirectory::socketNames() const {
    std::vector<std::string> entries, names;
    sys::listDirectory(mFd, &entries);
    for (const std::string& name : entries) {
        struct stat st;
        if (name[0] != '.' && sys::statAt(mFd, name.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
            names.push_back(name);
        }
    }
    return names;
}

// Tells a live socket from a leftover by connecting to it, so a live service sees a connection
// that closes at once. The answer holds only for that moment.
ServiceDirectory::Holder ServiceDirectory::holder(const std::string& name) const {
    struct stat st;
    if (sys::statAt(mFd, name.c_str(), &st) != 0) return {Holder::kNothing, "nothing"};
    if (!S_ISSOCK(st.st_mode)) return {Holder::kOther, kindOf(st.st_mode)};
    int probe = sys::socketSeqpacket(true);
    // Without a probe nothing is known about a listener, so the socket is not called stale.
    if (probe < 0) return {Holder::kOther, "a socket"};
    int err = sys::connectPath(probe, socketPath(name).c_str());
    sys::closeFd(probe);
    // A full backlog (EAGAIN) is a live service too busy to accept at once.
    if (err == 0 || err == -EAGAIN) return {Holder::kLiveService, "a live service"};
    // Typically ECONNREFUSED: the file outlived the socket that was bound to it.
    return {Holder::kStaleSocket, "a stale socket"};
}

// `*utf8` is written only on success, when `*problem` is left empty. The length limit applies to
// the UTF-8 form, so a letter such as é counts as two bytes.
status_t checkServiceName(const String16& name, std::string* utf8, std::string* problem) {
    const char16_t* chars = name.string();
    for (size_t i = 0; i < name.size(); ++i) {
        if (chars[i] == 0) {
            *problem = "a service name cannot hold a NUL";
            return BAD_VALUE;
        }
    }
    String8 name8(name);
    std::string text(name8.string(), name8.size());
    *problem = serviceNameProblem(text);
    if (!problem->empty()) return BAD_VALUE;
    *utf8 = std::move(text);
    return NO_ERROR;
}

// A process of uid 1000 accepts servers of uid 0 and 1000, and refuses 1001.
bool trustedServerUid(uid_t uid) { return uid == 0 || uid == sys::effectiveUid(); }

// Predicts, without creating anything, whether a registration could use `dir`; empty means no
// problem was found. An existing directory gets the verdict of open itself, and only a missing one
// leads to the checks on its parent.
std::string serviceDirectoryProblem(const std::string& dir) {
    std::shared_ptr<const ServiceDirectory> opened;
    std::string problem;
    if (ServiceDirectory::open(dir, false, &opened, &problem) != NAME_NOT_FOUND) return problem;
    // Missing: the first registration creates it if its parent allows.
    const std::string path = stripTrailingSlashes(dir);
    const std::string parent = parentOf(path);
    struct stat st;
    int err = sys::statPath(parent.c_str(), &st);
    if (err == -ENOENT) return missingParent(path);
    if (err != 0 || !S_ISDIR(st.st_mode)) {
        return "service directory " + path + " cannot be created: its parent " + parent +
               (err != 0 ? std::string(" cannot be examined: ") + strerror(-err)
                         : " is " + kindOf(st.st_mode) + ", not a directory") +
               "; " + kElsewhere;
    }
    if (!sys::mayCreateIn(parent.c_str())) {
        return "service directory " + path + " cannot be created: this user may not write to " +
               parent + "; create it with mode 700, " + kElsewhere;
    }
    return "";
}

// Empty means the name is fine. A '/' would lead out of the directory, and a NUL would cut the
// name short in C calls. Barring a leading '.' rules out "." and ".." and matches what socketNames
// skips.
std::string serviceNameProblem(const std::string& name) {
    if (name.empty()) return "a service name cannot be empty";
    if (name.find('\0') != std::string::npos) return "a service name cannot hold a NUL";
    if (name.find('/') != std::string::npos) {
        return "service name " + quoted(name) + " holds a '/'";
    }
    if (name[0] == '.') return "service name " + quoted(name) + " starts with '.'";
    // A name of exactly the limit passes. The message gives the path's capacity less one byte for
    // its NUL.
    if (name.size() > kMaxServiceNameBytes) {
        return "service name " + quoted(name) + " is " + std::to_string(name.size()) +
               " bytes long, over the limit of " + std::to_string(kMaxServiceNameBytes) +
               ": its socket is reached as " + kProcFd + "<fd>/<name>, and a socket path holds " +
               std::to_string(kSocketPathMax - 1) + " bytes";
    }
    return "";
}

// A bad name or a directory that cannot be opened also gives kNothing, so that answer does not
// mean the name can be registered. The descriptor stays open through the probe and is closed on
// return.
ServiceNameHolder serviceNameHolder(const std::string& dir, const std::string& name) {
    std::shared_ptr<const ServiceDirectory> opened;
    std::string problem;
    if (!serviceNameProblem(name).empty() ||
        ServiceDirectory::open(dir, false, &opened, &problem) != NO_ERROR) {
        return {ServiceNameHolder::kNothing, "nothing"};
    }
    return opened->holder(name);
}

}  // namespace hostbinder
}  // namespace android
