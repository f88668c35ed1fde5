// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Uses, the way device code does, what the host's binder headers offer beyond
// what the library and the daemon use. Built against the device's headers and
// against the host's, it must compile on both and the two objects must need
// the same functions. Never run. The host-only additions (BpBinder::connect,
// setAoutSinkForHost) and TextOutput's operators, templates on the device,
// stay out.
#include <binder/Binder.h>
#include <binder/BpBinder.h>
#include <binder/IBinder.h>
#include <binder/IInterface.h>
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <binder/Status.h>
#include <binder/TextOutput.h>

namespace probe {

using android::IBinder;
using android::IInterface;
using android::IPCThreadState;
using android::IServiceManager;
using android::Parcel;
using android::ProcessState;
using android::sp;
using android::status_t;
using android::String16;
using android::String8;
using android::Vector;
using android::binder::Status;

// Both joinThreadPool and stopProcess are called without and with their argument: the bare calls
// compile only while the headers keep a default value, the others only while the parameter accepts
// a bool.
void serve() {
    ProcessState::self()->setThreadPoolMaxThreadCount(4);
    ProcessState::self()->startThreadPool();
    IPCThreadState* self = IPCThreadState::self();
    self->joinThreadPool();
    self->joinThreadPool(false);
    self->stopProcess();
    self->stopProcess(false);
}

// Both ids come from the calling thread's own binder state, so they describe a caller only on the
// thread that is handling its transaction.
uid_t caller(pid_t* pid) {
    *pid = IPCThreadState::self()->getCallingPid();
    return IPCThreadState::self()->getCallingUid();
}

status_t publish(const sp<IBinder>& service) {
    sp<IServiceManager> sm = android::defaultServiceManager();
    if (sm->getInterfaceDescriptor().size() == 0) return android::UNKNOWN_ERROR;
    // checkService asks once and returns at once, where getService would wait for the name to
    // appear.
    if (sm->checkService(String16("probe")) != nullptr) return android::ALREADY_EXISTS;
    Vector<String16> names = sm->listServices();
    names = sm->listServices(IServiceManager::DUMP_FLAG_PRIORITY_ALL);
    status_t err = sm->addService(String16("probe"), service);
    if (err != android::NO_ERROR) return err;
    return sm->addService(
        String16("probe"), service, false,
        IServiceManager::DUMP_FLAG_PRIORITY_CRITICAL | IServiceManager::DUMP_FLAG_PROTO);
}

// Gives true only for a live binder in another process: a local object has a non-null localBinder
// and fails there. The && chain stops at the first failure, skipping the calls after it.
bool alive(const sp<IInterface>& iface) {
    sp<IBinder> binder = IInterface::asBinder(iface);
    binder = IInterface::asBinder(iface.get());
    Parcel data, reply;
    data.writeInterfaceToken(binder->getInterfaceDescriptor());
    // With FLAG_ONEWAY, success means only that the call was sent and reply carries no answer;
    // pingBinder then makes a call that waits for one.
    return binder->transact(IBinder::FIRST_CALL_TRANSACTION, data, &reply, IBinder::FLAG_ONEWAY) ==
               android::NO_ERROR &&
           binder->pingBinder() == android::NO_ERROR && binder->isBinderAlive() &&
           binder->localBinder() == nullptr && binder->remoteBinder() != nullptr &&
           binder->queryLocalInterface(String16("probe")) == nullptr;
}

// Statuses are joined with |, so the result is zero only if every step gave zero; after several
// different failures it need not be a valid status code.
status_t writeAll(Parcel* p, int fd) {
    status_t err = p->writeInterfaceToken(String16("probe"));
    err |= p->writeInt32(-1);
    err |= p->writeUint32(1);
    err |= p->writeInt64(2);
    err |= p->writeString16(String16("text"));
    // The length counts char16_t units without the terminator, 4 for "text".
    err |= p->writeString16(u"text", 4);
    err |= p->writeFileDescriptor(fd);
    // Passing true hands fd to the parcel, which closes it when its data is freed; the call before
    // leaves ownership with the caller.
    err |= p->writeFileDescriptor(fd, true);
    err |= p->writeDupFileDescriptor(fd);
    err |= p->writeNoException();
    err |= Status::ok().writeToParcel(p);
    err |= Status::fromExceptionCode(Status::EX_SECURITY).writeToParcel(p);
    Status failed = Status::fromExceptionCode(Status::EX_ILLEGAL_STATE, String8("no"));
    if (!failed.isOk() && failed.exceptionCode() == Status::EX_ILLEGAL_STATE)
        err |= failed.writeToParcel(p);
    // The message "no" has size 2 and adds 0; an empty one would set the lowest bit and make the
    // result nonzero.
    return err | (failed.exceptionMessage().size() > 0 ? 0 : 1);
}

// Not the mirror of writeAll: two tokens are checked here where writeAll writes one.
size_t readAll(const Parcel& p) {
    size_t total = p.dataSize() + p.dataAvail() + p.dataPosition() + p.objectsCount();
    // Moves the read position even through a const Parcel, so the sizes above are taken first.
    p.setDataPosition(0);
    if (!p.enforceInterface(String16("probe"))) return 0;
    if (!p.enforceInterface(String16("probe"), IPCThreadState::self())) return 0;
    int32_t i32 = p.readInt32();
    uint32_t u32 = p.readUint32();
    int64_t i64 = p.readInt64();
    // The pointer forms read the next values rather than the same ones again, and report failure
    // through a status that is dropped here.
    p.readInt32(&i32);
    p.readUint32(&u32);
    p.readInt64(&i64);
    String16 text = p.readString16();
    p.readString16(&text);
    size_t length = 0;
    // Points into the parcel's own buffer, so it must not outlive that data.
    const char16_t* inPlace = p.readString16Inplace(&length);
    int fd = p.readFileDescriptor();
    total += static_cast<size_t>(p.readExceptionCode()) + (p.data() != nullptr);
    p.print(android::aout);
    p.print(android::aout, 0);
    android::aout.print("\n", 1);
    android::aout.moveIndent(1);
    // Unsigned arithmetic wraps: if i32 + fd is -1, the cast gives the largest size_t and the
    // total drops by one.
    return total + static_cast<size_t>(i32 + fd) + u32 + static_cast<size_t>(i64) + length +
           (inPlace != nullptr);
}

void empty(Parcel* p) { p->freeData(); }

}  // namespace probe
