#include <binder/TextOutput.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include <utils/String16.h>
#include <utils/String8.h>

#include <atomic>

namespace android {

TextOutput::TextOutput() = default;
TextOutput::~TextOutput() = default;

TextOutput& operator<<(TextOutput& to, const char* str) {
    to.print(str, strlen(str));
    return to;
}

TextOutput& operator<<(TextOutput& to, char c) {
    to.print(&c, 1);
    return to;
}

TextOutput& operator<<(TextOutput& to, int32_t val) {
    char buf[16];
    int n = snprintf(buf, sizeof(buf), "%d", val);
    to.print(buf, static_cast<size_t>(n));
    return to;
}

TextOutput& operator<<(TextOutput& to, uint32_t val) {
    char buf[16];
    int n = snprintf(buf, sizeof(buf), "%u", val);
    to.print(buf, static_cast<size_t>(n));
    return to;
}

TextOutput& operator<<(TextOutput& to, const String8& val) {
    to.print(val.string(), val.size());
    return to;
}

TextOutput& operator<<(TextOutput& to, const String16& val) { return to << String8(val); }

namespace {

// Standard output, or the sink a test installed. One lock keeps every print
// whole, whichever thread makes it. It is held across a write(2), and a
// process whose threads all make calls that print (kiv_get prints on every
// call) meets it at once from many threads: an adaptive mutex spins for
// about as long as a write takes before it sleeps, which saves most of the
// sleeps and wake-ups, each of which costs far more than the write.
class StandardOutput : public TextOutput {
public:
    StandardOutput() {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&mLock, &attr);
        pthread_mutexattr_destroy(&attr);
    }

    status_t print(const char* txt, size_t len) override {
        Locked locked(&mLock);
        if (TextOutput* sink = mSink.load(std::memory_order_acquire)) {
            return sink->print(txt, len);
        }
        while (len > 0) {
            ssize_t n = write(STDOUT_FILENO, txt, len);
            if (n < 0) {
                if (errno == EINTR) continue;
                return -errno;
            }
            txt += n;
            len -= static_cast<size_t>(n);
        }
        return NO_ERROR;
    }

    void moveIndent(int) override {}

    void setSink(TextOutput* sink) {
        Locked locked(&mLock);
        mSink.store(sink, std::memory_order_release);
    }

private:
    class Locked {
    public:
        explicit Locked(pthread_mutex_t* lock) : mLock(lock) { pthread_mutex_lock(mLock); }
        ~Locked() { pthread_mutex_unlock(mLock); }
        Locked(const Locked&) = delete;
        Locked& operator=(const Locked&) = delete;

    private:
        pthread_mutex_t* const mLock;
    };

    pthread_mutex_t mLock;
    std::atomic<TextOutput*> mSink{nullptr};
};

StandardOutput& standardOutput() {
    // Never destroyed: threads may still print while the process exits.
    static StandardOutput* out = new StandardOutput;
    return *out;
}

}  // namespace

TextOutput& aout = standardOutput();

void setAoutSinkForHost(TextOutput* sink) { standardOutput().setSink(sink); }

}  // namespace android
