// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "SdBusEcho.h"

#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <thread>

namespace kivbench {

namespace {

// Answers a string-echo method over sd-bus and calls it, both through a message bus and over a
// plain Unix socket. The serving side registers the same vtable at the same path and interface on
// each connection, so a client call differs only in its destination. One thread drives the bus
// connection, while a detached thread accepts direct connections and gives each its own thread and
// its own sd_bus. The client factories hand a started connection to an object that closes it on
// destruction.
const char* const kBusName = "org.libkivc.Bench";
const char* const kPath = "/org/libkivc/Bench";
const char* const kInterface = "org.libkivc.Bench";

// The text read from the call points into that message, so it is used before the handler returns.
// A negative result makes sd-bus answer the caller with an error.
int echo(sd_bus_message* call, void*, sd_bus_error*) {
    const char* text = nullptr;
    const int r = sd_bus_message_read(call, "s", &text);
    return r < 0 ? r : sd_bus_reply_method_return(call, "s", text);
}

const sd_bus_vtable kEchoVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Echo", "s", "s", echo, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// Serves until the connection fails or its peer goes; then frees it.
void run(sd_bus* bus) {
    for (;;) {
        const int r = sd_bus_process(bus, nullptr);
        if (r < 0) break;
        // A positive result means that work was done and more may be queued, so only 0 leads to a
        // wait.
        if (r == 0 && sd_bus_wait(bus, UINT64_MAX) < 0) break;
    }
    sd_bus_flush_close_unref(bus);
}

sd_bus* busServer(const std::string& address) {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) return nullptr;
    // The address and client mode must be set before the start. The object is added before the
    // name is requested, so whoever finds the name also finds the method. With flags 0 the request
    // fails if another connection owns the name.
    if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
        sd_bus_start(bus) < 0 ||
        sd_bus_add_object_vtable(bus, nullptr, kPath, kInterface, kEchoVtable, nullptr) < 0 ||
        sd_bus_request_name(bus, kBusName, 0) < 0) {
        sd_bus_unref(bus);
        return nullptr;
    }
    return bus;
}

// One accepted connection, on its own thread. The bus owns `fd`.
void serveDirect(int fd) {
    sd_bus* bus = nullptr;
    sd_id128_t id;
    if (sd_bus_new(&bus) < 0) {
        // No bus exists yet to own the descriptor, so it is closed by hand.
        close(fd);
        return;
    }
    if (sd_id128_randomize(&id) < 0 || sd_bus_set_fd(bus, fd, fd) < 0 ||
        sd_bus_set_server(bus, 1, id) < 0 ||
        sd_bus_add_object_vtable(bus, nullptr, kPath, kInterface, kEchoVtable, nullptr) < 0 ||
        sd_bus_start(bus) < 0) {
        sd_bus_unref(bus);
        return;
    }
    run(bus);
}

sockaddr_un socketAddress(const std::string& path) {
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    return addr;
}

int listenAt(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un addr = socketAddress(path);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(fd, 64) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

void serveSdBusEcho(const std::string& busAddress, const std::string& socketPath, int ready) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    sd_bus* bus = busAddress.empty() ? nullptr : busServer(busAddress);
    const int listener = listenAt(socketPath);
    // Exiting before the ready byte is written lets the starter see a closed pipe instead. An
    // empty address means no bus was wanted and is not a failure.
    if (listener < 0 || (!busAddress.empty() && bus == nullptr)) _exit(1);
    std::thread([listener] {
        for (;;) {
            const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) _exit(1);
            std::thread(serveDirect, fd).detach();
        }
    }).detach();
    if (write(ready, "", 1) != 1) _exit(1);
    close(ready);
    if (bus != nullptr) run(bus);
    // Without a bus, or once it is gone, only the direct connections serve.
    for (;;) pause();
}

std::unique_ptr<SdBusEchoClient> SdBusEchoClient::viaBus(const std::string& busAddress) {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) return nullptr;
    if (sd_bus_set_address(bus, busAddress.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
        sd_bus_start(bus) < 0) {
        sd_bus_unref(bus);
        return nullptr;
    }
    return std::unique_ptr<SdBusEchoClient>(new SdBusEchoClient(bus, kBusName));
}

std::unique_ptr<SdBusEchoClient> SdBusEchoClient::direct(const std::string& socketPath) {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) return nullptr;
    const std::string address = "unix:path=" + socketPath;
    // Bus-client mode stays off: no bus daemon is at the other end to answer its opening Hello
    // call.
    if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_start(bus) < 0) {
        sd_bus_unref(bus);
        return nullptr;
    }
    return std::unique_ptr<SdBusEchoClient>(new SdBusEchoClient(bus, nullptr));
}

SdBusEchoClient::~SdBusEchoClient() { sd_bus_flush_close_unref(mBus); }

bool SdBusEchoClient::echo(const char* text) {
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const char* back = nullptr;
    // The returned text lives inside the reply, so the comparison must come before the unref.
    const bool ok = sd_bus_call_method(mBus, mDestination, kPath, kInterface, "Echo", &error,
                                       &reply, "s", text) >= 0 &&
                    sd_bus_message_read(reply, "s", &back) >= 0 && strcmp(back, text) == 0;
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return ok;
}

}  // namespace kivbench
